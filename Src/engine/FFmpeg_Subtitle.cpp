// Subtitles: decoding (with -fix_sub_duration), encoding into the output streams of the
// active segment, the subtitle encoders' set-up, and the canvas that turns bitmap subtitles
// into pictures for a filter graph (sub2video).
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace {

constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};
constexpr AVRational kMillis{1, 1000};
// What one encoded subtitle may take; the encoders refuse to write past it.
constexpr int kSubtitleOutSize = 1024 * 1024;

bool IsSubtitleEncoder(const TOutputStream* ost) {
  return ost->encoding_needed && ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE;
}

}  // namespace

int TCustomFFmpeg::transcode_subtitles(TInputStream* ist, AVPacket* pkt, int& got_output) {
  AVSubtitle subtitle{};
  // An encoder's fatal error leaves through here as an exception.
  const ff::SubtitleGuard guard(subtitle);
  int got = 0;
  int ret = av::avcodec_decode_subtitle2(ist->dec_ctx, &subtitle, &got, pkt);
  if (got || ret < 0 || pkt->size) count_decode_result(ist, ret < 0);
  got_output = got;
  if (ret < 0 || !got) {
    if (!pkt->size) sub2video_flush(ist);
    return ret;
  }

  if (ist->fix_sub_duration) {
    // Each subtitle waits for its successor, which may cut it short or drop it.
    int end = 1;
    if (ist->prev_sub.got_output) {
      const int64_t gap = av::av_rescale(SatSub(subtitle.pts, ist->prev_sub.subtitle.pts), 1, 1000);
      end = static_cast<int>(std::clamp<int64_t>(gap, INT32_MIN, INT32_MAX));
      if (end < static_cast<int64_t>(ist->prev_sub.subtitle.end_display_time)) {
        av::av_log(ist->dec_ctx, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
                   ist->prev_sub.subtitle.end_display_time, end, end <= 0 ? ", dropping it" : "");
        ist->prev_sub.subtitle.end_display_time = static_cast<uint32_t>(std::max(end, 0));
      }
    }
    std::swap(got, ist->prev_sub.got_output);
    std::swap(ret, ist->prev_sub.ret);
    std::swap(subtitle, ist->prev_sub.subtitle);
    if (end <= 0) return ret;
  }
  if (!got) return ret;

  sub2video_update(ist, &subtitle);
  if (subtitle.num_rects) {
    ist->frames_decoded++;
    for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
      TOutputStream* ost = Foutput_streams[i].get();
      if (!check_output_constraints(ist, ost) || !IsSubtitleEncoder(ost)) continue;
      do_subtitle_out(Foutput_files[ost->file_index]->ctx, ost, ist, &subtitle);
    }
  }
  return ret;
}

void TCustomFFmpeg::do_subtitle_out(AVFormatContext* s, TOutputStream* ost, TInputStream*,
                                    const AVSubtitle* source) {
  if (source->pts == AV_NOPTS_VALUE) {
    if (Fexit_on_error) FatalError("Subtitle packets must have a pts");
    FFLogger().Log(this, llError, "Subtitle packets must have a pts");
    return;
  }
  if (!Fsubtitle_out && !(Fsubtitle_out = static_cast<uint8_t*>(av::av_malloc(kSubtitleOutSize))))
    FatalError("Failed to allocate subtitle_out");

  // The display times are made relative below; a copy keeps the decoded subtitle intact for
  // the next output stream (the rectangles are shared, the encoders only read them).
  AVSubtitle sub = *source;
  AVCodecContext* enc = ost->enc_ctx;
  const TOutputFile* of = Foutput_files[ost->file_index].get();
  // DVB needs a second, empty subtitle to clear the screen when the first one ends.
  const int nb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  int64_t pts = sub.pts;
  if (of->start_time != AV_NOPTS_VALUE) pts = SatSub(pts, of->start_time);

  for (int i = 0; i < nb; ++i) {
    ost->sync_opts = av::av_rescale_q(pts, kTimeBaseQ, enc->time_base);
    if (!check_recording_time(ost)) return;
    sub.pts = SatAdd(pts, av::av_rescale_q(sub.start_display_time, kMillis, kTimeBaseQ));
    sub.end_display_time -= std::min(sub.end_display_time, sub.start_display_time);
    sub.start_display_time = 0;
    if (i == 1) sub.num_rects = 0;
    ost->frames_encoded++;
    const int size = av::avcodec_encode_subtitle(enc, Fsubtitle_out, kSubtitleOutSize, &sub);
    if (i == 1) sub.num_rects = source->num_rects;
    if (size < 0) FatalError("Subtitle encoding failed");

    AVPacket* pkt = av::av_packet_alloc();
    if (!pkt || av::av_new_packet(pkt, size) < 0) {
      av::av_packet_free(&pkt);
      FatalError("Failed to allocate subtitle_out");
    }
    if (size) std::memcpy(pkt->data, Fsubtitle_out, size);
    const AVRational tb = ost->st->time_base;
    pkt->pts = av::av_rescale_q(sub.pts, kTimeBaseQ, tb);
    pkt->duration = av::av_rescale_q(sub.end_display_time, kMillis, tb);
    // The clearing packet goes out when the first one's display ends.
    if (i == 1) pkt->pts = SatAdd(pkt->pts, av::av_rescale_q(sub.end_display_time, kMillis, tb));
    pkt->dts = pkt->pts;
    write_frame(s, pkt, ost);
    av::av_packet_free(&pkt);
  }
}

void TCustomFFmpeg::PrepareSubtitleDecoder(TInputStream* ist, const AVCodec* codec) {
  if (codec->id != AV_CODEC_ID_DVB_SUBTITLE || !(ist->decoding_needed & 1)) return;
  // Left alone, the DVB decoder ends every subtitle at its page time-out (often 30 s), and a
  // re-encoded one would show that long; this way each ends where the next display set
  // begins. The user's own -compute_edt wins.
  av::av_dict_set(&ist->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
  if (ist->decoding_needed & 2)
    FFLogger().Log(this, llWarning,
                   "Warning using DVB subtitles for filtering and output at the same time is not "
                   "fully supported, also see -compute_edt [0|1]");
}

int TCustomFFmpeg::OpenSubtitleSources(std::string& error) {
  // The encoder takes the decoder's subtitle header (styles, play size), which only an opened
  // decoder has: these decoders are opened ahead of the encoders.
  for (auto& o : Foutput_streams) {
    TOutputStream* ost = o.get();
    if (!IsSubtitleEncoder(ost) || ost->source_index < 0 || ost->join_twin) continue;
    const int ret = init_input_stream(ost->source_index, error);
    if (ret < 0) return ret;
  }
  return 0;
}

int TCustomFFmpeg::SetUpSubtitleEncoder(TOutputStream* ost, TInputStream* ist) {
  AVCodecContext* enc = ost->enc_ctx;
  // Microseconds, the decoder's own unit: an MP4 text track laid out in milliseconds moves a
  // cue that starts while the previous one shows to the end of that one.
  enc->time_base = kTimeBaseQ;
  if (ist && ist->dec_ctx && !enc->width) {
    enc->width = ist->dec_ctx->width;
    enc->height = ist->dec_ctx->height;
  }
  if (!ist || !ist->dec_ctx || !ist->dec_ctx->subtitle_header) return 0;
  // The text encoders parse the header as a C string: it gets a terminating zero.
  const int size = ist->dec_ctx->subtitle_header_size;
  av::av_freep(&enc->subtitle_header);
  enc->subtitle_header = static_cast<uint8_t*>(av::av_mallocz(static_cast<size_t>(size) + 1));
  if (!enc->subtitle_header) return AVERROR(ENOMEM);
  std::memcpy(enc->subtitle_header, ist->dec_ctx->subtitle_header, size);
  enc->subtitle_header_size = size;
  return 0;
}

// ---- bitmap subtitles as pictures -------------------------------------------------------

int TCustomFFmpeg::sub2video_get_blank_frame(TInputStream* ist) {
  AVFrame* frame = ist->sub2video.frame;
  av::av_frame_unref(frame);
  frame->width = ist->sub2video.w;
  frame->height = ist->sub2video.h;
  frame->format = AV_PIX_FMT_BGRA;
  const int ret = av::av_frame_get_buffer(frame, 32);
  if (ret < 0) return ret;
  // Zero is transparent black: the canvas shows nothing until a rectangle is painted.
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);
  return 0;
}

void TCustomFFmpeg::sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h,
                                        const AVSubtitleRect* r) {
  if (r->type != SUBTITLE_BITMAP) {
    FFLogger().Log(this, llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  // Widened so that a hostile rectangle cannot overflow the test itself.
  if (r->x < 0 || int64_t(r->x) + r->w > w || r->y < 0 || int64_t(r->y) + r->h > h) {
    FFLogger().Log(this, llWarning, "sub2video: rectangle overflowing");
    return;
  }
  if (r->w <= 0 || r->h <= 0 || !r->data[0] || !r->data[1]) return;
  dst += static_cast<ptrdiff_t>(r->y) * dst_linesize + static_cast<ptrdiff_t>(r->x) * 4;
  const uint8_t* src = r->data[0];
  const uint32_t* pal = reinterpret_cast<const uint32_t*>(r->data[1]);
  for (int y = 0; y < r->h; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(dst);
    for (int x = 0; x < r->w; ++x) row[x] = pal[src[x]];
    dst += dst_linesize;
    src += r->linesize[0];
  }
}

void TCustomFFmpeg::sub2video_push_ref(TInputStream* ist, int64_t pts) {
  AVFrame* frame = ist->sub2video.frame;
  if (!frame || !frame->data[0]) throw std::logic_error("Assertion failure");
  ist->sub2video.last_pts = frame->pts = pts;
  // A canvas a graph refuses is not fatal: the next heartbeat or subtitle sends another.
  for (TInputFilter* f : ist->filters)
    if (av::av_buffersrc_add_frame_flags(f->filter, frame,
                                         AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH) < 0)
      continue;
}

void TCustomFFmpeg::sub2video_update(TInputStream* ist, const AVSubtitle* sub) {
  AVFrame* frame = ist->sub2video.frame;
  if (!frame) return;
  int64_t pts, end_pts;
  unsigned num_rects = 0;
  if (sub) {
    const AVRational tb = ist->st->time_base;
    pts = av::av_rescale_q(SatAdd(sub->pts, int64_t(sub->start_display_time) * 1000), kTimeBaseQ, tb);
    end_pts = av::av_rescale_q(SatAdd(sub->pts, int64_t(sub->end_display_time) * 1000), kTimeBaseQ, tb);
    num_rects = sub->num_rects;
  } else {
    pts = ist->sub2video.end_pts;
    end_pts = INT64_MAX;
  }
  if (sub2video_get_blank_frame(ist) < 0) {
    av::av_log(ist->dec_ctx, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  for (unsigned i = 0; i < num_rects; ++i)
    sub2video_copy_rect(frame->data[0], frame->linesize[0], ist->sub2video.w, ist->sub2video.h,
                        sub->rects[i]);
  sub2video_push_ref(ist, pts);
  ist->sub2video.end_pts = end_pts;
}

void TCustomFFmpeg::sub2video_heartbeat(TInputStream* ist, int64_t pts) {
  // A packet without a time says nothing about where the canvas should be.
  if (pts == AV_NOPTS_VALUE) return;
  const TInputFile* infile = Finput_files[ist->file_index].get();
  for (int i = 0; i < infile->nb_streams; ++i) {
    TInputStream* ist2 = Finput_streams[infile->ist_index + i].get();
    if (!ist2->sub2video.frame) continue;
    // The canvas is sent again just before the packet's time, so that overlays waiting for
    // a subtitle picture do not hold the video back.
    const int64_t pts2 = SatSub(av::av_rescale_q(pts, ist->st->time_base, ist2->st->time_base), 1);
    if (pts2 <= ist2->sub2video.last_pts) continue;
    if (pts2 >= ist2->sub2video.end_pts || !ist2->sub2video.frame->data[0])
      sub2video_update(ist2, nullptr);
    unsigned nb_reqs = 0;
    for (TInputFilter* f : ist2->filters) nb_reqs += av::av_buffersrc_get_nb_failed_requests(f->filter);
    if (nb_reqs) sub2video_push_ref(ist2, pts2);
  }
}

void TCustomFFmpeg::sub2video_flush(TInputStream* ist) {
  if (!ist->sub2video.frame) return;
  if (ist->sub2video.end_pts < INT64_MAX) sub2video_update(ist, nullptr);
  for (TInputFilter* f : ist->filters)
    if (av::av_buffersrc_add_frame_flags(f->filter, nullptr, 0) < 0) continue;  // ended already
}
