// Picture output, decoder side: the video filter graph (even size, automatic rotation), the
// early drop of late pictures, and queueing a decoded picture into its slot's display buffer
// (vertical flip, hooks, conversion) on the video decoder thread; allocating display buffers
// on the play thread.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Src/player/FXPlayInternal.h"
#include "Src/player/SDLSim.h"

namespace {

// APTS of the hooks and display events: microseconds from the stream's start.
int64_t picture_apts(TVideoState* is, double pts) {
  int64_t start = 0;
  if (is->video_st && is->video_st->start_time != AV_NOPTS_VALUE)
    start = av::av_rescale_q(is->video_st->start_time, is->video_st->time_base, AVRational{1, AV_TIME_BASE});
  return std::llround(1000000.0 * pts) - start;
}

int insert_filter(AVFilterGraph* graph, AVFilterContext** last, const char* name, const char* arg) {
  AVFilterContext* filt = nullptr;
  const std::string inst = std::string("ffplay_") + name;
  int ret = av::avfilter_graph_create_filter(&filt, av::avfilter_get_by_name(name), inst.c_str(), arg,
                                             nullptr, graph);
  if (ret < 0) return ret;
  ret = av::avfilter_link(filt, 0, *last, 0);
  if (ret < 0) return ret;
  *last = filt;
  return 0;
}

// The stream's "rotate" tag. Demuxers of this FFmpeg generation no longer export the tag and
// give the display matrix instead; its clockwise angle, rounded to degrees, stands in for it.
std::string rotate_tag(AVStream* st) {
  if (const AVDictionaryEntry* e = av::av_dict_get(st->metadata, "rotate", nullptr, 0)) return e->value;
  const auto* matrix = reinterpret_cast<const int32_t*>(
      av::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return {};
  const double ccw = av::av_display_rotation_get(matrix);
  if (std::isnan(ccw)) return {};
  long theta = std::lround(-ccw) % 360;
  if (theta < 0) theta += 360;
  return std::to_string(theta);
}

int plane_count(const AVPixFmtDescriptor* desc) {
  if (desc->flags & AV_PIX_FMT_FLAG_PAL) return 1;  // plane 1 is the palette, not rows
  int planes = 0;
  for (int i = 0; i < desc->nb_components; i++) planes = std::max(planes, desc->comp[i].plane + 1);
  return planes;
}

// Reads the picture upside down: every plane starts at its last line with a negated line
// size. Plane heights come from the format's descriptor, so formats whose chroma planes are
// not halved (4:4:4, 4:2:2) are not read past their end.
void flip_vertically(TAVPicture& pic, int pixFmt, int height) {
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(AVPixelFormat(pixFmt));
  if (!desc) return;
  const int planes = plane_count(desc);
  for (int p = 0; p < planes && p < 4; p++) {
    if (!pic.data[p]) continue;
    const int h = (p == 1 || p == 2) ? -((-height) >> desc->log2_chroma_h) : height;
    pic.data[p] += static_cast<ptrdiff_t>(pic.linesize[p]) * (h - 1);
    pic.linesize[p] = -pic.linesize[p];
  }
}

void run_frame_hook(TCustomPlayerX* pl, TAVPicture* pic, int fmt, int w, int h, int64_t apts) {
  if (!pl->FFrameHook || pl->FDestroying || !pl->OnFrameHook) return;
  try {
    const THandlerFrame frame(pl);
    pl->OnFrameHook(pl, pic, fmt, w, h, apts);
  } catch (const std::exception& e) {
    FFLogger().Log(pl, llError, "%s", (std::string("Error occurs OnFrameHook: ") + e.what()).c_str());
  }
}

// The video hook reads the source as a bitmap and may write it back into the buffer. True when
// it did. A hook that leaves AUpdate False may still have drawn into the bitmap: then the
// bitmap is not shown either, and the display converts the untouched picture.
bool run_video_hook(TCustomPlayerX* pl, TFF_Overlay* bmp, TAVPicture* src, int srcFmt, int w, int h,
                    int64_t apts) {
  if (!pl->FVideoHook || pl->FDestroying || !pl->OnVideoHook) return false;
  TFormatConverter* conv = pl->FHookConverter.get();
  if (!conv->PictureToRGB(src, srcFmt, w, h, true)) {
    FFLogger().Log(pl, llError, "%s", conv->LastErrMsg().c_str());
    return false;
  }
  bool update = true;
  try {
    const THandlerFrame frame(pl);
    pl->OnVideoHook(pl, conv->Bitmap(), apts, update);
  } catch (const std::exception& e) {
    FFLogger().Log(pl, llError, "%s", (std::string("Error occurs OnVideoHook: ") + e.what()).c_str());
  }
  bool written = false;
  if (update) {
    if (conv->BitmapToRGB() && conv->RGBToPicture(&bmp->pict, bmp->PixFmt, w, h))
      written = true;
    else
      FFLogger().Log(pl, llError, "%s", conv->LastErrMsg().c_str());
  }
  if (written && pl->FConvertToBitmapWhileDecoding && pl->OnDisplayVideo) {
    *bmp->RGBConverter->Bitmap() = *conv->Bitmap();
    bmp->ready = 1;
  }
  return written;
}

// Converts the source into the buffer with the playback's cached scaler.
bool scale_into(TCustomPlayerX* pl, TVideoState* is, TFF_Overlay* bmp, const TAVPicture& src, int srcFmt,
                int w, int h) {
  is->img_convert_ctx = av::sws_getCachedContext(is->img_convert_ctx, w, h, AVPixelFormat(srcFmt), w, h,
                                                 AVPixelFormat(bmp->PixFmt), int(pl->Fsws_flags), nullptr,
                                                 nullptr, nullptr);
  if (!is->img_convert_ctx) {
    FFLogger().Log(pl, llError, "Cannot initialize the conversion context.");
    return false;
  }
  av::sws_scale(is->img_convert_ctx, src.data, src.linesize, 0, h, bmp->pict.data, bmp->pict.linesize);
  return true;
}

}  // namespace

int configure_video_filters(TCustomPlayerX* pl, AVFilterGraph* graph, TVideoState* is, const char* vfilters,
                            AVFrame* frame) {
  char sws_flags_str[128];
  std::snprintf(sws_flags_str, sizeof sws_flags_str, "flags=%" PRId64, pl->Fsws_flags);
  av::av_freep(&graph->scale_sws_opts);
  graph->scale_sws_opts = av::av_strdup(sws_flags_str);

  const AVRational tb = is->video_st->time_base;
  const AVRational fr = av::av_guess_frame_rate(is->ic, is->video_st, nullptr);
  AVRational sar = is->viddec.avctx ? is->viddec.avctx->sample_aspect_ratio : AVRational{0, 1};
  if (sar.den < 1) sar.den = 1;
  char args[256];
  int n = std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                        frame->width, frame->height, frame->format, tb.num, tb.den, sar.num, sar.den);
  if (fr.num && fr.den && n > 0 && n < int(sizeof args))
    std::snprintf(args + n, sizeof args - n, ":frame_rate=%d/%d", fr.num, fr.den);

  AVFilterContext* filt_src = nullptr;
  AVFilterContext* filt_out = nullptr;
  int ret = av::avfilter_graph_create_filter(&filt_src, av::avfilter_get_by_name("buffer"), "ffplay_buffer",
                                             args, nullptr, graph);
  if (ret < 0) return ret;
  ret = av::avfilter_graph_create_filter(&filt_out, av::avfilter_get_by_name("buffersink"),
                                         "ffplay_buffersink", nullptr, nullptr, graph);
  if (ret < 0) return ret;
  const AVPixelFormat out_fmt = AVPixelFormat(pl->OutputPixFmt());
  ret = av::av_opt_set_bin(filt_out, "pix_fmts", reinterpret_cast<const uint8_t*>(&out_fmt), sizeof out_fmt,
                           AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;

  AVFilterContext* last = filt_out;
  if ((ret = insert_filter(graph, &last, "crop", "floor(in_w/2)*2:floor(in_h/2)*2")) < 0) return ret;
  if (pl->Fautorotate) {
    const std::string rotate = rotate_tag(is->video_st);
    const char* value = rotate.c_str();
    if (value[0] && std::strcmp(value, "0") != 0) {
      if (std::strcmp(value, "90") == 0) {
        ret = insert_filter(graph, &last, "transpose", "clock");
      } else if (std::strcmp(value, "180") == 0) {
        ret = insert_filter(graph, &last, "hflip", nullptr);
        if (ret >= 0) ret = insert_filter(graph, &last, "vflip", nullptr);
      } else if (std::strcmp(value, "270") == 0) {
        ret = insert_filter(graph, &last, "transpose", "cclock");
      } else {
        char angle[64];
        std::snprintf(angle, sizeof angle, "%s*PI/180", value);
        ret = insert_filter(graph, &last, "rotate", angle);
      }
      if (ret < 0) return ret;
    }
  }
  if (vfilters) FFLogger().Log(pl, llInfo, "Parse filters: %s", vfilters);
  ret = player_configure_filtergraph(graph, vfilters, filt_src, last);
  if (ret < 0) return ret;
  is->in_video_filter = filt_src;
  is->out_video_filter = filt_out;
  return 0;
}

int get_video_frame(TCustomPlayerX* pl, TVideoState* is, AVFrame* frame) {
  const int got = decoder_decode_frame(pl, &is->viddec, frame, nullptr);
  if (got < 0) return -1;
  if (got == 0) return 0;
  double dpts = NAN;
  if (frame->pts != AV_NOPTS_VALUE) dpts = av_q2d(is->video_st->time_base) * frame->pts;
  frame->sample_aspect_ratio = av::av_guess_sample_aspect_ratio(is->ic, is->video_st, frame);
  const bool drop_allowed =
      pl->Fframedrop > 0 || (pl->Fframedrop < 0 && get_master_sync_type(is) != stVideo && !is->step);
  if (drop_allowed && frame->pts != AV_NOPTS_VALUE) {
    const double diff = dpts - get_master_clock(is);
    if (!std::isnan(diff) && std::fabs(diff) < 10.0 && diff - is->frame_last_filter_delay < 0 &&
        is->viddec.pkt_serial == is->vidclk.serial && packet_queue_nb_packets(&is->videoq) > 0) {
      is->frame_drops_early++;
      av::av_frame_unref(frame);
      return 0;
    }
  }
  return 1;
}

int queue_picture(TCustomPlayerX* pl, TVideoState* is, AVFrame* src_frame, double pts, double duration,
                  int64_t pos, int serial) {
  TFFFrame* vp = frame_queue_peek_writable(&is->pictq);
  if (!vp) return -1;
  vp->sar = src_frame->sample_aspect_ratio;
  const int w = src_frame->width & ~1;
  const int h = src_frame->height & ~1;
  const int out_fmt = pl->OutputPixFmt();

  if (!vp->bmp || !vp->allocated || vp->width != w || vp->height != h || vp->bmp->PixFmt != out_fmt) {
    {
      std::lock_guard<std::mutex> lock(is->pictq.mutex);
      vp->allocated = 0;
      vp->width = w;
      vp->height = h;
    }
    PushEngineEvent(pl, FF_ALLOC_EVENT, is);
    std::unique_lock<std::mutex> lock(is->pictq.mutex);
    // The allocation signals this condition; so does the video decoder's abort (through
    // frame_queue_signal), after it has set the abort flag.
    while (!vp->allocated && !is->videoq.abort_request) is->pictq.cond.wait(lock);
    if (is->videoq.abort_request) return -1;
  }

  if (TFF_Overlay* bmp = vp->bmp) {
    FF_LockYUVOverlay(bmp);
    bmp->ready = 0;
    TAVPicture src;
    for (int i = 0; i < 8; i++) {
      src.data[i] = src_frame->data[i];
      src.linesize[i] = src_frame->linesize[i];
    }
    if (pl->FVerticalFlip) flip_vertically(src, src_frame->format, h);
    const int64_t apts = picture_apts(is, pts);
    bool ok = true;
    bool written = false;
    if (!pl->FDisableVideoFilter && src_frame->format == bmp->PixFmt) {
      av::av_image_copy(bmp->pict.data, bmp->pict.linesize, const_cast<const uint8_t**>(src.data), src.linesize,
                        AVPixelFormat(bmp->PixFmt), w, h);
      run_frame_hook(pl, &bmp->pict, bmp->PixFmt, w, h, apts);
      written = run_video_hook(pl, bmp, &src, src_frame->format, w, h, apts);
    } else {
      run_frame_hook(pl, &src, src_frame->format, w, h, apts);
      written = run_video_hook(pl, bmp, &src, src_frame->format, w, h, apts);
      if (!written) ok = scale_into(pl, is, bmp, src, src_frame->format, w, h);
    }
    if (ok && !bmp->ready && pl->FConvertToBitmapWhileDecoding && pl->OnDisplayVideo) {
      if (bmp->RGBConverter->PictureToRGB(&bmp->pict, bmp->PixFmt, w, h, true))
        bmp->ready = 1;
      else
        FFLogger().Log(pl, llError, "%s", bmp->RGBConverter->LastErrMsg().c_str());
    }
    FF_UnlockYUVOverlay(bmp);
    if (!ok) return -1;
  }
  {
    // A snapshot on the main thread may be reading this slot (the one last shown, released
    // by a seek).
    std::lock_guard<std::mutex> lock(is->pictq.mutex);
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
  }
  frame_queue_push(&is->pictq);
  is->pictq_total_size++;
  return 0;
}

void alloc_picture(TCustomPlayerX* pl, TVideoState* is) {
  TFFFrame* vp = &is->pictq.queue[is->pictq.windex];
  free_picture_overlay(vp);
  pl->FFrameWidth = vp->width;
  pl->FFrameHeight = vp->height;
  vp->bmp = FF_CreateYUVOverlay(vp->width, vp->height, pl->OutputPixFmt());
  if (vp->bmp)
    vp->bmp->RGBConverter->set_sws_flags(int(pl->Fsws_flags));
  else
    FFLogger().Log(pl, llError, "Cannot allocate a %dx%d picture buffer.", vp->width, vp->height);
  std::lock_guard<std::mutex> lock(is->pictq.mutex);
  vp->allocated = 1;
  is->pictq.cond.notify_all();
}
