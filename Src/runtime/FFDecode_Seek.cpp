// TFFDecoder: life cycle, stream selection, opening the decoders and seeking.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <strings.h>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"

using namespace ffdecode_detail;

TFFDecoder::TFFDecoder() : FFormatConv(new TFormatConverter) {
  HookResampler();
  ResetWaveInfo();
}

TFFDecoder::~TFFDecoder() {
  TFFDecoder::CloseFile();
  // The libraries may be gone already; what FFmpeg allocated is then unreachable anyway.
  if (av::av_free) {
    av::av_free(FPicture.Buffer);
    av::av_free(FDeintBuf);
  }
  if (av::av_frame_free) {
    av::av_frame_free(&FAudioDecodedFrame);
    av::av_frame_free(&FVideoDecodedFrame);
  }
  if (av::av_packet_free) av::av_packet_free(&FPacket);
  delete FFormatConv;
}

void TFFDecoder::ReleaseLibraryState() {
  TCustomDecoder::ReleaseLibraryState();
  if (FFileHandle) return;  // not idle: an unload with a file open is refused
  if (av::av_free) {
    av::av_free(FPicture.Buffer);
    av::av_free(FDeintBuf);
  }
  FPicture.Buffer = nullptr;
  FPicture.Size = 0;
  FPictureCapacity = 0;
  FDeintBuf = nullptr;
  FDeintSize = 0;
  if (av::av_frame_free) {
    av::av_frame_free(&FAudioDecodedFrame);
    av::av_frame_free(&FVideoDecodedFrame);
  }
  if (av::av_packet_free) av::av_packet_free(&FPacket);
  // Its scaler contexts belong to the library as well; a fresh converter makes its own.
  const int flags = FFormatConv->sws_flags();
  delete FFormatConv;
  FFormatConv = new TFormatConverter;
  FFormatConv->set_sws_flags(flags);
}

void TFFDecoder::CloseFile() {
  FSeekIndex = FDesireVideoIndex = FDesireAudioIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = FEOFpkt = false;
  FEOFError = 0;
  ResetPicture();
  FLastPTS = AV_NOPTS_VALUE;
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  FreeResampler();
  CloseCodecs();
  TCustomDecoder::CloseFile();
}

void TFFDecoder::CloseCodecs() {
  if (av::avcodec_free_context) {
    av::avcodec_free_context(&FVideoCodec);
    av::avcodec_free_context(&FAudioCodec);
  }
  FVideoCodec = FAudioCodec = nullptr;
  FVideoCodecIndex = FAudioCodecIndex = -1;
  FVideoFlushSent = FVideoDrained = false;
  FAudioFlushSent = FAudioDrained = FResamplerFlushed = false;
}

int64_t TFFDecoder::FrameDuration() const { return FrameDurationUs(FFrameRate); }

int64_t TFFDecoder::IOPosition() {
  if (!FFileHandle || !FFileHandle->pb) return -1;
  return av::avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}

// Decoding moves the read position of the file; a context that somebody else reads from
// must not be disturbed.
bool TFFDecoder::CheckOwnHandle() {
  if (!CheckHandle()) return false;
  if (!FOwnHandle) {
    SetError(llWarning, "file cannot be seeked, handle is readonly.");
    throw std::runtime_error(FLastErrMsg);
  }
  return true;
}

bool TFFDecoder::Seekable() {
  if (!CheckOwnHandle()) return false;
  if (FFileHandle->iformat && FFileHandle->iformat->name &&
      strcasecmp(FFileHandle->iformat->name, "image2") == 0) {
    SetError(llInfo, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

int TFFDecoder::SelectVideoStream(int AStreamIndex) {
  if (!CheckOwnHandle()) return -1;
  int index = AStreamIndex;
  if (index == -1 && FDesireVideoIndex >= 0) index = FDesireVideoIndex;
  index = CheckStreamIndex(index, AVMEDIA_TYPE_VIDEO);
  if (index < 0) return -1;
  if (index != FDesireVideoIndex) {
    ResetPicture();
    AVStream* st = FFileHandle->streams[index];
    if (st->avg_frame_rate.num && st->avg_frame_rate.den) {
      FFrameRate = st->avg_frame_rate;
    } else {
      FFrameRate = av::av_guess_frame_rate(FFileHandle, st, nullptr);
      if (av_cmp_q(FFrameRate, st->r_frame_rate) != 0)
        FFLogger().Log(this, llInfo,
                       "Seems stream %d codec frame rate differs from container frame rate: "
                       "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                       index, av_q2d(st->r_frame_rate), st->r_frame_rate.num,
                       st->r_frame_rate.den, av_q2d(FFrameRate), FFrameRate.num, FFrameRate.den);
    }
    FDesireVideoIndex = index;
  }
  FSeekIndex = index;
  return index;
}

int TFFDecoder::SelectAudioStream(int AStreamIndex) {
  if (!CheckOwnHandle()) return -1;
  int index = AStreamIndex;
  if (index == -1 && FDesireAudioIndex >= 0) index = FDesireAudioIndex;
  index = CheckStreamIndex(index, AVMEDIA_TYPE_AUDIO);
  if (index < 0) return -1;
  if (index != FDesireAudioIndex) {
    ResetWaveInfo();
    FRemainsAudioSize = 0;
    FreeResampler();
    FDesireAudioIndex = index;
  }
  FSeekIndex = index;
  return index;
}

AVCodecContext* TFFDecoder::OpenCodec(int AStreamIndex) {
  AVStream* st = FFileHandle->streams[AStreamIndex];
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    SetErrorFmt(llError, "Unsupported codec (id=%d) for input file stream #%d",
                int(st->codecpar->codec_id), AStreamIndex);
    return nullptr;
  }
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
      (st->codecpar->width == 0 || st->codecpar->height == 0)) {
    SetError(llError, "frame size of codec is invalid.");
    return nullptr;
  }
  AVCodecContext* ctx = ContextFromStream(st, codec);
  if (!ctx) {
    SetErrorFmt(llError, "Error while opening codec for input file stream #%d", AStreamIndex);
    return nullptr;
  }
  // Frame threading would hold frames back and blur where a decoded picture came from.
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ctx->thread_count = 1;
  AVDictionary* opts =
      filter_codec_opts(FOptions->Fcodec_opts, st->codecpar->codec_id, FFileHandle, st, codec);
  const int ret = av::avcodec_open2(ctx, codec, &opts);
  av::av_dict_free(&opts);
  if (ret < 0) {
    av::avcodec_free_context(&ctx);
    SetErrorFmt(llError, "Error while opening codec for input file stream #%d", AStreamIndex);
    return nullptr;
  }
  return ctx;
}

bool TFFDecoder::OpenVideoCodec(int AStreamIndex) {
  if (FVideoCodec && FVideoCodecIndex == AStreamIndex) return true;
  av::avcodec_free_context(&FVideoCodec);
  FVideoCodecIndex = -1;
  FVideoFlushSent = FVideoDrained = false;
  FVideoCodec = OpenCodec(AStreamIndex);
  if (!FVideoCodec) return false;
  FVideoCodecIndex = AStreamIndex;
  return true;
}

bool TFFDecoder::OpenAudioCodec(int AStreamIndex) {
  if (FAudioCodec && FAudioCodecIndex == AStreamIndex) return true;
  av::avcodec_free_context(&FAudioCodec);
  FAudioCodecIndex = -1;
  FAudioFlushSent = FAudioDrained = FResamplerFlushed = false;
  FAudioCodec = OpenCodec(AStreamIndex);
  if (!FAudioCodec) return false;
  FAudioCodecIndex = AStreamIndex;
  return true;
}

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!Seekable()) return false;
  AVIOContext* pb = FFileHandle->pb;
  if (pb)
    FFLogger().Log(this, llDebug, "%s.%s: current position %lld bytes", kDecoderClassName,
                   "Seek()", static_cast<long long>(IOPosition()));

  const bool byBytes = ASeekFlags.Contains(sfByte);
  bool atStart = !byBytes && APTS <= 0;
  int64_t ts = APTS;
  // Aiming half a frame early makes sure the first frame is not skipped by rounding.
  if (APTS == 0 && !byBytes && FFrameRate.den != 0 && FSeekIndex >= 0 &&
      FSeekIndex < static_cast<int>(FFileHandle->nb_streams) &&
      FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    ts = -FrameDuration() / 2;
  if (!byBytes) {
    if (FSeekIndex >= 0) {
      const AVStream* st = FFileHandle->streams[FSeekIndex];
      ts = av::av_rescale_q(ts, AV_TIME_BASE_Q, st->time_base);
      // Before the first packet a backward seek finds nothing and would turn forward, which
      // in a container without an index skips the first group of pictures.
      if (Known(st->start_time)) {
        atStart = ts <= 0;
        ts = std::max(ts + st->start_time, st->start_time);
      }
    } else if (Known(FFileHandle->start_time)) {
      ts += FFileHandle->start_time;
    }
  }

  if (FVideoCodec) av::avcodec_flush_buffers(FVideoCodec);
  if (FAudioCodec) av::avcodec_flush_buffers(FAudioCodec);
  FVideoFlushSent = FVideoDrained = false;
  FAudioFlushSent = FAudioDrained = FResamplerFlushed = false;
  FEOF = FEOFpkt = false;
  FEOFError = 0;
  ResetPicture();
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  // Samples the resampler still holds belong to the old position.
  FResampler.Reset();
  ArmReadClock();

  // A time seek lands at or before the target even without sfBackward: a forward seek in a
  // container without an index (MPEG-TS) can land a whole group of pictures late, and frames
  // before the target are cheap to pass over while frames skipped are lost. One retry with the
  // direction turned round: a target before the first key frame fails backwards, one after
  // the last fails forwards.
  int flags = SeekFlagsToAVSeekFlags(ASeekFlags);
  if (!byBytes) flags |= AVSEEK_FLAG_BACKWARD;
  int ret;
  const AVInputFormat* fmt = FFileHandle->iformat;
  if (!byBytes && atStart && fmt && (fmt->flags & AVFMT_TS_DISCONT) &&
      !(fmt->flags & AVFMT_NO_BYTE_SEEK) &&
      av::av_seek_frame(FFileHandle, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
    // A stream without an index finds the start by searching timestamps, which lands inside
    // the first picture; the start of the bytes is the start of the stream.
    ret = 0;
  } else if (fmt && fmt->read_seek2) {
    ret = av::avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, ts, byBytes ? INT64_MAX : ts,
                                 flags);
    if (ret < 0)
      ret = av::avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, ts, INT64_MAX,
                                   flags ^ AVSEEK_FLAG_BACKWARD);
  } else {
    ret = av::av_seek_frame(FFileHandle, FSeekIndex, ts, flags);
    if (ret < 0) ret = av::av_seek_frame(FFileHandle, FSeekIndex, ts, flags ^ AVSEEK_FLAG_BACKWARD);
  }

  if (ret < 0) {
    if (byBytes)
      SetErrorFmt(llError, "%s.%s: could not seek to position %lld bytes", kDecoderClassName,
                  "Seek()", static_cast<long long>(APTS));
    else
      SetErrorFmt(llError, "%s.%s: could not seek to position %0.3f seconds", kDecoderClassName,
                  "Seek()", APTS / 1000000.0);
  }
  if (pb)
    FFLogger().Log(this, llDebug, "%s.%s: seek to position %lld bytes", kDecoderClassName,
                   "Seek()", static_cast<long long>(IOPosition()));
  return ret >= 0;
}
