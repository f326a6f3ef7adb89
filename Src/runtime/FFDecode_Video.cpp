// TFFDecoder: decoding video frames, keeping the current picture, stepping between (key)
// frames and handing the picture out as a bitmap.
#include <strings.h>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"

using namespace ffdecode_detail;

namespace {

constexpr const char* kVideoLabel = "Decode() for video";
// A decoder that keeps failing while it is drained is taken as drained.
constexpr int kMaxDrainErrors = 64;

bool IsImage2(const AVFormatContext* ctx) {
  return ctx && ctx->iformat && ctx->iformat->name &&
         strcasecmp(ctx->iformat->name, "image2") == 0;
}

}  // namespace

void TFFDecoder::ResetPicture() {
  FLastPTS = FPicture.PTS;
  uint8_t* buffer = FPicture.Buffer;
  const int size = FPicture.Size;
  FPicture = TFrameInfo{};
  FPicture.Buffer = buffer;
  FPicture.Size = size;
}

TFFDecoder::TReceive TFFDecoder::ReceiveVideo() {
  if (!FVideoDecodedFrame) {
    FVideoDecodedFrame = av::av_frame_alloc();
    if (!FVideoDecodedFrame) return rcError;
  }
  const int ret = av::avcodec_receive_frame(FVideoCodec, FVideoDecodedFrame);
  if (ret >= 0) {
    StorePicture(FVideoDecodedFrame);
    av::av_frame_unref(FVideoDecodedFrame);
    return rcFrame;
  }
  if (ret == AVERROR(EAGAIN)) return rcNeedInput;
  if (ret == AVERROR_EOF) {
    FVideoDrained = true;
    return rcDrained;
  }
  return rcError;
}

bool TFFDecoder::DeinterlaceFrame(AVFrame* AFrame, TAVPicture& APicture) {
  const int size = av::av_image_get_buffer_size(AVPixelFormat(AFrame->format), AFrame->width,
                                                AFrame->height, 1);
  if (size < 0) {
    FFLogger().Log(this, llError, "deinterlacing failed.");
    FDeinterlace = false;
    return false;
  }
  if (size > FDeintSize) {
    av::av_free(FDeintBuf);
    FDeintSize = 0;
    FDeintBuf = static_cast<uint8_t*>(av::av_malloc(size));
    if (!FDeintBuf) {
      FFLogger().Log(this, llError, "deinterlace buffer malloc error.");
      FDeinterlace = false;
      return false;
    }
    FDeintSize = size;
  }
  av::av_image_fill_arrays(APicture.data, APicture.linesize, FDeintBuf,
                           AVPixelFormat(AFrame->format), AFrame->width, AFrame->height, 1);
  TAVPicture src;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    src.data[i] = AFrame->data[i];
    src.linesize[i] = AFrame->linesize[i];
  }
  if (DeinterlacePlanarPicture(APicture, src, AFrame->format, AFrame->width, AFrame->height) <
      0) {
    FFLogger().Log(this, llError, "deinterlacing failed.");
    FDeinterlace = false;
    return false;
  }
  return true;
}

void TFFDecoder::StorePicture(AVFrame* AFrame) {
  FFLogger().Log(this, llDebug, "pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d(%s)",
                 FVideoCodecIndex, static_cast<long long>(AFrame->pkt_dts),
                 static_cast<long long>(AFrame->pts), AFrame->key_frame ? AV_PKT_FLAG_KEY : 0,
                 int(AFrame->pict_type), GetPictureTypeText(AFrame->pict_type).c_str());

  TAVPicture src;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    src.data[i] = AFrame->data[i];
    src.linesize[i] = AFrame->linesize[i];
  }
  if (FDeinterlace) {
    TAVPicture deint;
    if (DeinterlaceFrame(AFrame, deint)) src = deint;
  }

  const AVPixelFormat fmt = AVPixelFormat(AFrame->format);
  const int size = av::av_image_get_buffer_size(fmt, AFrame->width, AFrame->height, 1);
  if (size > FPictureCapacity) {
    av::av_free(FPicture.Buffer);
    FPicture.Buffer = static_cast<uint8_t*>(av::av_malloc(size));
    FPictureCapacity = FPicture.Buffer ? size : 0;
  }
  if (size < 0 || !FPicture.Buffer) {
    SetError(llError, "picture buffer malloc error.");
    return;
  }
  FPicture.Size = size;
  FPicture.PixFmt = fmt;
  FPicture.Width = AFrame->width;
  FPicture.Height = AFrame->height;
  FPicture.IsKeyFrame = AFrame->key_frame != 0;
  FPicture.IsInterlaced = AFrame->interlaced_frame != 0;
  FPicture.IsTopFieldFirst = AFrame->top_field_first != 0;
  FPicture.PictureType = AFrame->pict_type;

  // The decoder's own guess follows the presentation time and falls back on the packet's
  // decoding time, which is what a frame's position in the stream means to the caller.
  const AVStream* st = FFileHandle->streams[FVideoCodecIndex];
  int64_t pts = AFrame->best_effort_timestamp;
  if (!Known(pts)) pts = AFrame->pts;
  if (Known(pts)) {
    if (Known(st->start_time)) pts -= st->start_time;
    pts = av::av_rescale_q(pts, st->time_base, AV_TIME_BASE_Q);
    FFLogger().Log(this, llDebug, "decode PTS: %0.3f", pts / 1000000.0);
  } else if (FEOFpkt && Known(FPicture.PTS) && Known(FLastPTS)) {
    pts = 2 * FPicture.PTS - FLastPTS;
  }
  FLastPTS = FPicture.PTS;
  FPicture.PTS = pts;
  FPicture.OriginalDTS = AFrame->pkt_dts;
  FPicture.OriginalPTS = AFrame->pts;
  FPicture.StreamIndex = FVideoCodecIndex;
  FPicture.Position = AFrame->pkt_pos;

  av::av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer, fmt,
                           AFrame->width, AFrame->height, 1);
  av::av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize,
                    const_cast<const uint8_t**>(src.data), src.linesize, fmt, AFrame->width,
                    AFrame->height);
  FPicture.Ready = true;
}

bool TFFDecoder::Decode(int AStreamIndex) {
  const int index = SelectVideoStream(AStreamIndex);
  if (index < 0) return false;
  // A still image is decoded once.
  if (FPicture.Ready && IsImage2(FFileHandle)) return true;
  if (!OpenVideoCodec(index)) return false;
  if (CheckEndReached(kVideoLabel)) return false;

  int drainErrors = 0;
  for (;;) {
    if (!FVideoDrained) {
      const TReceive r = ReceiveVideo();
      if (r == rcFrame) return true;
      // A drained decoder asks for nothing more; one that keeps failing is done as well.
      // Before draining, a damaged packet costs its picture only: reading goes on.
      if (FVideoFlushSent &&
          (r == rcNeedInput || (r == rcError && ++drainErrors > kMaxDrainErrors)))
        FVideoDrained = true;
    }
    if (FVideoDrained) {
      SetEndOfStreamError(kVideoLabel);
      return false;
    }
    if (FEOFpkt) {
      if (!FVideoFlushSent) {
        av::avcodec_send_packet(FVideoCodec, nullptr);
        FVideoFlushSent = true;
      }
      continue;
    }
    const int n = ReadPacket(kVideoLabel, index, -1);
    if (n < 0) return false;
    if (n == 0) continue;
    av::avcodec_send_packet(FVideoCodec, FPacket);
    av::av_packet_unref(FPacket);
  }
}

// The seek lands at or before its target, so the next key frame is found by decoding on
// from there; the file's end bounds the walk.
bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  if (SelectVideoStream(AStreamIndex) < 0) return false;
  const int64_t fd = FrameDuration();
  const bool known = Known(FPicture.PTS) && FPicture.PTS > 0;
  const int64_t after = known ? FPicture.PTS : 0;
  if (!Seek(known ? FPicture.PTS + fd : fd, TSeekFlags{})) return false;
  for (;;) {
    if (!Decode(AStreamIndex)) return false;
    if (FPicture.IsKeyFrame && Known(FPicture.PTS) && FPicture.PTS > after) return true;
  }
}

// Each round seeks back twice as far as the one before, so that a frame duration far below
// the real one (a broken frame rate) still reaches the previous key frame within a few dozen
// rounds, and the search ends once the file's start has been tried. A round that lands on
// the same byte and the same frame as the one before shows that the seek cannot get further
// back, and ends the search too.
bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  if (SelectVideoStream(AStreamIndex) < 0) return false;
  int64_t cur = 0;
  if (Known(FPicture.PTS))
    cur = FPicture.PTS;
  else if (Known(FLastPTS))
    cur = FLastPTS;
  else if (Known(FFileHandle->duration))
    cur = FFileHandle->duration;
  const int64_t fd = FrameDuration() > 0 ? FrameDuration() : 40000;
  const char* kFailed = "Could not seek to the previous key-frame. ";

  int64_t start = IOPosition();
  int64_t firstDecodePos = -1;
  int64_t lastPos = -1, lastPTS = AV_NOPTS_VALUE;
  for (int64_t back = fd;; back = back > INT64_MAX / 2 ? INT64_MAX : back * 2) {
    const bool fromStart = back >= cur;
    const int64_t p0 = IOPosition();
    Seek(fromStart ? 0 : cur - back, TSeekFlags{sfBackward});
    const int64_t p1 = IOPosition();
    // Still at or after where we started: the seek did not get behind the current frame.
    if (!fromStart && p1 >= start && start > 0 && p1 != p0) continue;
    if (Decode(AStreamIndex)) {
      const int64_t pts = FPicture.PTS;
      if (pts < cur || pts <= 0 || (pts == cur && fromStart)) return true;
      if (fromStart || (p1 == lastPos && pts == lastPTS)) {
        SetError(llError, kFailed);
        return false;
      }
      lastPos = p1;
      lastPTS = pts;
      if (firstDecodePos < 0 || p1 < firstDecodePos) {
        firstDecodePos = p1;
        start = p1;
      }
    } else if (fromStart || FEOF) {
      FLastErrMsg = kFailed + FLastErrMsg;
      return false;
    }
  }
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  if (SelectVideoStream(AStreamIndex) < 0) return false;
  int64_t cur = 0;
  if (Known(FPicture.PTS))
    cur = FPicture.PTS;
  else if (Known(FLastPTS))
    cur = FLastPTS;
  const int64_t target = cur - 2 * FrameDuration();
  if (!DecodePreviousKeyFrame(AStreamIndex)) return false;

  int64_t below = AV_NOPTS_VALUE;
  for (;;) {
    const int64_t pts = FPicture.PTS;
    if (Known(pts) && pts >= cur) break;
    if (Known(pts)) {
      below = pts;
      if (pts > target) return true;
    }
    if (!Decode(AStreamIndex)) return false;
  }
  // Decoding forward reached the starting frame without passing the target: go back once
  // more and stop at the last frame seen before it.
  if (!Known(below)) return true;
  if (!DecodePreviousKeyFrame(AStreamIndex)) return false;
  while (!Known(FPicture.PTS) || FPicture.PTS < below)
    if (!Decode(AStreamIndex)) return false;
  return true;
}

bool TFFDecoder::CopyToBitmap(platform::TBitmap* ABitmap) {
  if (!FPicture.Ready) {
    SetError(llError, "picture not ready, please decode first");
    return false;
  }
  if (FFormatConv->PictureToRGB(&FPicture.Picture, FPicture.PixFmt, FPicture.Width,
                                FPicture.Height, true)) {
    *ABitmap = *FFormatConv->Bitmap();
    return true;
  }
  ABitmap->SetSize(FPicture.Width, FPicture.Height);
  ABitmap->Clear(0xFF000000u);  // opaque black
  SetError(llError, FFormatConv->LastErrMsg());
  return false;
}

const TDIB* TFFDecoder::GetBitmapPtr() {
  if (!FPicture.Ready) {
    SetError(llError, "picture not ready, please decode first");
    return nullptr;
  }
  if (FFormatConv->PictureToRGB(&FPicture.Picture, FPicture.PixFmt, FPicture.Width,
                                FPicture.Height, false))
    return FFormatConv->DIB();
  SetError(llError, FFormatConv->LastErrMsg());
  return nullptr;
}
