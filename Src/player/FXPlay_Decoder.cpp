// Decoders: one per open stream, each on its own thread, taking packets from its packet queue
// and handing frames to its frame queue. Decoding goes through FFmpeg's send/receive calls; a
// flush marker from a seek flushes the codec and starts a new serial.
#include <cmath>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFHandles.h"

// Sets up a decoder over its stream's packet queue. pkt_serial starts at -1, which matches no
// queue serial, so the first decode call skips receiving and fetches a packet first. start_pts
// starts unset, so next_pts after a flush carries no timestamp until start_pts is given. The
// packet allocated here is freed in decoder_destroy.
void decoder_init(TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue,
                  TCondition* empty_queue_cond) {
  d->avctx = avctx;
  d->queue = queue;
  d->empty_queue_cond = empty_queue_cond;
  d->start_pts = AV_NOPTS_VALUE;
  d->pkt_serial = -1;
  d->finished = 0;
  d->packet_pending = 0;
  d->pkt = av::av_packet_alloc();
}

// The packet queue is started before the thread runs fn. The thread first marks itself as an
// engine thread of the owner, so that on_engine_thread recognises it and an open asked for from it
// is refused.
void decoder_start(TDecoder* d, void (*fn)(TVideoState*), TVideoState* is) {
  packet_queue_start(d->queue);
  d->decoder_tid.Start([fn, is] {
    mark_engine_thread(is->Owner);
    fn(is);
  });
}

// The order matters. Aborting the packet queue and signalling the frame queue wakes a decoder
// thread blocked on either. Only after the join, when no thread takes packets any more, are the
// leftover packets flushed.
void decoder_abort(TDecoder* d, TFrameQueue* fq) {
  packet_queue_abort(d->queue);
  frame_queue_signal(fq);
  d->decoder_tid.Join();
  packet_queue_flush(d->queue);
}

// Each is freed only if set. Both FFmpeg free calls null the pointer they free, so a second call
// does nothing.
void decoder_destroy(TDecoder* d) {
  if (d->pkt) av::av_packet_free(&d->pkt);
  if (d->avctx) av::avcodec_free_context(&d->avctx);
}

// Receives what the codec has ready; 1 frame, 0 finished, AVERROR(EAGAIN) wants input.
static int receive(TCustomPlayerX* pl, TDecoder* d, AVFrame* frame) {
  int ret = av::avcodec_receive_frame(d->avctx, frame);
  if (ret >= 0) {
    if (d->avctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Fdecoder_reorder_pts picks the video timestamp: -1 takes the best-effort timestamp, 0 the
      // packet's decode time, and any other value keeps the pts the codec gave.
      const int reorder = pl->Fdecoder_reorder_pts;
      if (reorder == -1)
        frame->pts = frame->best_effort_timestamp;
      else if (reorder == 0)
        frame->pts = frame->pkt_dts;
    } else {
      // Audio pts are rescaled to one tick per sample. For example, at 48000 Hz a frame at pts
      // 48000 with 1024 samples sets next_pts to 49024, which the following frame takes if it has
      // no pts of its own.
      AVRational tb{1, frame->sample_rate};
      if (frame->pts != AV_NOPTS_VALUE)
        frame->pts = av::av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
      else if (d->next_pts != AV_NOPTS_VALUE)
        frame->pts = av::av_rescale_q(d->next_pts, d->next_pts_tb, tb);
      if (frame->pts != AV_NOPTS_VALUE) {
        d->next_pts = frame->pts + frame->nb_samples;
        d->next_pts_tb = tb;
      }
    }
    return 1;
  }
  // The codec has drained: finished records the serial that ended. Flushing the codec lets it take
  // input again after the end of the stream.
  if (ret == AVERROR_EOF) {
    d->finished = d->pkt_serial;
    av::avcodec_flush_buffers(d->avctx);
    return 0;
  }
  if (ret != AVERROR(EAGAIN)) {
    // A decoding error drops what the codec held; the next packet starts afresh.
    FFLogger().Log(pl, llInfo, "avcodec_receive_frame() failed");
  }
  // Errors also come back as EAGAIN, so the caller goes on to fetch another packet instead of
  // stopping.
  return AVERROR(EAGAIN);
}

// Returns 1 with a frame or subtitle, 0 when the current serial has drained, and -1 once the queue
// aborts. Frames are received only while the taken packet belongs to the queue's current serial.
// Subtitles never use receive, since each subtitle packet is decoded in one call.
int decoder_decode_frame(TCustomPlayerX* pl, TDecoder* d, AVFrame* frame, AVSubtitle* sub) {
  TVideoState* is = pl->FVideoStateCB.load();
  for (;;) {
    if (d->queue->abort_request) return -1;
    if (!sub && d->queue->serial == d->pkt_serial && d->pkt_serial >= 0) {
      int ret = receive(pl, d, frame);
      if (ret == 1) return 1;
      if (ret == 0) return 0;
    }

    bool flush = false;
    do {
      // With the queue empty, whoever waits on empty_queue_cond is woken so more packets can be
      // read.
      if (packet_queue_nb_packets(d->queue) == 0) {
        std::lock_guard<std::mutex> lock(d->empty_queue_cond->mutex);
        d->empty_queue_cond->cond.notify_all();
      }
      // A packet kept back is used again: one the codec refused with EAGAIN, or a subtitle drain
      // packet.
      if (d->packet_pending) {
        d->packet_pending = 0;
        flush = false;
      } else {
        int old_serial = d->pkt_serial;
        if (packet_queue_get(d->queue, d->pkt, true, &d->pkt_serial, &flush) < 0) return -1;
        // A new serial or a flush marker means a seek. The codec is flushed, finished is cleared,
        // next_pts goes back to start_pts, and seek_flushed tells after_picture that the decoder
        // has flushed.
        if (old_serial != d->pkt_serial || flush) {
          av::avcodec_flush_buffers(d->avctx);
          if (is) is->seek_flushed = 1;
          d->finished = 0;
          d->next_pts = d->start_pts;
          d->next_pts_tb = d->start_pts_tb;
        }
      }
    } while (flush || d->queue->serial != d->pkt_serial);

    if (sub) {
      int got = 0;
      int ret = av::avcodec_decode_subtitle2(d->avctx, sub, &got, d->pkt);
      if (ret < 0) {
        FFLogger().Log(pl, llInfo, "avcodec_decode_subtitle2() failed");
        av::av_packet_unref(d->pkt);
        continue;
      }
      if (got) {
        // A packet without data is the drain packet. It stays pending, so it is sent again to pull
        // out further subtitles.
        if (!d->pkt->data) d->packet_pending = 1;  // drain the rest at the end
        else av::av_packet_unref(d->pkt);
        return 1;
      }
      // A drain that yields nothing ends the serial; the call returns 0 once finished is non-zero.
      if (!d->pkt->data) d->finished = d->pkt_serial;
      av::av_packet_unref(d->pkt);
      if (d->finished) return 0;
      continue;
    }

    // A packet with no data and size 0 marks the end of the stream. It is sent as nullptr, which
    // puts the codec into draining.
    const bool draining = d->pkt->data == nullptr && d->pkt->size == 0;
    int ret = av::avcodec_send_packet(d->avctx, draining ? nullptr : d->pkt);
    if (ret == AVERROR(EAGAIN)) {
      // The codec is full: keep the packet and take frames first.
      d->packet_pending = 1;
    } else {
      // AVERROR_EOF is expected once the codec drains and is not logged. Any other error is logged
      // and the packet dropped.
      if (ret < 0 && ret != AVERROR_EOF)
        FFLogger().Log(pl, llInfo, d->avctx->codec_type == AVMEDIA_TYPE_VIDEO
                                       ? "avcodec_decode_video2() failed"
                                       : "avcodec_decode_audio4() failed");
      av::av_packet_unref(d->pkt);
    }
    // Positions and the end of the play time still count while the decoders drain.
    if (draining && is && !is->EndEventDone) pl->UpdatePosition();
  }
}

// ---- Video decoder thread -------------------------------------------------------------------

static void after_picture(TCustomPlayerX* pl, TVideoState* is) {
  // The first picture after a seek, once the decoder has flushed, sets seek_paused to 2.
  // FPictEvent wakes a caller waiting for a picture. FSeeking clears only when no further seek
  // request is pending.
  if (is->seek_done && is->seek_flushed) {
    is->seek_done = 0;
    is->seek_paused = 2;
  }
  pl->FPictEvent.SetEvent();
  if (pl->FSeeking && !is->seek_req) pl->FSeeking = false;
}

namespace {

// The deinterlaced copy of the pictures of one video thread, in a buffer that grows when a
// larger picture needs it.
class TDeinterlaceBuffer {
 public:
  TDeinterlaceBuffer() : copy_(av::av_frame_alloc()) {}
  ~TDeinterlaceBuffer() { av::av_free(buf_); }

  // The picture to queue: the deinterlaced copy of `frame`, or the frame itself when
  // deinterlacing is off or fails (which switches it off, with the reason in the log).
  AVFrame* Apply(TCustomPlayerX* pl, AVFrame* frame) {
    if (!pl->FDeinterlace || !copy_) return frame;
    // The even size that the picture queue keeps, in the frame's own format.
    const int w = frame->width & ~1, h = frame->height & ~1, fmt = frame->format;
    const int size = av::av_image_get_buffer_size(AVPixelFormat(fmt), w, h, 1);
    // The buffer only grows. If an allocation fails, size_ stays 0 and buf_ stays null, and Fail
    // switches deinterlacing off.
    if (size > size_) {
      av::av_freep(&buf_);
      size_ = 0;
      buf_ = static_cast<uint8_t*>(av::av_malloc(size_t(size)));
      if (!buf_) return Fail(pl, frame, "deinterlace buffer malloc error.");
      size_ = size;
    }
    TAVPicture dst, src;
    // A negative size means FFmpeg rejected the format or dimensions; that is treated as a failure
    // too.
    if (size < 0 ||
        av::av_image_fill_arrays(dst.data, dst.linesize, buf_, AVPixelFormat(fmt), w, h, 1) < 0)
      return Fail(pl, frame, "deinterlacing failed.");
    for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
      src.data[i] = frame->data[i];
      src.linesize[i] = frame->linesize[i];
    }
    if (DeinterlacePlanarPicture(dst, src, fmt, w, h) < 0) return Fail(pl, frame, "deinterlacing failed.");
    // The copy only points into the buffer; it owns none of it.
    copy_->width = w;
    copy_->height = h;
    copy_->format = fmt;
    copy_->sample_aspect_ratio = frame->sample_aspect_ratio;
    // Only the first four planes are pointed into the buffer; the rest are cleared.
    for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
      copy_->data[i] = i < 4 ? dst.data[i] : nullptr;
      copy_->linesize[i] = i < 4 ? dst.linesize[i] : 0;
    }
    return copy_.get();
  }

 private:
  // Turning FDeinterlace off means later frames are passed through without trying again.
  static AVFrame* Fail(TCustomPlayerX* pl, AVFrame* frame, const char* text) {
    FFLogger().Log(pl, llError, "%s", text);
    pl->FDeinterlace = false;
    return frame;
  }

  ff::FramePtr copy_;
  uint8_t* buf_ = nullptr;
  int size_ = 0;
};

}  // namespace

// Seconds per frame as the inverse of the rate: 25/1 gives 0.04. A zero numerator or denominator
// gives 0.
static double rational_duration(AVRational frame_rate) {
  return (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
}

void video_thread(TVideoState* is) {
  TCustomPlayerX* pl = is->Owner;
  ff::FramePtr frame(av::av_frame_alloc());
  if (!frame) return;
  AVRational tb = is->video_st->time_base;
  AVRational frame_rate = av::av_guess_frame_rate(is->ic, is->video_st, nullptr);
  // -2 and -1 match no real frame, so the first frame always builds the filter graph.
  int last_w = 0, last_h = 0, last_format = -2, last_serial = -1;
  std::string last_vfilters;
  int last_frame_format = pl->FFrameFormat;
  // Whether filters are used is read once, when the thread starts.
  const bool with_filters = !pl->FDisableVideoFilter;
  TDeinterlaceBuffer deinterlace;

  for (;;) {
    int ret = get_video_frame(pl, is, frame.get());
    if (ret < 0) {
      FFLogger().Log(pl, llError, "Error: get_video_frame() return %d", ret);
      break;
    }
    if (ret == 0) continue;
    pl->FSrcFormat = frame->format;

    if (with_filters) {
      // The graph is rebuilt when the frame's size or format changes, when the filter text or
      // output format changes, or, if asked, after a seek's new serial.
      if (!is->FilterGraph || last_w != frame->width || last_h != frame->height ||
          last_format != frame->format ||
          (pl->FResetFilterAfterSeeking && last_serial != is->viddec.pkt_serial) ||
          last_vfilters != pl->Fvfilters || last_frame_format != pl->FFrameFormat) {
        {
          // vfilter_lock keeps other threads off the graph while it is replaced.
          std::lock_guard<std::mutex> lock(is->vfilter_lock);
          if (is->FilterGraph) {
            FFLogger().Log(pl, llDebug,
                           "Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d",
                           last_w, last_h,
                           last_format >= 0 ? av::av_get_pix_fmt_name(AVPixelFormat(last_format)) : "none",
                           last_serial, frame->width, frame->height,
                           frame->format >= 0 ? av::av_get_pix_fmt_name(AVPixelFormat(frame->format)) : "none",
                           is->viddec.pkt_serial);
            av::avfilter_graph_free(&is->FilterGraph);
          }
          is->FilterGraph = av::avfilter_graph_alloc();
          if (!is->FilterGraph) break;
          ret = configure_video_filters(pl, is->FilterGraph, is,
                                        pl->Fvfilters.empty() ? nullptr : pl->Fvfilters.c_str(),
                                        frame.get());
          if (ret < 0) {
            // A graph that cannot be configured ends the playback through FF_QUIT_EVENT, and then
            // this thread.
            PushEngineEvent(pl, FF_QUIT_EVENT, is);
            std::string text;
            print_error("configure_video_filters() failed", ret, text);
            FFLogger().Log(pl, llError, "%s", text.c_str());
            break;
          }
        }
        last_w = frame->width;
        last_h = frame->height;
        last_format = frame->format;
        last_serial = is->viddec.pkt_serial;
        last_vfilters = pl->Fvfilters;
        last_frame_format = pl->FFrameFormat;
        // After a rebuild, the frame rate comes from the sink, since filters may change it.
        frame_rate = av::av_buffersink_get_frame_rate(is->out_video_filter);
      }
      {
        std::lock_guard<std::mutex> lock(is->vfilter_lock);
        ret = av::av_buffersrc_add_frame(is->in_video_filter, frame.get());
      }
      if (ret < 0) break;
      bool failed = false;
      // Takes every frame the graph has ready. EAGAIN ends the inner loop; EOF also marks the
      // serial finished.
      for (;;) {
        is->frame_last_returned_time = av::av_gettime_relative() / 1000000.0;
        {
          std::lock_guard<std::mutex> lock(is->vfilter_lock);
          ret = av::av_buffersink_get_frame_flags(is->out_video_filter, frame.get(), 0);
          if (ret >= 0) tb = av::av_buffersink_get_time_base(is->out_video_filter);
        }
        if (ret < 0) {
          if (ret == AVERROR_EOF) is->viddec.finished = is->viddec.pkt_serial;
          break;
        }
        is->frame_last_filter_delay = av::av_gettime_relative() / 1000000.0 - is->frame_last_returned_time;
        // A filter delay of more than a second either way is counted as 0.
        if (std::fabs(is->frame_last_filter_delay) > 1.0) is->frame_last_filter_delay = 0;
        const double duration = rational_duration(frame_rate);
        // The pts is converted to seconds; NAN means the frame has none.
        const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        ret = queue_picture(pl, is, deinterlace.Apply(pl, frame.get()), pts, duration, frame->pkt_pos,
                            is->viddec.pkt_serial);
        av::av_frame_unref(frame.get());
        if (ret < 0) {
          failed = true;
          break;
        }
        after_picture(pl, is);
      }
      if (failed) break;
    } else {
      const double duration = rational_duration(frame_rate);
      const double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
      ret = queue_picture(pl, is, deinterlace.Apply(pl, frame.get()), pts, duration, frame->pkt_pos,
                          is->viddec.pkt_serial);
      av::av_frame_unref(frame.get());
      if (ret < 0) break;
      after_picture(pl, is);
    }
  }
  // The graph is freed under the lock on every way out of the loop.
  std::lock_guard<std::mutex> lock(is->vfilter_lock);
  if (is->FilterGraph) av::avfilter_graph_free(&is->FilterGraph);
}

// ---- Subtitle decoder thread ----------------------------------------------------------------

void subtitle_thread(TVideoState* is) {
  TCustomPlayerX* pl = is->Owner;
  for (;;) {
    // A writable slot is waited for first; null means the queue stopped.
    TFFFrame* sp = frame_queue_peek_writable(&is->subpq);
    if (!sp) return;
    int got = decoder_decode_frame(pl, &is->subdec, nullptr, &sp->sub);
    if (got < 0) return;
    // Only graphics subtitles (format 0) are queued; any other decoded subtitle is freed.
    if (got && sp->sub.format == 0) {
      // Subtitle pts are in microseconds, so 2500000 becomes 2.5 s.
      sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? sp->sub.pts / 1000000.0 : 0;
      sp->serial = is->subdec.pkt_serial;
      for (unsigned i = 0; i < sp->sub.num_rects; i++) {
        AVSubtitleRect* r = sp->sub.rects[i];
        // Each rectangle's palette sits in data[1] as ARGB words.
        uint32_t* pal = reinterpret_cast<uint32_t*>(r->data[1]);
        for (int j = 0; pal && j < r->nb_colors; j++) {
          const int a = (pal[j] >> 24) & 0xff, R = (pal[j] >> 16) & 0xff;
          const int G = (pal[j] >> 8) & 0xff, B = pal[j] & 0xff;
          // Fixed-point sums shifted right by 10, with u and v offset by 128, and alpha kept in
          // the top byte. For black (R=G=B=0), y is 16896>>10 = 16, and u and v are 128.
          const int y = (263 * R + 517 * G + 101 * B + 16896) >> 10;
          const int u = ((-152 * R - 298 * G + 450 * B + 511) >> 10) + 128;
          const int v = ((450 * R - 377 * G - 74 * B + 511) >> 10) + 128;
          pal[j] = uint32_t(a) << 24 | uint32_t(y) << 16 | uint32_t(u) << 8 | uint32_t(v);
        }
      }
      frame_queue_push(&is->subpq);
    } else if (got) {
      av::avsubtitle_free(&sp->sub);
    }
  }
}
