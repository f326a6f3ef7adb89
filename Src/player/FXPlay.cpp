// The player component: creation and destruction, properties, libraries, option strings,
// filter commands and the current-frame snapshot.
#include "Src/player/FXPlay.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/MyUtils.h"

struct TFrameCount {
  std::mutex lock;
  std::condition_variable ended;
  int frames = 0;  // frames of the player under way, on every thread
};

TCustomPlayerX::TCustomPlayerX(void* AOwner)
    : FDecoder(std::make_unique<TFFDecoder>()),
      FRGBConverter(std::make_unique<TFormatConverter>()),
      FHookConverter(std::make_unique<TFormatConverter>()),
      FFrames(std::make_shared<TFrameCount>()) {
  (void)AOwner;
  CreateEngineObjects(this);
  Reset();
  // Another component's unload frees what the options and the picture converters hold while
  // its libraries are still there; the player makes them again when it needs them.
  FFLoader.AddIdleState(this, [this] { ReleaseLibraryState(); });
}

void TCustomPlayerX::ReleaseLibraryState() {
  FOptions.uninit_opts();
  FRGBConverter->ReleaseLibraryObjects();
  FHookConverter->ReleaseLibraryObjects();
}

TCustomPlayerX::~TCustomPlayerX() {
  // No event may reach an owner that is being destroyed. The engine's threads read the
  // handlers, so they are cleared only once those threads have ended.
  FDestroying = true;
  Stop(true);
  ClearPlayEvents();
  StopEventThread();
  FFailThread.Join();
  // A handler that was running when the destruction began may have opened the next file
  // meanwhile (its open was not yet under way for the stop above); once those handlers'
  // threads have ended, that open or playback ends too.
  Stop(true);
  StopEventThread();
  if (FVideoStateT) FVideoStateT->read_tid.Join();
  FFailThread.Join();
  if (FVideoStateT) release_library_hold(FVideoStateT.get());
  // Freed under a hold, so that no unload takes the libraries away meanwhile; during an unload
  // the idle state is freed by it (or kept by nobody once the libraries are gone).
  if (FFLoader.AcquireHold(this)) {
    ReleaseLibraryState();
    FFLoader.ReleaseHold(this);
  }
  FFLoader.RemoveIdleState(this);
  OnClearVideo = nullptr;
  OnClearAudio = nullptr;
  OnDisplayFrame = nullptr;
  OnDisplayVideo = nullptr;
  OnDisplayAudio = nullptr;
  OnMeasureAudioScreen = nullptr;
  OnPosition = nullptr;
  OnState = nullptr;
  OnAudioHook = nullptr;
  OnFrameHook = nullptr;
  FreeEngineObjects(this);
}

// ---- Freeing ---------------------------------------------------------------------------------

namespace {
thread_local THandlerFrame* t_frames = nullptr;

// The threads that destroy players freed from inside their handlers or calls. The process's
// exit waits for them (for a while), so that an exit right after such a free does not cut the
// destruction short: the playback's threads, its device and its files end first.
class TCleanupThreads {
 public:
  void Start(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(lock_);
    Reap();
    auto done = std::make_shared<bool>(false);
    threads_.push_back(TEntry{std::thread([this, work = std::move(work), done] {
                                work();
                                std::lock_guard<std::mutex> l(lock_);
                                *done = true;
                                ended_.notify_all();
                              }),
                              done});
  }

  ~TCleanupThreads() {
    std::unique_lock<std::mutex> lock(lock_);
    const bool all = ended_.wait_for(lock, std::chrono::seconds(30), [this] {
      return std::all_of(threads_.begin(), threads_.end(), [](const TEntry& e) { return *e.done; });
    });
    if (!all) fprintf(stderr, "A freed player's destruction did not end before the exit.\n");
    for (TEntry& e : threads_) {
      if (*e.done)
        e.thread.join();
      else
        e.thread.detach();
    }
  }

 private:
  struct TEntry {
    std::thread thread;
    std::shared_ptr<bool> done;  // under lock_
  };
  // Under lock_: joins the threads that have ended.
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<TEntry> threads_;
};

TCleanupThreads& CleanupThreads() {
  static TCleanupThreads threads;
  return threads;
}
}  // namespace

THandlerFrame::THandlerFrame(const TCustomPlayerX* pl) : pl_(pl), outer_(t_frames), count_(pl->FFrames) {
  t_frames = this;
  std::lock_guard<std::mutex> lock(count_->lock);
  count_->frames++;
}

THandlerFrame::~THandlerFrame() {
  t_frames = outer_;
  std::lock_guard<std::mutex> lock(count_->lock);
  if (--count_->frames == 0) count_->ended.notify_all();
}

void TCustomPlayerX::operator delete(TCustomPlayerX* p, std::destroying_delete_t) {
  void* memory = dynamic_cast<void*>(p);
  // A frame of this thread runs inside the player: it returns into the player's code and into
  // the handler that frees it, so the player cannot go before it has.
  bool framesHere = false;
  for (THandlerFrame* f = t_frames; f && !framesHere; f = f->outer_) framesHere = f->pl_ == p;
  if (!framesHere && !on_engine_thread(p)) {
    p->~TCustomPlayerX();
    ::operator delete(memory);
    return;
  }
  // The owner is done with the player: it hears nothing more of it, and nothing plays on
  // while the handler finishes.
  p->FDestroying = true;
  p->Stop(false);
  // Destroyed once no call of it is under way on any thread: the call a handler made, the
  // handler's own, and a call of another thread (the main thread's waiting stop, seek or open
  // while an engine thread's handler frees the player) that would go on using it.
  const std::shared_ptr<TFrameCount> frames = p->FFrames;
  try {
    CleanupThreads().Start([p, memory, frames] {
      {
        std::unique_lock<std::mutex> lock(frames->lock);
        frames->ended.wait(lock, [&] { return frames->frames == 0; });
      }
      p->~TCustomPlayerX();
      ::operator delete(memory);
    });
  } catch (const std::system_error& e) {
    // No thread to be had: the player stays, stopped and silent, rather than being torn down
    // under the handler.
    FFLogger().Log(p, llError, "The player freed from its handler is left: %s", e.what());
  }
}

void TCustomPlayerX::Reset() {
  FState = psStop;
  FLastPTS = AV_NOPTS_VALUE;
  FCurrentPTS = -1;
  FCurrentPos = -1;
  for (std::string& spec : Fwanted_stream_spec) spec.clear();
  Fseek_by_bytes = -1;
  FSrcFormat = -1;
  FFrameWidth = 0;
  FFrameHeight = 0;
  if (!FLoading) {
    // An open's own stop of the previous playback keeps what the caller set for the new one.
    Ffile_iformat = nullptr;
    Fstart_time = AV_NOPTS_VALUE;
    FPlayTime = AV_NOPTS_VALUE;
    FRepeatType = rtRewind;
    FVerticalFlip = false;
    Faudio_codec_name.clear();
    Fvideo_codec_name.clear();
    Fsubtitle_codec_name.clear();
    // Under a hold: a playback's end may come on its own thread while another component's
    // unload frees the options (refused for this moment, or the options are left unmade).
    if (FFLoader.AcquireHold(this)) {
      FOptions.init_opts();
      FFLoader.ReleaseHold(this);
    }
  }
  FSeekEvent.SetEvent();
  FSeeking = false;
}

void TCustomPlayerX::SetError(const std::string& AMsg) {
  {
    std::lock_guard<std::mutex> lock(FErrLock);
    FLastErrMsg = AMsg;
  }
  FFLogger().Log(this, llError, "%s", AMsg.c_str());
}

std::string TCustomPlayerX::LastErrMsg() const {
  std::lock_guard<std::mutex> lock(FErrLock);
  return FLastErrMsg;
}

void TCustomPlayerX::Deliver(const std::function<void()>& AMethod) {
  if (FDestroying) return;
  if (FTriggerEventInMainThread)
    SyncCall([this, &AMethod] {
      if (!FDestroying) AMethod();
    });
  else
    AMethod();
}

int TCustomPlayerX::OutputPixFmt() const {
  if (FFrameFormat >= 0) return FFrameFormat;
  if (FSrcFormat >= 0) return FSrcFormat;
  return 0;
}

// ---- Libraries --------------------------------------------------------------------------------

bool TCustomPlayerX::LoadAVLib(const std::string& APath, bool AAutoLoadSDL) {
  FFLoader.SetLibraryPath(APath);
  if (!FFLoader.Load(PlayerLibraries)) {
    std::lock_guard<std::mutex> lock(FErrLock);
    FLastErrMsg = FFLoader.LastErrMsg();
    return false;
  }
  FOptions.init_opts();
  FAutoLoadSDL = AAutoLoadSDL;
  bool result = true;
  if (FAutoLoadSDL) result = LoadSDLLib(APath, kSDLLibraryFile);
  // Without SoundTouch a tempo change plays silence of the stretched length.
  FFLoader.Load(libSoundTouch);
  return result;
}

void TCustomPlayerX::UnloadAVLib() {
  if (in_handler(this)) {
    SetError("Cannot UnloadAVLib from an event handler of the player.");
    return;
  }
  // An open uses the libraries until it returns: none may start while this unloads (it counts
  // as a waiting stop), and one under way (a handler's on another thread, or one further up
  // this thread) refuses the unload.
  const THandlerFrame frame(this);  // the handlers its stop serves may free the player
  if (!decide_unload(this)) {
    SetError("Cannot UnloadAVLib while an open is in progress.");
    return;
  }
  struct TUnloading {
    TCustomPlayerX* pl;
    ~TUnloading() { unload_done(pl); }
  } unloading{this};
  // Decided in one step with what else holds the libraries: a refused unload leaves the
  // preview playing with its options, and nothing may take the libraries once it is decided.
  FFLoader.Unload(PlayerLibraries, {this, FDecoder.get()}, [this] {
    Stop(true);
    // A stopped open's read and fail threads may still be ending; they use the libraries.
    if (FVideoStateT) FVideoStateT->read_tid.Join();
    FFailThread.Join();
    ReleaseLibraryState();
  });
  if (FAutoLoadSDL) UnloadSDLLib();
  FFLoader.Unload(libSoundTouch);
}

bool TCustomPlayerX::AVLibLoaded() const {
  return FFLoader.Loaded(PlayerLibraries) && (!FAutoLoadSDL || SDLLibLoaded());
}

// ---- Options ------------------------------------------------------------------------------------

bool TCustomPlayerX::opt_default(const std::string& opt, const std::string& arg) {
  if (!FFLoader.Loaded(PlayerLibraries)) {
    SetError("FFmpeg libraries not loaded.");
    return false;
  }
  LastOptionErrMsg.clear();
  const int ret = FOptions.opt_default(opt, arg);
  if (ret == 0) return true;
  // The option layer leaves no text for an option nobody knows; an empty (or an earlier
  // call's) text would tell the caller nothing.
  std::string text = LastOptionErrMsg;
  if (text.empty()) print_error(opt, ret, text);
  std::lock_guard<std::mutex> lock(FErrLock);
  FLastErrMsg = text;
  return false;
}

bool TCustomPlayerX::DefaultOptions(const std::string& AOptions) {
  if (AOptions.empty()) return true;
  FFLogger().Log(this, llInfo, "ParseOptions: %s", AOptions.c_str());
  TCommandLineArgs args(AOptions);
  const std::vector<std::string> argv = args.ToVector();
  const int argc = args.argc();
  bool result = true;
  int i = 0;
  while (i < argc) {
    const std::string& a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      const std::string value = i + 1 < argc ? argv[i + 1] : std::string();
      if (!opt_default(a.substr(1), value)) result = false;
      i += 2;
    } else {
      if (av::av_log) av::av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      ++i;
    }
  }
  return result;
}

std::string TCustomPlayerX::ForceFormat() const {
  return Ffile_iformat ? Ffile_iformat->name : "";
}

void TCustomPlayerX::SetForceFormat(const std::string& AName) {
  if (AName.empty()) {
    Ffile_iformat = nullptr;
    return;
  }
  if (!FFLoader.Loaded(PlayerLibraries)) {
    SetError("FFmpeg libraries not loaded.");
    return;
  }
  const AVInputFormat* fmt = av::av_find_input_format(AName.c_str());
  if (!fmt) {
    char text[512];
    snprintf(text, sizeof text, "Unknown input format: %s", AName.c_str());
    throw std::runtime_error(text);
  }
  Ffile_iformat = fmt;
}

// ---- Properties with side effects -----------------------------------------------------------

void TCustomPlayerX::SetBackColor(uint32_t v) {
  FBackColorR = uint8_t(v >> 16);
  FBackColorG = uint8_t(v >> 8);
  FBackColorB = uint8_t(v);
  if (TVideoState* is = FVideoState) is->force_refresh = 1;
}

void TCustomPlayerX::SetWaveColor(uint32_t v) {
  FWaveColorR = uint8_t(v >> 16);
  FWaveColorG = uint8_t(v >> 8);
  FWaveColorB = uint8_t(v);
}

void TCustomPlayerX::SetPlaybackSpeed(double v) {
  FPlaybackSpeed = v;
  if (TVideoState* is = FVideoState) set_clock_speed(&is->extclk, v);
}

void TCustomPlayerX::SetSyncType(Tav_sync_type v) {
  Fav_sync_type = v;
  if (TVideoState* is = FVideoState) {
    is->av_sync_type = v;
    is->av_sync_type_ok = false;
  }
}

void TCustomPlayerX::SetStartTime(int64_t v) {
  if (v == Fstart_time) return;
  Fstart_time = v;
  if (v != AV_NOPTS_VALUE) Seek(v, TSeekFlags{}, false);
}

bool TCustomPlayerX::Paused() const {
  TVideoState* is = FVideoState;
  return !is || is->paused;
}

int TCustomPlayerX::QueueSize() const {
  TVideoState* is = FVideoState;
  if (!is) return -1;
  return is->audioq.size + is->videoq.size;
}

int TCustomPlayerX::AudioStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->audio_stream.load() : -1;
}
int TCustomPlayerX::VideoStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->video_stream.load() : -1;
}
int TCustomPlayerX::SubtitleStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->subtitle_stream.load() : -1;
}
