// TFFDecoder: decoding audio into blocks of the desired output format (through the shared
// resampler), the pull interface ReadAudio and decoding video and audio side by side.
#include <cmath>
#include <cstring>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"

using namespace ffdecode_detail;

namespace {

constexpr const char* kAudioLabel = "DecodeAudio()";
constexpr const char* kBothLabel = "Decode() for video and/or audio";
// Limits the decode errors taken while draining after the flush, so a codec that keeps failing
// cannot hold the loop forever.
constexpr int kMaxDrainErrors = 64;

const char* SampleFormatName(int fmt) {
  const char* name = av::av_get_sample_fmt_name(AVSampleFormat(fmt));
  return name ? name : "none";
}

}  // namespace

// Clears the current block and fills in the output format. For 2 channels at 44100 Hz in S16 (2
// bytes per sample), BytesPerSecond is 44100 * 2 * 2 = 176400. BytesPerSample stays 0 while
// av_get_bytes_per_sample is not loaded.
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

void TFFDecoder::HookResampler() {
  FResampler.SetTarget(FDesireAudioChannels, FDesireAudioSampleRate,
                       AVSampleFormat(FDesireAudioSampleFormat), uint64_t(FDesireChannelLayout));
  // The resampler reports a change in the source frames' rate, format or channels through this
  // decoder's log, along with its other messages.
  FResampler.OnSourceChange = [this](const TAudioFormatInfo& AOld, const TAudioFormatInfo& ANew) {
    FFLogger().Log(this, llInfo,
                   "Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d "
                   "channels",
                   FAudioCodecIndex, AOld.SampleRate, SampleFormatName(AOld.SampleFormat),
                   AOld.Channels, ANew.SampleRate, SampleFormatName(ANew.SampleFormat),
                   ANew.Channels);
  };
  FResampler.OnLog = [this](TLogLevel ALevel, const std::string& AText) {
    FFLogger().Log(this, ALevel, AText);
  };
}

void TFFDecoder::FreeResampler() { FResampler.Free(); }

void TFFDecoder::SetDesireAudioFormat(int AChannels, int ASampleRate, int ASampleFormat,
                                      int64_t AChannelLayout) {
  FDesireAudioChannels = AChannels;
  FDesireAudioSampleRate = ASampleRate;
  // A planar format is stored as its packed twin, so blocks stay interleaved; unchanged when the
  // lookup is not loaded.
  FDesireAudioSampleFormat =
      av::av_get_packed_sample_fmt ? av::av_get_packed_sample_fmt(AVSampleFormat(ASampleFormat))
                                   : ASampleFormat;
  FDesireChannelLayout = AChannelLayout;
  // An unusable format shows when the first frame cannot be converted to it.
  FResampler.SetTarget(AChannels, ASampleRate, AVSampleFormat(FDesireAudioSampleFormat),
                       uint64_t(AChannelLayout));
  // The resampler is freed and the current block forgotten, so the next read decodes fresh data in
  // the new format.
  FreeResampler();
  ResetWaveInfo();
  FRemainsAudioSize = 0;
}

// What a resampler call appended to the block: its size, or the error made the decoder's.
int TFFDecoder::AppendResampled(int AResult) {
  if (AResult < 0) {
    SetError(llError, FResampler.LastError());
    return AResult;
  }
  // FAudioBuffer may have moved while it grew, so Buffer and Size are taken again after every
  // resampler call.
  FWaveInfo.Buffer = FAudioBuffer.data();
  FWaveInfo.Size = int(FAudioBuffer.size());
  return AResult;
}

void TFFDecoder::LogAudioError(int AErr) {
  std::string text;
  print_error(Format("Error while decoding audio stream #%d", FAudioCodecIndex), AErr, text);
  FFLogger().Log(this, llError, text);
}

void TFFDecoder::FinishAudioBlock(int ASize) {
  const AVStream* st = FFileHandle->streams[FAudioCodecIndex];
  // The first frame's DTS is preferred over its PTS. With a time base of 1/44100, a DTS of 88200
  // and a stream start of 0, the block's PTS is 2000000 µs.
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
  // At 176400 bytes per second, a 4096-byte block lasts 4096 * 1000000 / 176400 ≈ 23220 µs; the
  // duration is 0 when the rate product is 0.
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
    // EAGAIN is not taken as a refusal; the receive loop below runs either way.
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
  FAudioBuffer.clear();
  int offset = 0;
  int frames = 0;
  int drainErrors = 0;
  while (!FAudioDrained) {
    const int ret = av::avcodec_receive_frame(FAudioCodec, FAudioDecodedFrame);
    if (ret == AVERROR(EAGAIN)) {
      // Once the flush has been sent, a decoder that wants more input has nothing left to give.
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
      // Before the flush an error ends this packet's frames. While draining, receiving goes on
      // until kMaxDrainErrors errors have been seen.
      if (!FAudioFlushSent) break;
      if (++drainErrors > kMaxDrainErrors) FAudioDrained = true;
      continue;
    }
    // The warning is logged once per packet, on the second frame, and never while draining.
    if (++frames == 2 && APacket)
      FFLogger().Log(this, llWarning, "Multiple frames in a packet from stream %d",
                     FAudioCodecIndex);
    // Only the first frame's timestamps stamp the block that gathers all of them.
    if (frames == 1) {
      FBlockFirstDTS = FAudioDecodedFrame->pkt_dts;
      FBlockFirstPTS = Known(FAudioDecodedFrame->best_effort_timestamp)
                           ? FAudioDecodedFrame->best_effort_timestamp
                           : FAudioDecodedFrame->pts;
    }
    const int n = AppendResampled(FResampler.Convert(FAudioDecodedFrame, FAudioBuffer));
    av::av_frame_unref(FAudioDecodedFrame);
    if (n < 0) return n;
    offset += n;
  }
  // Once the codec is drained, the resampler is flushed a single time so that samples it still
  // holds end up in the last block.
  if (FAudioDrained && !FResamplerFlushed) {
    FResamplerFlushed = true;
    const int n = AppendResampled(FResampler.Flush(FAudioBuffer));
    if (n < 0) return n;
    offset += n;
  }
  if (offset > 0) FinishAudioBlock(offset);
  return offset;
}

// Reads and decodes packets of the selected audio stream until a non-empty block comes out. It
// returns False at the end of the stream or on a read or resampler error.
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
      // A zero from ReadPacket gives no packet to decode, so the next one is read.
      if (r == 0) continue;
      n = DecodeAudioPacket(FPacket, decodeError);
      av::av_packet_unref(FPacket);
    }
    // A damaged packet is skipped; the following ones may decode again.
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

// Serves bytes out of the current block and decodes a new one only when it is used up. With a
// 4096-byte block and ACount 1000, the first call copies bytes 0 to 999 and leaves 3096. The next
// call copies from offset 1000.
int TFFDecoder::ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex) {
  // A count of 0 returns 0 after possibly decoding a block.
  if (ACount < 0) return 0;
  if (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex)) return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  const int n = FRemainsAudioSize < ACount ? FRemainsAudioSize : ACount;
  // With a null buffer nothing is used up, though a new block may still have been decoded.
  if (!ABuffer) return n;
  std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), size_t(n));
  FRemainsAudioSize -= n;
  return n;
}

// Decodes video and audio side by side from one packet stream. Before each read, a video frame
// already waiting in the decoder is returned first. Audio packets are turned into a block at once.
// Once the packets end, the video decoder is flushed once and audio is drained until both are
// done.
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
      // Video counts as drained after the flush once it wants input again, or after
      // kMaxDrainErrors errors.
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
        // Unlike DecodeAudio, a refused audio packet ends this call with drError.
        if (n < 0 || decodeError) return drError;
        if (n > 0) return drAudio;
      }
      continue;
    }
    const int r = ReadPacket(kBothLabel, vi, ai);
    if (r < 0) return drError;
    if (r == 0) continue;
    // A video packet is only handed to the decoder; its frames come out through ReceiveVideo on
    // the next turn.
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
