// Engine control: starting a run on the job's worker or the caller's thread, stopping,
// pausing, the guard structure of a run, the end report, the opened-codec lists and the
// release of everything a job holds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/MyUtils.h"
#include "Src/runtime/OpenedFiles.h"
#include "platform/FileIdentity.h"
#include "platform/MainThread.h"

using namespace ffengine_detail;

platform::TCriticalSection& CodecLock() {
  static platform::TCriticalSection lock;
  return lock;
}

platform::TCriticalSection& HookLock() {
  static platform::TCriticalSection lock;
  return lock;
}

TCustomFFmpeg::TCustomFFmpeg() {
  FLastRead = INT64_MAX;
  FLastWrite = INT64_MAX;
  FInputDuration = -1;
  FOutputDuration = -1;
  if (!FFLoader.Loaded(EncoderLibraries)) throw std::logic_error("Assertion failure");
}

TCustomFFmpeg::~TCustomFFmpeg() {
  // Nothing may leave a destructor: every step is guarded and only logged.
  try {
    if (FOnDestroy) FOnDestroy(this);
  } catch (const std::exception& e) {
    FFLogger().Log(this, llQuiet, e.what());
  } catch (...) {
  }
  try {
    Stop(true);
    FConvertThread.Join();
    FTermThread.Join();
    Cleanup();
  } catch (const std::exception& e) {
    FFLogger().Log(this, llQuiet, e.what());
  } catch (...) {
  }
  FreeSavedEncoders();
  if (FPkt) CallIfBound(av::av_packet_free, &FPkt);
}

int TCustomFFmpeg::opt_vhook(void*, const char*, const char* arg) {
  const std::string text = arg ? arg : "";
  // The module keeps pointers into its words, so the copy lives until the job's clean-up.
  char* copy = av::av_strdup(text.c_str());
  if (!copy) FatalError("Failed to add video hook function: " + text);
  FVhookArgs.push_back(copy);
  const char* sep = std::strchr(copy, '|') ? "|" : " ";
  constexpr int kMaxWords = 64;
  char* argv[kMaxWords + 1] = {};
  int argc = 0;
  char* save = nullptr;
  for (char* word = strtok_r(copy, sep, &save); word && argc < kMaxWords;
       word = strtok_r(nullptr, sep, &save))
    argv[argc++] = word;
  if (frame_hook_add(FFirstHook, argc, argv) != 0)
    FatalError("Failed to add video hook function: " + text);
  Fusing_vhook = true;
  return 0;
}

std::string TCustomFFmpeg::FatalMessage() const {
  platform::TLock lock(FFatalLock);
  return FFatalMessage;
}

std::string TCustomFFmpeg::RunErrorText() const {
  platform::TLock lock(FFatalLock);
  return FRunError;
}

// A failure that follows a refused open of one of the job's files says first which file and
// why: the muxer's or demuxer's own text only names the error code.
void TCustomFFmpeg::NoteRunError(const std::string& error) {
  const std::string msg = WithFileRefusal(error);
  FFLogger().Log(this, llError, msg);
  platform::TLock lock(FFatalLock);
  FRunError = msg;
}

void TCustomFFmpeg::NoteFatal(const std::string& fatal) {
  const std::string msg = WithFileRefusal(fatal);
  FFLogger().Log(this, llQuiet, msg);
  {
    platform::TLock lock(FFatalLock);
    FFatalMessage = msg;
  }
  FFatalException = true;
}

bool TCustomFFmpeg::OnOwnThread() const {
  const auto self = std::this_thread::get_id();
  return self == FRunThreadID.load() || self == FTermThreadID.load();
}

// The first refusal says why; the same refusal for every later worker would only repeat it.
static void RunAtPriority(const void* job, platform::TThreadPriority priority) {
  static std::atomic<bool> told{false};
  std::string error;
  if (platform::SetCurrentThreadPriority(priority, &error) || told.exchange(true)) return;
  FFLogger().Log(job, llVerbose, "The worker thread's priority is left as it is: nice %d: %s",
                 platform::NiceOfPriority(priority), error.c_str());
}

void TCustomFFmpeg::StartConvert(bool AUseThread, platform::TThreadPriority APriority) {
  {
    // A StopConvert from another thread decides under the same lock: either it finds the run
    // started (and stops it), or it ends the idle job and this start does nothing. The run's
    // state is reset before it counts as converting, so that a Stop right after is not undone.
    platform::TLock lock(FStartLock);
    // The idle stop's thread sets FTerminated before FTermEvent, without this lock: looked at
    // in the other order, a stop that ended between the two looks would be missed by both.
    if (FConverting || !FTermEvent.IsSet()) return;
    if (FBetweenEndLooks) FBetweenEndLooks();
    if (FTerminated) return;
    if (!Foutput_files.empty() && !Finput_files.empty()) {
      FBroken = false;
      FFinished = false;
      // A pause asked before the start holds from the first step on; its time counts from
      // here, when the run's clock starts.
      FSuspended = FPauseAtStart ? 1 : 0;
      FPauseTime = FPauseAtStart ? av::av_gettime_relative() : 0;
      FTotalPauseTime = 0;
      if (FPauseAtStart) FSuspender.ResetEvent();
      FStopEvent.ResetEvent();
      FConverting = true;
    }
  }
  if (!FConverting) {
    try {
      Cleanup();
      throw FFmpegException(Foutput_files.empty() ? "At least one output file must be specified"
                                                  : "At least one input file must be specified");
    } catch (const std::exception& e) {
      NoteFatal(e.what());
      DoTerminate();
    }
    return;
  }
  if (AUseThread) {
    FConvertThread.Start([this, APriority] {
      RunAtPriority(this, APriority);
      try {
        DoConvert();
      } catch (...) {
      }
      FStopEvent.SetEvent();
    });
    return;
  }
  try {
    DoConvert();
  } catch (...) {
  }
  FStopEvent.SetEvent();
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  FBroken = true;
  FSuspender.SetEvent();
  // Waiting from the run's own thread (an event handler, the terminate report) would wait
  // for itself for ever: from there a stop is only a request.
  if (!AWaitForStop || FSuspended < 0 || OnOwnThread()) return;
  while (FStopEvent.WaitFor(20) == platform::TWaitResult::wrTimeout) {
    if (platform::IsMainThread()) {
      platform::CheckSynchronize(0);
      PumpMessages();
    }
  }
}

namespace {
bool CloseOutputFile(TOutputFile& of);
void RemoveIfOurs(const TOutputFile& of, bool onlyWhenEmpty);
// Whether the files an output's contexts created may stay when they hold data: its context,
// and whether it may.
using TKeepData = std::vector<std::pair<const AVFormatContext*, bool>>;
void RemoveCreatedFiles(const void* owner, const TKeepData& keep, bool keepOthers);
}  // namespace

void TCustomFFmpeg::StopConvert(bool AWaitForStop) {
  bool running;
  {
    // Decided once: a run that ends right after this must not be reported a second time.
    platform::TLock lock(FStartLock);
    running = FConverting;
    if (!running) {
      // As in StartConvert: the event first (reset only under this lock), then FTerminated.
      if (!FTermEvent.IsSet()) return;
      if (FBetweenEndLooks) FBetweenEndLooks();
      if (FTerminated || FTermThread.Running()) return;
      FTermEvent.ResetEvent();
    }
  }
  if (running) {
    Stop(AWaitForStop);
    return;
  }
  FTermThread.Start([this] {
    // The job will never run: the files it created for its outputs go before its end is
    // told, so that none is left behind empty. Only the files: until the job is freed, which
    // releases the rest, its owner may still read the job's outputs from another thread.
    for (const auto& of : Foutput_files)
      if (CloseOutputFile(*of)) RemoveIfOurs(*of, false);
    RemoveCreatedFiles(FileOwnerKey(), {}, false);
    try {
      DoTerminate();
    } catch (...) {
    }
    FTermEvent.SetEvent();
  });
  if (AWaitForStop && !OnOwnThread()) {
    platform::WaitDraining([this] { return FTermEvent.IsSet(); }, -1, 20);
  }
}

// Under the start lock: a job that is about to start either takes a pause asked before it or
// is already running when the pause comes, never neither.
void TCustomFFmpeg::Pause() {
  platform::TLock lock(FStartLock);
  if (FSuspended < 0) {
    if (!FTerminated) FPauseAtStart = true;
    return;
  }
  int running = 0;
  if (!FSuspended.compare_exchange_strong(running, 1)) return;
  FPauseTime = av::av_gettime_relative();
  FSuspender.ResetEvent();
  // A stop that came in between must not be left waiting on the pause.
  if (FBroken) FSuspender.SetEvent();
}

void TCustomFFmpeg::Resume() {
  platform::TLock lock(FStartLock);
  FPauseAtStart = false;
  int paused = 1;
  if (!FSuspended.compare_exchange_strong(paused, 0)) return;
  FTotalPauseTime += av::av_gettime_relative() - FPauseTime;
  FSuspender.SetEvent();
}

void TCustomFFmpeg::DoConvert() {
  FRunThreadID = std::this_thread::get_id();
  FFinished = false;
  // From here the job's files stay open, and what it writes is kept from its readers.
  SetFileOwnerRunning(FileOwnerKey(), true);
  try {
    if (!InitTranscode()) throw std::runtime_error(FLastErrMsg);
    transcode();
  } catch (const std::exception& e) {
    NoteFatal(e.what());
  } catch (...) {
    NoteFatal("Unknown error");
  }
  auto guarded = [this](auto step) {
    try {
      step();
    } catch (const std::exception& e) {
      NoteFatal(e.what());
    } catch (...) {
      NoteFatal("Unknown error");
    }
  };
  guarded([this] { CloseListedEncoders(); });
  guarded([this] { CloseListedDecoders(); });
  guarded([this] { Cleanup(); });
  SetFileOwnerRunning(FileOwnerKey(), false);
  guarded([this] { DoTerminate(); });
  // Makes the log callback report the repeats still counted for this thread.
  av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
  FRunThreadID = std::thread::id();
}

void TCustomFFmpeg::DoTerminate() {
  FConverting = false;
  FTerminated = true;
  if (!FOnTerminate) return;
  const auto previous = FTermThreadID.exchange(std::this_thread::get_id());
  try {
    FOnTerminate(this);
  } catch (...) {
    FTermThreadID = previous;
    throw;
  }
  FTermThreadID = previous;
}

// ---- opened codecs ----------------------------------------------------------------------

void TCustomFFmpeg::AddCodecEntry(bool encoder, void* stream) {
  platform::TLock lock(CodecLock());
  auto& list = encoder ? FEncoderList : FDecoderList;
  list.insert(list.begin(), stream);
}

void TCustomFFmpeg::RemoveCodecEntry(bool encoder, void* stream) {
  platform::TLock lock(CodecLock());
  auto& list = encoder ? FEncoderList : FDecoderList;
  auto it = std::find(list.begin(), list.end(), stream);
  if (it != list.end()) list.erase(it);
}

int TCustomFFmpeg::ListedCodecs(bool encoder) const {
  platform::TLock lock(CodecLock());
  return static_cast<int>((encoder ? FEncoderList : FDecoderList).size());
}

void TCustomFFmpeg::CloseListedEncoders() {
  platform::TLock lock(CodecLock());
  for (void* p : FEncoderList) {
    auto* ost = static_cast<TOutputStream*>(p);
    if (ost->encoding_needed && ost->enc_ctx) {
      av::av_freep(&ost->enc_ctx->stats_in);
    }
  }
  FEncoderList.clear();
}

void TCustomFFmpeg::CloseListedDecoders() {
  platform::TLock lock(CodecLock());
  for (void* p : FDecoderList) {
    auto* ist = static_cast<TInputStream*>(p);
    if (ist->decoding_needed && ist->dec_ctx) {
      if (ist->hwaccel_uninit) ist->hwaccel_uninit(ist->dec_ctx);
      CloseCodecContext(ist->dec_ctx);
    }
  }
  FDecoderList.clear();
}

// ---- release --------------------------------------------------------------------------

void TCustomFFmpeg::Cleanup() {
  if (!FFLoader.Loaded(EncoderLibraries)) throw std::logic_error("Assertion failure");
  if (FTranscodeInitialized && !FTranscodeCleanuped) transcode_cleanup();
  ffmpeg_cleanup();
  ReleaseHooks();
}

namespace {

// Only a regular file that this job created goes, and unless asked otherwise only while it is
// still empty: a device, a folder, or a file somebody else had before is never touched.
void RemoveIfOurs(const TOutputFile& of, bool onlyWhenEmpty) {
  if (!of.ctx || !of.created_file) return;
  const std::string name = FileNameFromFFmpeg(of.ctx->url ? of.ctx->url : "");
  struct stat st {};
  if (name.empty() || ::lstat(name.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || (onlyWhenEmpty && st.st_size != 0)) return;
  if (!platform::IdentityOfPath(name).SameFile(of.created_id)) return;
  ::unlink(name.c_str());
}

// Every file the hook created for the job goes unless its output may keep it and it holds
// data; a file put in its place, or one that was there before, stays.
void RemoveCreatedFiles(const void* owner, const TKeepData& keep, bool keepOthers) {
  for (const TCreatedFile& file : TakeCreatedFiles(owner)) {
    // A joined output's segments share their context: one that got packets keeps the file.
    bool matched = false, keepData = false;
    for (const auto& [ctx, may] : keep)
      if (ctx == file.Context) {
        matched = true;
        keepData = keepData || may;
      }
    RemoveCreatedFile(file, matched ? keepData : keepOthers);
  }
}

// Closes the file's own output, if it has one open.
bool CloseOutputFile(TOutputFile& of) {
  AVFormatContext* s = of.ctx;
  if (of.join_twin || !s || !s->oformat || (s->oformat->flags & AVFMT_NOFILE) || !s->pb) return false;
  if (s->io_close2)
    s->io_close2(s, s->pb);
  else
    av::avio_closep(&s->pb);
  s->pb = nullptr;
  return true;
}

}  // namespace

int64_t TCustomFFmpeg::PacketsWritten(const TOutputFile& of) const {
  int64_t packets = 0;
  for (const auto& ost : Foutput_streams) {
    if (ost->file_index < 0 || ost->file_index >= static_cast<int>(Foutput_files.size())) continue;
    const TOutputFile* owner = Foutput_files[ost->file_index].get();
    if (owner == &of || owner->join_twin == &of) packets += ost->packets_written;
  }
  return packets;
}

void TCustomFFmpeg::ffmpeg_cleanup() {
  {
    const auto graphs = HoldGraphs();
    Ffiltergraphs.clear();
  }
  if (Fsubtitle_out) av::av_freep(&Fsubtitle_out);

  const size_t owners = FJoinMode ? std::min<size_t>(Fnb_output_streams_join, Foutput_streams.size())
                                  : Foutput_streams.size();
  for (size_t i = 0; i < owners; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->is_filter_codec_opts && !ost->is_avcodec_opened) av::av_dict_free(&ost->encoder_opts);
  }

  // A file the job made goes while it is empty, and also, when the run did not finish (it
  // failed, was stopped at any moment, or never started), while it got no packet: what is
  // written before the first packet is a header, which plays nowhere.
  // The same holds for every file the output's format made (segments, playlists, a tee's
  // files), which the muxer may still write until it is freed: they go after that.
  TKeepData keep;
  bool anyPacket = false;
  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    TOutputFile* of = Foutput_files[i].get();
    const bool packets = PacketsWritten(*of) > 0;
    anyPacket = anyPacket || packets;
    keep.emplace_back(of->ctx, FFinished || packets);
    if (CloseOutputFile(*of)) RemoveIfOurs(*of, FFinished || packets);
  }
  // Streams refer to their files' contexts and to the input streams: they go first.
  {
    const auto files = HoldFiles();
    Foutput_streams.clear();
    Foutput_files.clear();
    // An input's shell may be shared with its task, whose decoders read it after the run: the
    // record lets go of its share only.
    Finput_files.clear();
    Finput_streams.clear();
  }
  FJoinMode = false;
  // Every context of the job is freed: a file still open was left behind by its format.
  CloseLeftOwnedFiles(FileOwnerKey());
  RemoveCreatedFiles(FileOwnerKey(), keep, FFinished || anyPacket);

  if (Fvstats_file) {
    std::fclose(Fvstats_file);
    Fvstats_file = nullptr;
  }
  if (Fvstats_filename) av::av_freep(&Fvstats_filename);
}
