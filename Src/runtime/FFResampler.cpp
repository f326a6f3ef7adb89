// TAudioResampler: the conversion context, its (re)making when the source format changes,
// and reading its output into the caller's buffer.
#include "Src/runtime/FFResampler.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Src/runtime/FFUtils.h"
#include "platform/Format.h"

namespace {

// Converts decoded audio frames to one interleaved target format. SetTarget records rate,
// channels, format and layout mask, and PrepareTarget builds the target layout on first use. Each
// Convert compares the frame's format, layout and rate with the current source. On a change it
// drains the old context into the output and SetSource makes a new one. A source equal to the
// target without compensation is copied byte for byte. Flush drains what the context holds and
// replaces the context. Errors leave text in FLastError through Fail, and notes go to OnLog.
const char* FormatName(AVSampleFormat AFormat) {
  const char* name = av::av_get_sample_fmt_name ? av::av_get_sample_fmt_name(AFormat) : nullptr;
  return name ? name : "none";
}

// The layout a frame's samples are in: its own when it names an order, else the usual one for
// its channel count (older decoders leave the order unspecified).
void FrameLayout(const AVFrame* AFrame, AVChannelLayout& ALayout) {
  // A frame's layout is copied only when it has a known order and at least one channel; otherwise,
  // or if the copy fails, the default for the count is used, stereo for 2.
  if (AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && AFrame->ch_layout.nb_channels > 0 &&
      av::av_channel_layout_copy(&ALayout, &AFrame->ch_layout) == 0)
    return;
  av::av_channel_layout_default(&ALayout, AFrame->ch_layout.nb_channels);
}

}  // namespace

TAudioResampler::~TAudioResampler() {
  Free();
  // FTargetLayoutReady marks that FTargetLayout was built and needs uninit.
  if (FTargetLayoutReady && av::av_channel_layout_uninit) av::av_channel_layout_uninit(&FTargetLayout);
}

namespace {

// The interleaved twin of a sample format and its size, known without the library.
AVSampleFormat PackedFormat(AVSampleFormat AFormat) {
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8P: return AV_SAMPLE_FMT_U8;
    case AV_SAMPLE_FMT_S16P: return AV_SAMPLE_FMT_S16;
    case AV_SAMPLE_FMT_S32P: return AV_SAMPLE_FMT_S32;
    case AV_SAMPLE_FMT_FLTP: return AV_SAMPLE_FMT_FLT;
    case AV_SAMPLE_FMT_DBLP: return AV_SAMPLE_FMT_DBL;
    case AV_SAMPLE_FMT_S64P: return AV_SAMPLE_FMT_S64;
    default: return AFormat;
  }
}

int PackedBytes(AVSampleFormat AFormat) {
  switch (AFormat) {
    case AV_SAMPLE_FMT_U8: return 1;
    case AV_SAMPLE_FMT_S16: return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT: return 4;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_S64: return 8;
    default: return 0;
  }
}

}  // namespace

bool TAudioResampler::SetTarget(int AChannels, int ASampleRate, AVSampleFormat AFormat,
                                uint64_t ALayoutMask) {
  Free();
  if (FTargetLayoutReady && av::av_channel_layout_uninit) av::av_channel_layout_uninit(&FTargetLayout);
  FTargetLayout = AVChannelLayout{};
  FTargetLayoutReady = false;
  // Output goes into one buffer, so planar formats become their interleaved twin: FLTP becomes
  // FLT, 4 bytes per sample.
  FTargetFormat = PackedFormat(AFormat);
  // A size of 0 rejects NONE and every format outside the table; the target is cleared so that
  // PrepareTarget fails later.
  if (AChannels <= 0 || ASampleRate <= 0 || PackedBytes(FTargetFormat) == 0) {
    FTargetFormat = AV_SAMPLE_FMT_NONE;
    FTargetRate = FTargetChannels = 0;
    Fail(-1, platform::Format("Can not resample to %d Hz %s %d channels", ASampleRate, FormatName(AFormat),
                    AChannels));
    return false;
  }
  FTargetRate = ASampleRate;
  FTargetChannels = AChannels;
  // The mask becomes a layout only in PrepareTarget.
  FTargetMask = ALayoutMask;
  return true;
}

bool TAudioResampler::PrepareTarget() {
  if (FTargetFormat == AV_SAMPLE_FMT_NONE) {
    Fail(-1, "no output format set");
    return false;
  }
  if (FTargetLayoutReady) return true;
  // A mask that disagrees with the channel count would make the byte counts lie.
  if (FTargetMask == 0 || av::av_channel_layout_from_mask(&FTargetLayout, FTargetMask) != 0 ||
      FTargetLayout.nb_channels != FTargetChannels) {
    av::av_channel_layout_uninit(&FTargetLayout);
    av::av_channel_layout_default(&FTargetLayout, FTargetChannels);
  }
  FTargetLayoutReady = true;
  return true;
}

TAudioFormatInfo TAudioResampler::Source() const {
  return {FSourceFormat, FSourceLayout.nb_channels, FSourceRate};
}

TAudioFormatInfo TAudioResampler::Target() const {
  return {FTargetFormat, FTargetChannels, FTargetRate};
}

int TAudioResampler::TargetFrameBytes() const {
  // Bytes per output sample frame: S16 stereo gives 2 * 2 = 4.
  return PackedBytes(FTargetFormat) * FTargetChannels;
}

void TAudioResampler::Free() {
  // Without the library its objects are unreachable anyway.
  if (av::swr_free)
    FSwr.reset();
  else
    (void)FSwr.release();
  // A copied layout can own memory, so it is uninitialised before it is zeroed.
  if (av::av_channel_layout_uninit) av::av_channel_layout_uninit(&FSourceLayout);
  FSourceLayout = AVChannelLayout{};
  FSourceFormat = AV_SAMPLE_FMT_NONE;
  FSourceRate = 0;
}

void TAudioResampler::Reset() {
  // A new context rather than swr_init on the old one: an initialised-again context starts
  // without the filter's lead-in and would give fewer samples than a fresh start. Should it
  // fail, the next frame tries again and reports.
  if (!FSwr) return;
  FSwr.reset();
  MakeContext(false);
}

int TAudioResampler::Fail(int ACode, const std::string& AText) {
  FLastError = AText;
  return ACode;
}

void TAudioResampler::Note(TLogLevel ALevel, const std::string& AText) {
  if (OnLog) OnLog(ALevel, AText);
}

bool TAudioResampler::SameSource(AVSampleFormat AFormat, const AVChannelLayout& ALayout,
                                 int ARate) const {
  return HasSource() && AFormat == FSourceFormat && ARate == FSourceRate &&
         av::av_channel_layout_compare(&ALayout, &FSourceLayout) == 0;
}

bool TAudioResampler::SourceIsTarget() const {
  return FSourceFormat == FTargetFormat && FSourceRate == FTargetRate &&
         av::av_channel_layout_compare(&FSourceLayout, &FTargetLayout) == 0;
}

int TAudioResampler::MakeContext(bool ANote) {
  SwrContext* swr = nullptr;
  // swr_alloc_set_opts2 can leave a context behind even when it fails, so that context is freed.
  const int ret = av::swr_alloc_set_opts2(&swr, &FTargetLayout, FTargetFormat, FTargetRate,
                                          &FSourceLayout, FSourceFormat, FSourceRate, 0, nullptr);
  if (ret < 0 && swr) av::swr_free(&swr);
  if (swr && av::swr_init(swr) < 0) {
    Note(llFatal, "swr_init() failed");
    av::swr_free(&swr);
  }
  const TAudioFormatInfo src = Source(), dst = Target();
  // Every failure ends here with no context made, so FSwr stays as the caller left it.
  if (!swr)
    return Fail(-1, platform::Format("Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                           src.SampleRate, FormatName(src.SampleFormat), src.Channels,
                           dst.SampleRate, FormatName(dst.SampleFormat), dst.Channels));
  FSwr.reset(swr);
  // ANote is false for rebuilds after Reset and for contexts forced only for compensation, so
  // those stay quiet.
  if (ANote)
    Note(llInfo, platform::Format("need resample %d Hz %s %d channels to %d Hz %s %d channels",
                        src.SampleRate, FormatName(src.SampleFormat), src.Channels,
                        dst.SampleRate, FormatName(dst.SampleFormat), dst.Channels));
  return 0;
}

int TAudioResampler::SetSource(AVSampleFormat AFormat, const AVChannelLayout& ALayout,
                               int ASampleRate, bool AForceContext) {
  if (!PrepareTarget()) return -1;
  if (ALayout.nb_channels <= 0 || ASampleRate <= 0 || AFormat <= AV_SAMPLE_FMT_NONE ||
      AFormat >= AV_SAMPLE_FMT_NB)
    return Fail(-1, platform::Format("Can not resample %d Hz %s %d channels", ASampleRate,
                           FormatName(AFormat), ALayout.nb_channels));
  // An unchanged source keeps its context; only a forced call with no context makes one.
  if (SameSource(AFormat, ALayout, ASampleRate)) return AForceContext && !FSwr ? MakeContext(false) : 0;
  const bool hadSource = HasSource();
  const TAudioFormatInfo old = Source();
  // Free drops the old context together with the old source, so a context is never paired with
  // another source.
  Free();
  if (av::av_channel_layout_copy(&FSourceLayout, &ALayout) < 0) {
    FSourceLayout = AVChannelLayout{};
    return Fail(AVERROR(ENOMEM), "av_channel_layout_copy() failed");
  }
  FSourceFormat = AFormat;
  FSourceRate = ASampleRate;
  // OnSourceChange reports changes only, not the first source, and gets the old and new formats.
  if (hadSource && OnSourceChange) OnSourceChange(old, Source());
  // A source equal to the target needs a context only when forced, since compensation needs one.
  if (SourceIsTarget()) return AForceContext ? MakeContext(false) : 0;
  return MakeContext();
}

int TAudioResampler::Convert(const AVFrame* AFrame, std::vector<uint8_t>& AOut) {
  return Convert(AFrame, AOut, AFrame ? AFrame->nb_samples : 0);
}

int TAudioResampler::Convert(const AVFrame* AFrame, std::vector<uint8_t>& AOut, int AWantedSamples) {
  if (!AFrame || AFrame->nb_samples <= 0) return 0;
  // Asking for a different count than the frame has means stretching or squeezing, which needs a
  // context.
  const bool compensate = AWantedSamples != AFrame->nb_samples;
  if (!PrepareTarget()) return -1;
  const size_t start = AOut.size();
  AVChannelLayout layout{};
  FrameLayout(AFrame, layout);
  const AVSampleFormat format = AVSampleFormat(AFrame->format);
  int ret = 0;
  if (!SameSource(format, layout, AFrame->sample_rate)) {
    // What the old context still holds belongs before the new format's first samples.
    if (FSwr) Drain(AOut);
    // Passing compensate forces a context even for a source equal to the target.
    ret = SetSource(format, layout, AFrame->sample_rate, compensate);
  } else if (!FSwr && (compensate || !SourceIsTarget())) {
    ret = MakeContext(!compensate);  // the last one was dropped, or failed to reset
  }
  av::av_channel_layout_uninit(&layout);
  if (ret < 0) {
    AOut.resize(start);
    return ret;
  }

  const int frameBytes = TargetFrameBytes();
  // No context means the source equals the interleaved target, so data[0] holds all samples: 1024
  // S16 stereo samples are 4096 bytes.
  if (!FSwr) {
    const int size = av::av_samples_get_buffer_size(nullptr, FSourceLayout.nb_channels,
                                                    AFrame->nb_samples, format, 1);
    if (size < 0 || !AFrame->data[0]) {
      AOut.resize(start);
      return Fail(size < 0 ? size : AVERROR(EINVAL), "frame holds no samples");
    }
    AOut.insert(AOut.end(), AFrame->data[0], AFrame->data[0] + size);
    return int(AOut.size() - start);
  }

  if (compensate) {
    // The difference and the distance it is spread over, in output samples.
    const int delta = int(int64_t(AWantedSamples - AFrame->nb_samples) * FTargetRate / FSourceRate);
    const int distance = int(int64_t(AWantedSamples) * FTargetRate / FSourceRate);
    if (av::swr_set_compensation(FSwr.get(), delta, distance) < 0) {
      AOut.resize(start);
      return Fail(-1, "swr_set_compensation() failed");
    }
  }
  // Room for everything the context can give for this input, delayed samples included.
  const int64_t guess = int64_t(std::max(AFrame->nb_samples, AWantedSamples)) * FTargetRate / FSourceRate + 256;
  const int64_t bound = std::max<int64_t>(guess, av::swr_get_out_samples(FSwr.get(), AFrame->nb_samples));
  // A bound past INT_MAX cannot be passed to the library, so it is reported as a size error.
  const int need = bound > INT_MAX ? -1
                                   : av::av_samples_get_buffer_size(nullptr, FTargetLayout.nb_channels,
                                                                    int(bound), FTargetFormat, 1);
  if (need <= 0) {
    AOut.resize(start);
    return Fail(AVERROR(ENOMEM), "audio buffer size out of range");
  }
  const size_t at = AOut.size();
  // The buffer is grown to the upper bound first and cut afterwards to what swr_convert gave.
  AOut.resize(at + size_t(need));
  uint8_t* planes[1] = {AOut.data() + at};
  const int samples = av::swr_convert(FSwr.get(), planes, int(bound),
                                      const_cast<const uint8_t**>(AFrame->extended_data),
                                      AFrame->nb_samples);
  if (samples < 0) {
    // Every failure cuts AOut back to its length on entry, dropping even the samples drained
    // earlier in this call.
    AOut.resize(start);
    std::string text;
    print_error("swr_convert() failed", samples, text);
    return Fail(samples, text);
  }
  AOut.resize(at + size_t(samples) * size_t(frameBytes));
  return int(AOut.size() - start);
}

int TAudioResampler::Flush(std::vector<uint8_t>& AOut) {
  if (!FSwr) return 0;
  const int n = Drain(AOut);
  // A drained context takes later input without the filter's lead-in; what follows a flush
  // is a new start and gets a new context.
  Reset();
  return n;
}

int TAudioResampler::Drain(std::vector<uint8_t>& AOut) {
  const size_t start = AOut.size();
  const int frameBytes = TargetFrameBytes();
  for (;;) {
    // Each round asks for what the context reports as pending plus 256, and the loop stops when a
    // round gives no samples or an error.
    const int count = av::swr_get_out_samples(FSwr.get(), 0) + 256;
    const int need =
        av::av_samples_get_buffer_size(nullptr, FTargetLayout.nb_channels, count, FTargetFormat, 1);
    if (need <= 0) break;
    const size_t at = AOut.size();
    AOut.resize(at + size_t(need));
    uint8_t* planes[1] = {AOut.data() + at};
    const int samples = av::swr_convert(FSwr.get(), planes, count, nullptr, 0);
    // A negative result adds nothing to the output.
    AOut.resize(at + size_t(samples > 0 ? samples : 0) * size_t(frameBytes));
    if (samples <= 0) break;
  }
  return int(AOut.size() - start);
}
