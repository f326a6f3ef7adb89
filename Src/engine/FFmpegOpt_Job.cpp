// The job object itself: creation and destruction, fatal errors, the I/O interrupt callbacks,
// and the dictionary and channel-layout helpers of the opening and decoding code.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"
#include "Src/runtime/OpenedFiles.h"

namespace ffmpegopt_detail {

std::string ErrorText(int err) {
  std::string text;
  print_error("", err, text);
  return text;
}

void OptionError(const void* sender, TLogLevel level, const std::string& text) {
  LastOptionErrMsg = text;
  FFLogger().Log(sender, level, text);
}

}  // namespace ffmpegopt_detail

using namespace ffmpegopt_detail;

TCustomFFmpegOpt::TCustomFFmpegOpt() : FOptions(std::make_unique<TFFOptions>()) {
  FReadCallback.callback = &TCustomFFmpegOpt::ReadInterruptCallback;
  FReadCallback.opaque = this;
  FWriteCallback.callback = &TCustomFFmpegOpt::WriteInterruptCallback;
  FWriteCallback.opaque = this;
  // The output streams read a file's scaler flags with the default for a missing context.
  FOptions->FScalerOnDemand = true;
  AttachFileOwner(FileOwnerKey());
}

TCustomFFmpegOpt::~TCustomFFmpegOpt() {
  // The engine's clean-up normally releases all of this before; whatever it left is freed
  // here, once. Streams go before their files, pads with their graphs.
  Ffiltergraphs.clear();
  Foutput_streams.clear();
  Foutput_files.clear();
  Finput_streams.clear();
  Finput_files.clear();
  if (Fprogress_avio) CallIfBound(av::avio_closep, &Fprogress_avio);
  if (Fvstats_filename) CallIfBound(av::av_freep, static_cast<void*>(&Fvstats_filename));
  if (Fsdp_filename) CallIfBound(av::av_freep, static_cast<void*>(&Fsdp_filename));
  CloseLeftOwnedFiles(FileOwnerKey());
  DetachFileOwner(FileOwnerKey());
}

void TCustomFFmpegOpt::ShareOpenedFiles(const void* AGroup) { ShareFileRecord(FileOwnerKey(), AGroup); }

std::string TCustomFFmpegOpt::WithFileRefusal(const std::string& text) const {
  const std::string refusal = TakeFileRefusal(FileOwnerKey());
  if (refusal.empty() || text.find(refusal) != std::string::npos) return text;
  return text.empty() ? refusal : refusal + "\r\n" + text;
}

void TCustomFFmpegOpt::FatalError(const std::string& msg) {
  FLastErrMsg = msg;
  FFLogger().Log(this, llFatal, FLastErrMsg);
  throw FFmpegException(FLastErrMsg);
}

void TCustomFFmpegOpt::FatalErrorFmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  FatalError(text);
}

namespace {

// Whether the blocking operation armed at `last` (av_gettime_relative) has to be aborted.
// The time-out is in milliseconds and taken to microseconds in 64 bits, so that a long one
// cannot wrap into a negative limit that aborts at once.
int Expired(const TCustomFFmpegOpt* job, int64_t last, int timeout_ms, const char* canceled,
            const char* timed_out) {
  if (last == INT64_MAX) return 0;  // unarmed
  if (timeout_ms < 1) return 0;
  // 0 is how a caller cancels: abort whatever the time-out.
  if (last == 0) {
    FFLogger().Log(job, llInfo, canceled);
    return 1;
  }
  const int64_t elapsed = av::av_gettime_relative() - last;
  if (elapsed <= static_cast<int64_t>(timeout_ms) * 1000) return 0;
  FFLogger().Log(job, llInfo, timed_out);
  return 1;
}

}  // namespace

int TCustomFFmpegOpt::ReadInterruptCallback(void* opaque) {
  auto* job = static_cast<TCustomFFmpegOpt*>(opaque);
  if (job->FBroken) {
    FFLogger().Log(job, llInfo, "reading/writing broken");
    return 1;
  }
  return Expired(job, job->FLastRead, job->FReadTimeout, "connecting/reading canceled",
                 "connecting/reading timeout");
}

int TCustomFFmpegOpt::WriteInterruptCallback(void* opaque) {
  auto* job = static_cast<TCustomFFmpegOpt*>(opaque);
  return Expired(job, job->FLastWrite, job->FWriteTimeout, "connecting/writing canceled",
                 "connecting/writing timeout");
}

void TCustomFFmpegOpt::remove_avoptions(AVDictionary** a, AVDictionary* b) {
  const AVDictionaryEntry* t = nullptr;
  while ((t = av::av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX)))
    av::av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

void TCustomFFmpegOpt::assert_avoptions(AVDictionary* m) {
  const AVDictionaryEntry* t = av::av_dict_get(m, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!t) return;
  if (HaltOnInvalidOption) FatalErrorFmt("Option %s not found.", t->key);
  FLastErrMsg = Format("Option %s not found.", t->key);
}

void TCustomFFmpegOpt::abort_codec_experimental() { FatalError("abort codec experimental"); }

bool TCustomFFmpegOpt::guess_input_channel_layout(TInputStream* ist) {
  AVCodecContext* dec = ist->dec_ctx;
  if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return true;
  const int channels = dec->ch_layout.nb_channels;
  if (channels > ist->guess_layout_max) return false;
  AVChannelLayout guessed{};
  av::av_channel_layout_default(&guessed, channels);
  if (guessed.order == AV_CHANNEL_ORDER_UNSPEC) return false;  // no default for that count
  av::av_channel_layout_uninit(&dec->ch_layout);
  if (av::av_channel_layout_copy(&dec->ch_layout, &guessed) < 0) return false;
  char text[256] = {};
  av::av_channel_layout_describe(&dec->ch_layout, text, sizeof text);
  FFLogger().Log(this, llWarning, "Guessed Channel Layout for  Input Stream #%d.%d : %s",
                 ist->file_index, ist->st ? ist->st->index : 0, text);
  return true;
}

char* TCustomFFmpegOpt::read_file(const char* filename) {
  AVIOContext* pb = nullptr;
  FLastRead = av::av_gettime_relative();
  if (av::avio_open2(&pb, filename, AVIO_FLAG_READ, &FReadCallback, nullptr) < 0) {
    FFLogger().Log(this, llError, "Error opening file %s.", S(filename));
    return nullptr;
  }
  AVIOContext* dyn = nullptr;
  if (av::avio_open_dyn_buf(&dyn) < 0) {
    av::avio_closep(&pb);
    return nullptr;
  }
  std::vector<unsigned char> chunk(1024);
  int n;
  while ((n = av::avio_read(pb, chunk.data(), static_cast<int>(chunk.size()))) > 0)
    av::avio_write(dyn, chunk.data(), n);
  av::avio_w8(dyn, 0);
  av::avio_closep(&pb);
  uint8_t* buf = nullptr;
  if (av::avio_close_dyn_buf(dyn, &buf) < 0 || !buf) {
    if (buf) av::av_free(buf);
    return nullptr;
  }
  return reinterpret_cast<char*>(buf);
}
