// Picture hooks of a job: the input side (deinterlacing, input frame and video hooks, -vhook
// modules) on every decoded picture, the output side on every picture about to be encoded,
// and the post hooks (preview window, preview bitmap event).
//
// A hooked picture is worked on in a copy that the job keeps per side, then written back
// into the frame's own buffers, made writable first: decoders and encoders may still hold
// references to those buffers, and a frame whose data pointed at the job's copy would let
// them see a later picture.
#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace {

constexpr TPostHooks kPreviewBit = 1u << phPreview;
constexpr TPostHooks kBitmapBit = 1u << phBitmap;

TAVPicture PictureOf(const AVFrame* frame) {
  TAVPicture pic;
  for (int i = 0; i < 4; ++i) {
    pic.data[i] = frame->data[i];
    pic.linesize[i] = frame->linesize[i];
  }
  return pic;
}

// Grows an av_malloc'd buffer to at least `needed` bytes; it never shrinks.
bool GrowBuffer(uint8_t*& buf, int& size, int needed) {
  if (buf && size >= needed) return true;
  uint8_t* fresh = static_cast<uint8_t*>(av::av_malloc(static_cast<size_t>(needed)));
  if (!fresh) return false;
  if (buf) av::av_free(buf);
  buf = fresh;
  size = needed;
  return true;
}

// Lays `picture` out over the job's own buffer for a frame of the frame's format and size,
// growing the buffer as needed; false, with the log line, when that cannot be done.
bool LayOutOwnPicture(const void* sender, const AVFrame* frame, uint8_t*& buf, int& size,
                      const char* memoryError, TAVPicture& picture) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const int needed = av::av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (needed < 0) {
    FFLogger().Log(sender, llError, "avpicture_get_size() returns error.");
    return false;
  }
  if (!GrowBuffer(buf, size, needed)) {
    FFLogger().Log(sender, llError, memoryError);
    return false;
  }
  av::av_image_fill_arrays(picture.data, picture.linesize, buf, format, frame->width,
                           frame->height, 1);
  return true;
}

void CopyPicture(TAVPicture& dst, const TAVPicture& src, int pix_fmt, int width, int height) {
  av::av_image_copy(dst.data, dst.linesize, const_cast<const uint8_t**>(src.data), src.linesize,
                    static_cast<AVPixelFormat>(pix_fmt), width, height);
}

}  // namespace

// Makes the frame's buffers its own, so that writing into them reaches nobody else.
static bool MakeOwn(const void* sender, AVFrame* frame) {
  // A frame without reference-counted buffers lies in its maker's memory, shared with nobody.
  if (!frame->buf[0]) return true;
  const int ret = av::av_frame_make_writable(frame);
  if (ret < 0)
    FFLogger().Log(sender, llError, "Cannot store the hooked picture: " + ErrorText(ret));
  return ret >= 0;
}

static void StoreIntoFrame(const void* sender, AVFrame* frame, const TAVPicture& pic) {
  if (!MakeOwn(sender, frame)) return;
  TAVPicture dst = PictureOf(frame);
  CopyPicture(dst, pic, frame->format, frame->width, frame->height);
}

void TCustomFFmpeg::CallVideoHook(TFFVideoHookEvent& event, TFormatConverter& converter,
                                  bool& converted, int64_t pts, int frame_number, int pix_fmt,
                                  int width, int height, TAVPicture* picture) {
  converted = converter.PictureToRGB(picture, pix_fmt, width, height, true);
  if (!converted) {
    FFLogger().Log(this, llError, converter.LastErrMsg());
    event = nullptr;
    return;
  }
  if (!event) return;
  bool update = true;
  bool stop = false;
  try {
    event(this, converter.Bitmap(), frame_number, pts, update, stop);
  } catch (const std::exception& e) {
    FFLogger().Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
    update = false;
  } catch (...) {
    FFLogger().Log(this, llError, "Error occurs VideoHook event: unknown exception");
    update = false;
  }
  if (update) {
    bool ok = converter.BitmapToRGB();
    // A picture that already was a bitmap got the drawing directly; any other comes back
    // from the converter's own buffer.
    const TAVPicture* rgb = converter.RGBPicture();
    if (ok && rgb && rgb->data[0] == converter.OwnRGBPicture()->data[0]) {
      ok = converter.RGBToPicture(picture, pix_fmt, width, height);
      if (!ok) FFLogger().Log(this, llError, converter.LastErrMsg());
    }
    if (!ok) stop = true;
  } else if (FPostHooks.load() != 0) {
    // The handler may have drawn on the bitmap without handing it back.
    converted = false;
  }
  if (stop) event = nullptr;
}

void TCustomFFmpeg::pre_process_video_frame(TInputStream* ist, AVFrame* frame) {
  ist->frame_number++;
  const int64_t pts = ist->pts;
  if (!Fdo_deinterlace && !FOnInputFrameHook && !FOnInputVideoHook && !Fusing_vhook) return;

  const int pix_fmt = frame->format;
  const int width = frame->width;
  const int height = frame->height;
  TAVPicture copy;
  if (!LayOutOwnPicture(this, frame, FInputPictureBuf, FInputPictureBufSize,
                        "memory malloc error in pre_process_video_frame().", copy))
    return;
  const TAVPicture decoded = PictureOf(frame);
  TAVPicture own;
  TAVPicture* picture = &copy;
  if (Fdo_deinterlace) {
    if (DeinterlacePlanarPicture(copy, decoded, pix_fmt, width, height) < 0) {
      FFLogger().Log(this, llWarning, "Deinterlacing failed.");
      // The hooks then work on the decoded picture itself, in buffers of the frame's own.
      if (!MakeOwn(this, frame)) return;
      own = PictureOf(frame);
      picture = &own;
    }
  } else {
    CopyPicture(copy, decoded, pix_fmt, width, height);
  }

  if (FOnInputFrameHook)
    FOnInputFrameHook(this, picture, pix_fmt, ist->frame_number, width, height, pts);
  if (FOnInputVideoHook) {
    bool converted = false;
    CallVideoHook(FOnInputVideoHook, FInputVideoHook, converted, pts, ist->frame_number, pix_fmt,
                  width, height, picture);
  } else if (Fusing_vhook) {
    frame_hook_process(FFirstHook, picture, pix_fmt, width, height, pts);
  }
  if (picture == &copy) StoreIntoFrame(this, frame, copy);
}

void TCustomFFmpeg::output_video_hooks(TOutputStream*, AVFrame* frame, int64_t pts,
                                       int frame_number, bool& converted) {
  converted = false;
  if (!FOnOutputVideoHook && !FOnOutputFrameHook) return;
  const int pix_fmt = frame->format;
  const int width = frame->width;
  const int height = frame->height;
  TAVPicture copy;
  if (!LayOutOwnPicture(this, frame, FOutputPictureBuf, FOutputPictureBufSize,
                        "hook buf malloc error.", copy))
    return;
  CopyPicture(copy, PictureOf(frame), pix_fmt, width, height);
  if (FOnOutputVideoHook)
    CallVideoHook(FOnOutputVideoHook, FOutputVideoHook.Converter, converted, pts, frame_number,
                  pix_fmt, width, height, &copy);
  if (FOnOutputFrameHook)
    FOnOutputFrameHook(this, &copy, pix_fmt, frame_number, width, height, pts);
  StoreIntoFrame(this, frame, copy);
}

void TCustomFFmpeg::post_hooks(const AVFrame* frame, bool converted, int64_t pts,
                               int frame_number) {
  if (FPostHooks.load() == 0) return;
  enum { kNone, kBitmap, kPreview } kind = kNone;
  std::shared_ptr<TPreviewer> previewer;
  bool changed = false;
  {
    platform::TLock lock(HookLock());
    const TPostHooks hooks = FPostHooks;
    changed = FPostHooksChanged;
    FPostHooksChanged = false;
    if ((hooks & kBitmapBit) && FOnPreviewBitmap) {
      kind = kBitmap;
    } else if (hooks & kPreviewBit) {
      if (!FOutputVideoHook.Previewer) FOutputVideoHook.Previewer = CreatePreviewer();
      previewer = FOutputVideoHook.Previewer;
      if (previewer) kind = kPreview;
    }
    if (kind == kNone) return;
    TPostHookContext& ctx = FOutputVideoHook;
    ctx.preview_cur_time = av::av_gettime_relative();
    // The first picture always shows, however soon after the clock's start it comes.
    if (ctx.preview_last_time != 0 &&
        ctx.preview_cur_time - ctx.preview_last_time <= FPreviewInterval.load())
      return;
    ctx.preview_last_time = ctx.preview_cur_time;
  }

  // Outside HookLock: the event's relay and the previewer may wait for the main thread,
  // which may itself be waiting for the lock in SetPostHooks.
  TFormatConverter& converter = FOutputVideoHook.Converter;
  bool ready = converted && !changed;
  if (!ready) {
    const TAVPicture picture = PictureOf(frame);
    ready = converter.PictureToRGB(&picture, frame->format, frame->width, frame->height, true);
  }
  bool keep = false;
  if (!ready)
    FFLogger().Log(this, llError, converter.LastErrMsg());
  else if (kind == kBitmap) {
    FOnPreviewBitmap(this, converter.Bitmap(), frame_number, pts);
    keep = true;
  } else {
    keep = previewer->PaintFrame(*converter.Bitmap(), frame_number, pts);
  }
  if (keep) return;

  std::shared_ptr<TPreviewer> gone;
  {
    platform::TLock lock(HookLock());
    gone = UpdatePostHooks(FPostHooks & ~(kind == kBitmap ? kBitmapBit : kPreviewBit));
  }
  // `gone` and `previewer` go here, after the lock: the window closes on the main thread.
}

std::shared_ptr<TPreviewer> TCustomFFmpeg::UpdatePostHooks(TPostHooks Value) {
  std::shared_ptr<TPreviewer> gone;
  const TPostHooks old = FPostHooks;
  if (Value == old) return gone;
  if ((old & kPreviewBit) && !(Value & kPreviewBit)) gone = std::move(FOutputVideoHook.Previewer);
  FPostHooks = Value;
  return gone;
}

void TCustomFFmpeg::SetPostHooks(TPostHooks Value) {
  std::shared_ptr<TPreviewer> gone;
  {
    platform::TLock lock(HookLock());
    gone = UpdatePostHooks(Value);
    FPostHooksChanged = true;
  }
}

void TCustomFFmpeg::ReleaseHooks() {
  frame_hook_release(FFirstHook);
  for (char*& arg : FVhookArgs) CallIfBound(av::av_freep, &arg);
  FVhookArgs.clear();
  if (FInputPictureBuf) CallIfBound(av::av_freep, &FInputPictureBuf);
  if (FOutputPictureBuf) CallIfBound(av::av_freep, &FOutputPictureBuf);
  FInputPictureBufSize = 0;
  FOutputPictureBufSize = 0;
  std::shared_ptr<TPreviewer> gone;
  {
    platform::TLock lock(HookLock());
    gone = std::move(FOutputVideoHook.Previewer);
  }
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
