// TCustomDecoder: libraries, opening and closing files, default options, the read time-out
// and the numbers kept about the open file.
#include <climits>
#include <stdexcept>
#include <cstdio>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/MyUtils.h"
#include "Src/runtime/UnicodeProtocol.h"

using namespace ffdecode_detail;

namespace ffdecode_detail {

// Builds a fresh codec context from the stream parameters. The caller owns it and frees it with
// avcodec_free_context, and null means allocating or copying failed. pkt_timebase gives the codec
// the unit of the packet timestamps.
AVCodecContext* ContextFromStream(const AVStream* AStream, const AVCodec* ACodec) {
  AVCodecContext* ctx = av::avcodec_alloc_context3(ACodec);
  if (!ctx) return nullptr;
  if (av::avcodec_parameters_to_context(ctx, AStream->codecpar) < 0) {
    av::avcodec_free_context(&ctx);
    return nullptr;
  }
  ctx->pkt_timebase = AStream->time_base;
  return ctx;
}

}  // namespace ffdecode_detail

// With no file open, UpdateFileInfo sets every count and index to -1. The loader is also given the
// call that releases this decoder's parse context when it goes idle.
TCustomDecoder::TCustomDecoder() : FOptions(new TFFOptions) {
  UpdateFileInfo();
  FFLoader.AddIdleState(this, [this] { ReleaseLibraryState(); });
}

TCustomDecoder::~TCustomDecoder() {
  // The idle callback is removed first, so the loader cannot call into an object that is being
  // torn down.
  FFLoader.RemoveIdleState(this);
  TCustomDecoder::CloseFile();
  delete FOptions;
}

void TCustomDecoder::ReleaseLibraryState() { FOptions->uninit_parse_context(); }

bool TCustomDecoder::AVLibLoaded() const { return FFLoader.Loaded(DecoderLibraries); }

bool TCustomDecoder::LoadAVLib(const std::string& APath) {
  FFLoader.SetLibraryPath(APath);
  if (!FFLoader.Load(DecoderLibraries)) {
    FLastErrMsg = FFLoader.LastErrMsg();
    return false;
  }
  FOptions->init_opts();
  return true;
}

void TCustomDecoder::UnloadAVLib() {
  FFLoader.Unload(DecoderLibraries, {this}, [this] { CloseFile(); });
}

void TCustomDecoder::SetError(TLogLevel ALevel, const std::string& AMsg) {
  FLastErrMsg = AMsg;
  FFLogger().Log(this, ALevel, AMsg);
}

void TCustomDecoder::SetErrorFmt(TLogLevel ALevel, const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  std::string msg = platform::FormatV(AFormat, args);
  va_end(args);
  SetError(ALevel, msg);
}

// FLastRead holds av_gettime microseconds. Re-arming it before each blocking phase gives that
// phase a full time-out.
void TCustomDecoder::ArmReadClock() { FLastRead = av::av_gettime(); }

int TCustomDecoder::InterruptCallback(void* opaque) {
  auto* self = static_cast<TCustomDecoder*>(opaque);
  const int64_t last = self->FLastRead;
  // FFmpeg polls this during blocking I/O and aborts when it returns 1. INT64_MAX in FLastRead or
  // a time-out below 1 turns the check off. The time-out is in milliseconds, so 5000 allows
  // 5000000 µs after the last arm. A FLastRead of 0 lies far enough back to abort at once and is
  // logged as a cancel.
  if (last == INT64_MAX || self->ReadTimeout() < 1) return 0;
  if (av::av_gettime() - last <= int64_t(self->ReadTimeout()) * 1000) return 0;
  FFLogger().Log(self, llInfo,
                 last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
  return 1;
}

bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AFormatName) {
  FFLoader.CheckLibAV(DecoderLibraries);
  // Any earlier file is closed, and its hold released, before the new hold is taken.
  CloseFile();
  // An unload decided meanwhile takes the libraries away under the file about to open.
  if (!FFLoader.AcquireHold(this))
    throw std::runtime_error("Library " + LibraryBaseName(avCodec) + " not loaded.");
  FHolding = true;
  if (!FOptions->Fsws_opts) FOptions->init_opts();

  const AVInputFormat* format = nullptr;
  if (!AFormatName.empty()) {
    format = av::av_find_input_format(AFormatName.c_str());
    if (!format) {
      SetErrorFmt(llError, "Unknown input format: %s", AFormatName.c_str());
      // Every exit path, success included, re-initialises the options. A failure also closes what
      // was opened, so it leaves no handle and no hold.
      FOptions->init_opts();
      CloseFile();
      return false;
    }
  }

  // The context is allocated here, not by the open call, so the interrupt callback is in place
  // while the input opens.
  FFileHandle = av::avformat_alloc_context();
  if (!FFileHandle) {
    print_error(AFileName, AVERROR(ENOMEM), FLastErrMsg);
    FOptions->init_opts();
    CloseFile();
    return false;
  }
  FFileHandle->interrupt_callback.callback = &TCustomDecoder::InterruptCallback;
  FFileHandle->interrupt_callback.opaque = this;
  FOwnHandle = true;
  ArmReadClock();

  // FFmpeg frees the context itself when opening fails and leaves the handle null, so the
  // CloseFile below has nothing left to free.
  const std::string url = FileNameToFFmpeg(AFileName);
  int ret = OpenUnicodeInput(&FFileHandle, url.c_str(), format, &FOptions->Fformat_opts);
  if (ret < 0) {
    FFileHandle = nullptr;
    print_error(AFileName, ret, FLastErrMsg);
    FOptions->init_opts();
    CloseFile();
    return false;
  }

  const AVDictionaryEntry* e = nullptr;
  // After opening, the dictionary holds only the options the demuxer did not take, and each of
  // them is reported.
  while ((e = av::av_dict_get(FOptions->Fformat_opts, "", e, AV_DICT_IGNORE_SUFFIX)))
    FFLogger().Log(this, llError, "Option %s not found, ignored.", e->key);

  FFileHandle->flags |= AVFMT_FLAG_NONBLOCK;

  if (FOnBeforeFindStreamInfo) {
    AVFormatContext* ctx = FFileHandle;
    // The hook sees the context before stream probing, on the main thread when
    // FTriggerEventInMainThread is set.
    if (FTriggerEventInMainThread)
      SyncCall([this, ctx] { FOnBeforeFindStreamInfo(this, ctx); });
    else
      FOnBeforeFindStreamInfo(this, ctx);
  }

  AVDictionary** opts = setup_find_stream_info_opts(FFileHandle, FOptions->Fcodec_opts);
  // The count is taken before probing because avformat_find_stream_info can add streams, while
  // opts has one entry per stream that existed when it was built.
  const unsigned nbOpts = FFileHandle->nb_streams;
  ArmReadClock();
  ret = av::avformat_find_stream_info(FFileHandle, opts);
  if (opts) {
    for (unsigned i = 0; i < nbOpts; ++i) av::av_dict_free(&opts[i]);
    av::av_freep(&opts);
  }
  if (ret < 0) {
    FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
    FOptions->init_opts();
    CloseFile();
    return false;
  }

  if (FFileHandle->pb) {
    // Probing may have reached the end or hit an error; clearing both flags keeps them from
    // stopping the reads that follow.
    FFileHandle->pb->eof_reached = 0;
    FFileHandle->pb->error = 0;
  }

  UpdateFileInfo();

  // Only a TFFDecoder has a format converter, and it takes the sws_flags value when the scaler
  // options carry one.
  if (auto* decoder = dynamic_cast<TFFDecoder*>(this)) {
    int64_t flags = 0;
    if (FOptions->Fsws_opts &&
        av::av_opt_get_int(FOptions->Fsws_opts, "sws_flags", 0, &flags) >= 0)
      decoder->FFormatConv->set_sws_flags(static_cast<int>(flags));
  }

  FOptions->init_opts();
  FForceFormat = AFormatName;
  return true;
}

bool TCustomDecoder::DefaultOptions(const std::string& AOptions) {
  // An empty string succeeds. Each "-key value" pair goes to opt_default, so "-probesize 5000000
  // -analyzeduration 0" makes two calls. A bare word or a lone "-" is logged and skipped, and a
  // failed option makes the result false while parsing goes on.
  if (AOptions.empty()) return true;
  FFLogger().Log(this, llInfo, "ParseOptions: " + AOptions);
  TCommandLineArgs args(AOptions);
  char** argv = args.argv();
  bool result = true;
  for (int i = 0; i < args.argc(); ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && arg[1] != '\0') {
      // The extra empty entry after the last argument makes argv[i + 1] always valid.
      const char* value = argv[i + 1];
      ++i;
      if (!opt_default(arg + 1, value)) result = false;
    } else if (av::av_log) {
      av::av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
    }
  }
  return result;
}

bool TCustomDecoder::opt_default(const std::string& opt, const std::string& arg) {
  // Returns true only when the option code returns 0; without the libraries, nothing is set.
  if (!FFLoader.Loaded(DecoderLibraries)) {
    SetError(llError, "FFmpeg libraries not loaded.");
    return false;
  }
  if (!FOptions->Fsws_opts) FOptions->init_opts();
  return FOptions->opt_default(opt, arg) == 0;
}

void TCustomDecoder::UpdateFileInfo() {
  FFileSize = -1;
  FStreamCount = -1;
  FProgramCount = -1;
  FAudioStreamCount = -1;
  FVideoStreamCount = -1;
  FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = -1;
  FFirstVideoStreamIndex = -1;
  FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle) return;

  FFileSize = 0;
  // AVFMT_NOFILE formats have no byte stream to measure, and an avio_size error counts as size 0.
  if (FFileHandle->iformat && !(FFileHandle->iformat->flags & AVFMT_NOFILE) && FFileHandle->pb) {
    FFileSize = av::avio_size(FFileHandle->pb);
    if (FFileSize < 0) FFileSize = 0;
  }
  // Some inputs cannot tell their size (a pipe-like protocol, say); a local file still can.
  if (FFileSize == 0 && FFileHandle->url) {
    const int64_t size = FileSizeByName(FileNameFromFFmpeg(FFileHandle->url));
    if (size >= 0) FFileSize = size;
  }

  FStreamCount = static_cast<int>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // The post-increment sees 0 only for the first stream of a type. Streams of video, audio,
        // audio give a video count of 1 with first index 0, and an audio count of 2 with first
        // index 1.
        if (FVideoStreamCount++ == 0) FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (FAudioStreamCount++ == 0) FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (FSubtitleStreamCount++ == 0) FFirstSubtitleStreamIndex = i;
        break;
      default:
        break;
    }
  }
}

void TCustomDecoder::CloseFile() {
  FForceFormat.clear();
  if (FFileHandle) {
    // Only an owned handle is closed; an adopted one is just dropped. With nothing open, this only
    // resets the numbers.
    if (FOwnHandle) CloseUnicodeInput(&FFileHandle);
    FFileHandle = nullptr;
  }
  if (FHolding) {
    FHolding = false;
    FFLoader.ReleaseHold(this);
  }
  UpdateFileInfo();
}

void TCustomDecoder::SetFileHandle(AVFormatContext* Value) {
  // Passing the current handle again changes nothing. The adopted context is not owned, and
  // FHolding records whether the hold could be taken.
  if (Value == FFileHandle) return;
  FFLoader.CheckLibAV(DecoderLibraries);
  CloseFile();
  FOwnHandle = false;
  FFileHandle = Value;
  // Whoever opened the context holds it too; this one reads from it until it is let go.
  if (Value) FHolding = FFLoader.AcquireHold(this, false);
  UpdateFileInfo();
}
