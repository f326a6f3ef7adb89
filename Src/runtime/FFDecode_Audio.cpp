// TFFDecoder: decoding audio into blocks of the desired output format, the resampler, the
// pull interface ReadAudio and decoding video and audio side by side.
#include <cmath>
#include <cstring>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"

using namespace ffdecode_detail;

namespace {

constexpr const char* kAudioLabel = "DecodeAudio()";
constexpr const char* kBothLabel = "Decode() for video and/or audio";
constexpr int kMaxDrainErrors = 64;

const char* SampleFormatName(int fmt) {
  const char* name = av::av_get_sample_fmt_name(AVSampleFormat(fmt));
  return name ? name : "none";
}

}  // namespace

void TFFDecoder::ResetWaveInfo() {
  FWaveInfo = TWaveInfo{};
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  FWaveInfo.BytesPerSample =
      av::av_get_bytes_per_sample ? av::av_get_bytes_per_sample(AVSampleFormat(FDesireAudioSampleFormat)) : 0;
  FWaveInfo.BytesPerSecond = FWaveInfo.SampleRate * FWaveInfo.Channels * FWaveInfo.BytesPerSample;
  FBlockFirstPTS = FBlockFirstDTS = AV_NOPTS_VALUE;
}

void TFFDecoder::ResetAudioParam() {
  if (av::av_channel_layout_uninit) av::av_channel_layout_uninit(&FAudioParam.channel_layout);
  FAudioParam.freq = -1;
  FAudioParam.channels = -1;
  FAudioParam.channel_layout = AVChannelLayout{};
  FAudioParam.fmt = -1;
  FAudioParam.swr_ctx = nullptr;
  FAudioParam.st_idx = -1;
}

void TFFDecoder::FreeResampler() {
  if (FAudioParam.swr_ctx && av::swr_free) av::swr_free(&FAudioParam.swr_ctx);
  FAudioParam.swr_ctx = nullptr;
}

void TFFDecoder::SetDesireAudioFormat(int AChannels, int ASampleRate, int ASampleFormat,
                                      int64_t AChannelLayout) {
  FDesireAudioChannels = AChannels;
  FDesireAudioSampleRate = ASampleRate;
  FDesireAudioSampleFormat =
      av::av_get_packed_sample_fmt ? av::av_get_packed_sample_fmt(AVSampleFormat(ASampleFormat))
                                   : ASampleFormat;
  FDesireChannelLayout = AChannelLayout;
  FreeResampler();
  ResetAudioParam();
  ResetWaveInfo();
  FRemainsAudioSize = 0;
}

bool TFFDecoder::DesiredLayout(AVChannelLayout& ALayout) {
  if (FDesireChannelLayout != 0 &&
      av::av_channel_layout_from_mask(&ALayout, uint64_t(FDesireChannelLayout)) == 0)
    return true;
  av::av_channel_layout_default(&ALayout, FDesireAudioChannels);
  return ALayout.nb_channels > 0;
}

int TFFDecoder::AppendAudio(const uint8_t* AData, int ASize, int AOffset) {
  if (ASize <= 0) return 0;
  if (FAudioBuffer.size() < size_t(AOffset) + size_t(ASize)) FAudioBuffer.resize(size_t(AOffset) + ASize);
  std::memcpy(FAudioBuffer.data() + AOffset, AData, size_t(ASize));
  FWaveInfo.Buffer = FAudioBuffer.data();
  FWaveInfo.Size = AOffset + ASize;
  return ASize;
}

int TFFDecoder::ResampleAndAppend(AVFrame* AFrame, int AOffset) {
  AVChannelLayout src{};
  if (AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && AFrame->ch_layout.nb_channels > 0)
    av::av_channel_layout_copy(&src, &AFrame->ch_layout);
  else
    av::av_channel_layout_default(&src, AFrame->ch_layout.nb_channels);
  const int channels = src.nb_channels;

  if (av::av_channel_layout_compare(&src, &FAudioParam.channel_layout) != 0 ||
      channels != FAudioParam.channels || AFrame->sample_rate != FAudioParam.freq ||
      AFrame->format != FAudioParam.fmt) {
    if (FAudioParam.freq != -1) {
      FFLogger().Log(this, llInfo,
                     "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d "
                     "channels",
                     FAudioCodecIndex, FAudioParam.freq, SampleFormatName(FAudioParam.fmt),
                     FAudioParam.channels, AFrame->sample_rate, SampleFormatName(AFrame->format),
                     channels);
      FreeResampler();
    }
    av::av_channel_layout_uninit(&FAudioParam.channel_layout);
    av::av_channel_layout_copy(&FAudioParam.channel_layout, &src);
    FAudioParam.channels = channels;
    FAudioParam.freq = AFrame->sample_rate;
    FAudioParam.fmt = AFrame->format;
    FAudioParam.st_idx = FAudioCodecIndex;
  }

  AVChannelLayout out{};
  DesiredLayout(out);
  const AVSampleFormat outFmt = AVSampleFormat(FDesireAudioSampleFormat);
  const int outRate = FDesireAudioSampleRate;
  const int outChannels = out.nb_channels;

  int result;
  if (av::av_channel_layout_compare(&src, &out) == 0 && AFrame->sample_rate == outRate &&
      AFrame->format == outFmt) {
    // Already what the caller wants (and interleaved, as the desired format always is).
    const int size = av::av_samples_get_buffer_size(nullptr, channels, AFrame->nb_samples,
                                                    AVSampleFormat(AFrame->format), 1);
    result = AppendAudio(AFrame->data[0], size, AOffset);
  } else {
    result = 0;
    bool failed = false;
    if (!FAudioParam.swr_ctx) {
      SwrContext* swr = nullptr;
      if (av::swr_alloc_set_opts2(&swr, &out, outFmt, outRate, &src, AVSampleFormat(AFrame->format),
                                  AFrame->sample_rate, 0, nullptr) >= 0 &&
          swr) {
        if (av::swr_init(swr) < 0) {
          FFLogger().Log(this, llFatal, "swr_init() failed");
          av::swr_free(&swr);
        }
      }
      if (!swr) {
        SetErrorFmt(llError, "Can not resample %d Hz %s %d channels to %d Hz %s %d channels",
                    AFrame->sample_rate, SampleFormatName(AFrame->format), channels, outRate,
                    SampleFormatName(outFmt), outChannels);
        result = -1;
        failed = true;
      } else {
        FAudioParam.swr_ctx = swr;
        FFLogger().Log(this, llInfo, "need resample %d Hz %s %d channels to %d Hz %s %d channels",
                       AFrame->sample_rate, SampleFormatName(AFrame->format), channels, outRate,
                       SampleFormatName(outFmt), outChannels);
      }
    }
    if (!failed) {
      const int outCount =
          int(int64_t(AFrame->nb_samples) * outRate / AFrame->sample_rate + 256);
      const int need = av::av_samples_get_buffer_size(nullptr, outChannels, outCount, outFmt, 0);
      av::av_fast_malloc(&FResampledBuffer, &FResampledSize, size_t(need > 0 ? need : 0));
      if (!FResampledBuffer || need <= 0) {
        SetError(llError, "av_fast_malloc() failed");
        result = AVERROR(ENOMEM);
      } else {
        uint8_t* outPlanes[1] = {FResampledBuffer};
        const int samples =
            av::swr_convert(FAudioParam.swr_ctx, outPlanes, outCount,
                            const_cast<const uint8_t**>(AFrame->extended_data), AFrame->nb_samples);
        if (samples < 0) {
          std::string text;
          print_error("swr_convert() failed", samples, text);
          SetError(llError, text);
          result = samples;
        } else {
          if (samples == outCount) {
            SetError(llWarning, "warning: audio buffer is probably too small");
            av::swr_init(FAudioParam.swr_ctx);
          }
          result = AppendAudio(FResampledBuffer, samples * outChannels * FWaveInfo.BytesPerSample,
                               AOffset);
        }
      }
    }
  }
  av::av_channel_layout_uninit(&src);
  av::av_channel_layout_uninit(&out);
  return result;
}

// The samples the resampler still holds once the decoder has given its last frame.
int TFFDecoder::FlushResampler(int AOffset) {
  SwrContext* swr = FAudioParam.swr_ctx;
  if (!swr) return 0;
  int total = 0;
  const int outChannels = FWaveInfo.Channels;
  const AVSampleFormat outFmt = AVSampleFormat(FDesireAudioSampleFormat);
  for (;;) {
    const int outCount = av::swr_get_out_samples(swr, 0) + 256;
    const int need = av::av_samples_get_buffer_size(nullptr, outChannels, outCount, outFmt, 0);
    if (need <= 0) break;
    av::av_fast_malloc(&FResampledBuffer, &FResampledSize, size_t(need));
    if (!FResampledBuffer) {
      SetError(llError, "av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
    uint8_t* outPlanes[1] = {FResampledBuffer};
    const int samples = av::swr_convert(swr, outPlanes, outCount, nullptr, 0);
    if (samples <= 0) break;
    total += AppendAudio(FResampledBuffer, samples * outChannels * FWaveInfo.BytesPerSample,
                         AOffset + total);
  }
  return total;
}

void TFFDecoder::LogAudioError(int AErr) {
  std::string text;
  print_error(Format("Error while decoding audio stream #%d", FAudioCodecIndex), AErr, text);
  FFLogger().Log(this, llError, text);
}

void TFFDecoder::FinishAudioBlock(int ASize) {
  const AVStream* st = FFileHandle->streams[FAudioCodecIndex];
  int64_t pts = Known(FBlockFirstDTS) ? FBlockFirstDTS : FBlockFirstPTS;
  if (Known(pts)) {
    if (Known(st->start_time)) pts -= st->start_time;
    pts = av::av_rescale_q(pts, st->time_base, AV_TIME_BASE_Q);
  }
  FWaveInfo.PTS = pts;
  FWaveInfo.OriginalDTS = FBlockFirstDTS;
  FWaveInfo.OriginalPTS = FBlockFirstPTS;
  FWaveInfo.StreamIndex = FAudioCodecIndex;
  FWaveInfo.Ready = true;
  FWaveInfo.Size = ASize;
  const int64_t perSecond = int64_t(FWaveInfo.BytesPerSample) * FDesireAudioSampleRate * FDesireAudioChannels;
  FWaveInfo.Duration = perSecond > 0 ? std::llround(double(ASize) * 1000000.0 / double(perSecond)) : 0;
}

// Gives the packet (null: the end of the packets) to the audio decoder and collects every
// frame it returns into one new block. The block's size, 0 when none came out, or a
// negative error of the resampler. ADecodeError tells that the decoder refused the data.
int TFFDecoder::DecodeAudioPacket(AVPacket* APacket, bool& ADecodeError) {
  ADecodeError = false;
  ResetWaveInfo();
  if (APacket) {
    const int ret = av::avcodec_send_packet(FAudioCodec, APacket);
    if (ret < 0 && ret != AVERROR(EAGAIN)) {
      LogAudioError(ret);
      ADecodeError = true;
      return 0;
    }
  } else if (!FAudioFlushSent) {
    av::avcodec_send_packet(FAudioCodec, nullptr);
    FAudioFlushSent = true;
  }

  if (!FAudioDecodedFrame) {
    FAudioDecodedFrame = av::av_frame_alloc();
    if (!FAudioDecodedFrame) {
      SetError(llError, "av_frame_alloc() failed");
      return AVERROR(ENOMEM);
    }
  }
  int offset = 0;
  int frames = 0;
  int drainErrors = 0;
  while (!FAudioDrained) {
    const int ret = av::avcodec_receive_frame(FAudioCodec, FAudioDecodedFrame);
    if (ret == AVERROR(EAGAIN)) {
      if (FAudioFlushSent) FAudioDrained = true;  // nothing more will come
      break;
    }
    if (ret == AVERROR_EOF) {
      FAudioDrained = true;
      break;
    }
    if (ret < 0) {
      LogAudioError(ret);
      ADecodeError = true;
      if (!FAudioFlushSent) break;
      if (++drainErrors > kMaxDrainErrors) FAudioDrained = true;
      continue;
    }
    if (++frames == 2 && APacket)
      FFLogger().Log(this, llWarning, "Multiple frames in a packet from stream %d",
                     FAudioCodecIndex);
    if (frames == 1) {
      FBlockFirstDTS = FAudioDecodedFrame->pkt_dts;
      FBlockFirstPTS = Known(FAudioDecodedFrame->best_effort_timestamp)
                           ? FAudioDecodedFrame->best_effort_timestamp
                           : FAudioDecodedFrame->pts;
    }
    const int n = ResampleAndAppend(FAudioDecodedFrame, offset);
    av::av_frame_unref(FAudioDecodedFrame);
    if (n < 0) return n;
    offset += n;
  }
  if (FAudioDrained && !FResamplerFlushed) {
    FResamplerFlushed = true;
    const int n = FlushResampler(offset);
    if (n < 0) return n;
    offset += n;
  }
  if (offset > 0) FinishAudioBlock(offset);
  return offset;
}

bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  const int index = SelectAudioStream(AStreamIndex);
  if (index < 0) return false;
  if (!OpenAudioCodec(index)) return false;
  FLastPTS = AV_NOPTS_VALUE;
  if (CheckEndReached(kAudioLabel)) return false;
  for (;;) {
    if (FAudioDrained) {
      SetEndOfStreamError(kAudioLabel);
      return false;
    }
    bool decodeError = false;
    int n;
    if (FEOFpkt) {
      n = DecodeAudioPacket(nullptr, decodeError);
    } else {
      const int r = ReadPacket(kAudioLabel, -1, index);
      if (r < 0) return false;
      if (r == 0) continue;
      n = DecodeAudioPacket(FPacket, decodeError);
      av::av_packet_unref(FPacket);
    }
    // A damaged packet is skipped; the following ones may decode again.
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

int TFFDecoder::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex) {
  if (ACount < 0) return 0;
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex)) return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  const int n = FRemainsAudioSize < ACount ? FRemainsAudioSize : ACount;
  if (!ABuffer) return n;
  std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), size_t(n));
  FRemainsAudioSize -= n;
  return n;
}

TDecodeResult TFFDecoder::Decode(TDecodeType AType) {
  int vi = -1, ai = -1;
  if (AType != dtAudio) vi = SelectVideoStream(-1);
  if (AType != dtVideo) ai = SelectAudioStream(-1);
  if (vi < 0 && ai < 0) return drError;
  if (vi >= 0 && !OpenVideoCodec(vi)) vi = -1;
  if (ai >= 0 && !OpenAudioCodec(ai)) ai = -1;
  if (vi < 0 && ai < 0) return drError;
  if (CheckEndReached(kBothLabel)) return drError;

  int drainErrors = 0;
  for (;;) {
    if (vi >= 0 && !FVideoDrained) {
      const TReceive r = ReceiveVideo();
      if (r == rcFrame) return drVideo;
      if (FVideoFlushSent &&
          (r == rcNeedInput || (r == rcError && ++drainErrors > kMaxDrainErrors)))
        FVideoDrained = true;
    }
    const bool videoDone = vi < 0 || FVideoDrained;
    const bool audioDone = ai < 0 || FAudioDrained;
    if (videoDone && audioDone) {
      SetEndOfStreamError(kBothLabel);
      return drError;
    }
    if (FEOFpkt) {
      if (!videoDone && !FVideoFlushSent) {
        av::avcodec_send_packet(FVideoCodec, nullptr);
        FVideoFlushSent = true;
      }
      if (!audioDone) {
        bool decodeError = false;
        const int n = DecodeAudioPacket(nullptr, decodeError);
        if (n < 0 || decodeError) return drError;
        if (n > 0) return drAudio;
      }
      continue;
    }
    const int r = ReadPacket(kBothLabel, vi, ai);
    if (r < 0) return drError;
    if (r == 0) continue;
    if (FPacket->stream_index == vi) {
      // A video packet that fails to decode is passed over.
      av::avcodec_send_packet(FVideoCodec, FPacket);
      av::av_packet_unref(FPacket);
      continue;
    }
    bool decodeError = false;
    const int n = DecodeAudioPacket(FPacket, decodeError);
    av::av_packet_unref(FPacket);
    if (n < 0 || decodeError) return drError;
    if (n > 0) return drAudio;
  }
}
