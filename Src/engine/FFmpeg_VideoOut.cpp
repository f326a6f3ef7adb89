// Video output: how many pictures each filtered frame becomes under the chosen sync method
// (drops and duplicates), forced key frames, encoding through send/receive, and the -vstats
// lines.
#include <cinttypes>
#include <cmath>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/engine/FFmpeg_VideoSync.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace videosync {

// The "avi" name is tested before the muxer flags, so that muxer gets vfr whatever flags it sets.
// The single-stream vscfr switch applies only inside the automatic branch, while the -copyts
// switch also catches an explicit cfr.
int ChooseMethod(int option, const AVOutputFormat* muxer, bool has_input, int input_streams,
                 int64_t input_ts_offset, bool copy_ts) {
  int method = option;
  if (method == kAuto) {
    if (muxer && muxer->name && std::string(muxer->name) == "avi")
      method = kVfr;
    else if (muxer && (muxer->flags & AVFMT_VARIABLE_FPS))
      method = (muxer->flags & AVFMT_NOTIMESTAMPS) ? kPassthrough : kVfr;
    else
      method = kCfr;
    if (method == kCfr && has_input && input_streams == 1 && input_ts_offset == 0) method = kVscfr;
  }
  if (method == kCfr && copy_ts) method = kVscfr;
  return method;
}

namespace {

// std::nearbyint in the default rounding mode sends halves to the even neighbour, so Round(2.5) is
// 2 and Round(3.5) is 4.
int64_t Round(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

// delta0 is how far the frame's start lies past the next tick, and delta is how far its end does.
// For example, sync_opts 10, sync_ipts 12.0 and duration 1 give delta0 2 and delta 3. Under cfr
// that is nb = Round(3) = 3 and nb0 = Round(1.4) = 1: one copy of the previous frame, then this
// frame twice.
TDecision Decide(const TDecisionIn& in) {
  TDecision d;
  d.sync_opts = in.sync_opts;
  double sync_ipts = in.sync_ipts;
  double duration = in.duration;
  double delta0 = sync_ipts - static_cast<double>(in.sync_opts);
  double delta = delta0 + duration;
  int64_t nb0 = 0;
  int64_t nb = 1;

  // A frame that starts a little before the next tick is clipped to it.
  if (delta0 < 0 && delta > 0 && in.method != kPassthrough && in.method != kDrop) {
    // Since delta > 0 means duration > -delta0, the clip removes the whole overlap.
    const double cor = std::min(-delta0, duration);
    if (delta0 < -0.6)
      d.log.push_back({llWarning, Format("Past duration %f too large", -delta0)});
    else
      d.log.push_back({llDebug, Format("Cliping frame in rate conversion by %f", -delta0)});
    // Moving the start forward and shrinking the duration by the same amount keeps the frame's
    // end, so delta is unchanged. For example, sync_opts 5, sync_ipts 4.7 and duration 1 become
    // sync_ipts 5, duration 0.7 and delta0 0, while delta stays 0.7.
    sync_ipts += cor;
    duration -= cor;
    delta0 += cor;
  }

  int method = in.method;
  if (method == kVscfr) {
    // delta - duration equals delta0 here. For example, a first frame at tick 3 with sync_opts 0
    // skips three leading copies: sync_opts jumps to 3 and delta becomes the duration, so nb ends
    // at 1.
    if (in.frame_number == 0 && delta - duration >= 0.5) {
      d.log.push_back({llDebug, Format("Not duplicating %d initial frames", int(Round(delta - duration)))});
      delta = duration;
      delta0 = 0;
      d.sync_opts = Round(sync_ipts);
    }
    method = kCfr;
  }
  switch (method) {
    case kCfr:
      // The drop threshold is used only after the first picture and only when it is set.
      if (in.frame_drop_threshold != 0 && delta < in.frame_drop_threshold && in.frame_number != 0) {
        nb = 0;
      } else if (delta < -1.1) {
        nb = 0;
      } else if (delta > 1.1) {
        // With delta 2.5, nb is 2 because the half rounds to even. nb0 counts previous-frame
        // copies that fill the gap before this frame's start.
        nb = Round(delta);
        if (delta0 > 1.1) nb0 = Round(delta0 - 0.6);
      }
      break;
    case kVfr:
      // A frame ending 0.6 tick or more before the next tick is dropped. One ending more than 0.6
      // tick past it restarts the tick count at its own rounded time. Otherwise it keeps the
      // current tick.
      if (delta <= -0.6)
        nb = 0;
      else if (delta > 0.6)
        d.sync_opts = Round(sync_ipts);
      break;
    case kPassthrough:
    case kDrop:
      // These methods always emit the frame once, at its own rounded time.
      d.sync_opts = Round(sync_ipts);
      break;
    default:
      throw FFmpegException("Never occur");
  }

  // This caps the pictures at what -frames still allows. When frame_number is already past
  // max_frames the difference is negative, so the next line clamps it to 0.
  nb = std::min(nb, in.max_frames - in.frame_number);
  if (nb < 0) nb = 0;
  nb0 = std::min(nb0, nb);

  // A previous frame that gave no picture and is not reused as a copy now is counted as dropped.
  if (nb0 == 0 && in.last_droped) d.previous_dropped = true;
  // k counts the pictures that are not duplicates: the previous frame's first showing (when it was
  // dropped last time and is copied now) and this frame's first showing. Only pictures beyond k
  // count as dups.
  const int64_t k = (nb0 > 0 && in.last_droped ? 1 : 0) + (nb > nb0 ? 1 : 0);
  if (nb > k) {
    if (static_cast<double>(nb) > in.dts_error_threshold * 30) {
      d.log.push_back({llError, Format("%d frame duplication too large, skipping", int(nb - 1))});
      d.too_large = true;
    } else {
      d.dup_added = static_cast<int>(nb - k);
      d.log.push_back({llVerbose, Format("*** %d dup!", int(nb - 1))});
    }
  }
  // This is true when none of the pictures are this frame's own, including when nb is 0.
  d.last_droped = nb == nb0;
  d.nb = nb;
  d.nb0 = nb0;
  d.sync_ipts = sync_ipts;
  return d;
}

}  // namespace videosync

namespace {

constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

// The forced key frame decision for the picture about to be encoded (pts in encoder ticks).
bool ForceKeyFrame(TCustomFFmpeg& job, TOutputStream* ost, int64_t pts, double t) {
  // Each call takes at most one list entry, so entries are consumed in list order, one per
  // picture.
  if (ost->forced_kf_index < static_cast<int>(ost->forced_kf_pts.size()) &&
      pts >= ost->forced_kf_pts[ost->forced_kf_index]) {
    ost->forced_kf_index++;
    return true;
  }
  // A picture forced by the list returns early, so the expression's n does not advance for it.
  if (!ost->forced_keyframes_pexpr) return false;
  double* v = ost->forced_keyframes_expr_const_values;  // n, n_forced, prev_forced_n, prev_forced_t, t
  v[4] = t;
  const double res = av::av_expr_eval(ost->forced_keyframes_pexpr, v, nullptr);
  FFLogger().Log(&job, llDebug,
                 "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f",
                 v[0], v[1], v[2], v[4], v[3], res);
  const bool forced = res != 0;
  if (forced) {
    v[2] = v[0];
    v[3] = v[4];
    v[1] += 1;
  }
  // n counts every picture the expression judged, forced or not.
  v[0] += 1;
  return forced;
}

}  // namespace

// The method works out the frame's duration in ticks and the sync method, asks Decide for the
// picture count, and updates the counters. It then encodes nb pictures at consecutive ticks and
// keeps the frame for later copies.
void TCustomFFmpeg::do_video_out(AVFormatContext* s, TOutputStream* ost, AVFrame* next_picture,
                                 double sync_ipts) {
  AVCodecContext* enc = ost->enc_ctx;
  TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;

  // The frame's duration in ticks: the graph's frame rate, bounded by -r, or the source
  // packet's own duration when no filter text may have changed the timing.
  const double tb = av_q2d(enc->time_base);
  double duration = 0;
  if (ost->filter && ost->filter->filter) {
    const AVRational fr = av::av_buffersink_get_frame_rate(ost->filter->filter);
    // For example, a 25 fps graph with a 1/25 time base gives 1 tick, and with 1/50 it gives 2.
    if (fr.num > 0 && fr.den > 0) duration = 1 / (av_q2d(fr) * tb);
  }
  if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost->frame_rate.num > 0 &&
      ost->frame_rate.den > 0) {
    const double r = 1 / (av_q2d(ost->frame_rate) * tb);
    duration = duration == 0 ? r : std::min(duration, r);
  }
  if (!ost->filters && !ost->filters_script && ist) {
    // pkt_duration is rescaled from the input stream's time base into ticks and, when positive,
    // replaces the rate-based value.
    const double d = std::nearbyint(static_cast<double>(next_picture->pkt_duration) *
                                    av_q2d(ist->st->time_base) / tb);
    if (d > 0) duration = d;
  }

  const TInputFile* ifile = ist ? Finput_files[ist->file_index].get() : nullptr;
  const int method = videosync::ChooseMethod(
      Fvideo_sync_method, s->oformat, ist != nullptr, ifile && ifile->ctx ? int(ifile->ctx->nb_streams) : 0,
      ifile ? ifile->input_ts_offset : 0, Fcopy_ts != 0);

  if (method == videosync::kPassthrough && ost->sync_ist) {
    const TOutputFile* of = Foutput_files[ost->file_index].get();
    const int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    // The input stream's pts minus the output start, taken from microseconds to ticks. For
    // example, 2,000,000 with start 0 and a 1/25 time base gives 50.
    next_picture->pts = static_cast<int64_t>(
        std::nearbyint(static_cast<double>(SatSub(ost->sync_ist->pts, start)) / AV_TIME_BASE / tb));
    sync_ipts = static_cast<double>(next_picture->pts);
  }

  videosync::TDecisionIn in;
  in.method = method;
  in.sync_ipts = sync_ipts;
  in.duration = duration;
  in.sync_opts = ost->sync_opts;
  in.frame_number = ost->frame_number;
  in.max_frames = ost->max_frames;
  in.frame_drop_threshold = Fframe_drop_threshold;
  in.dts_error_threshold = Fdts_error_threshold;
  in.last_droped = ost->last_droped != 0;
  const videosync::TDecision d = videosync::Decide(in);
  // sync_opts is stored before the too_large return, so the method's adjustment holds even for a
  // skipped frame.
  ost->sync_opts = d.sync_opts;
  for (const auto& line : d.log) FFLogger().Log(this, line.level, line.text);

  if (d.previous_dropped) {
    Fnb_frames_drop++;
    FShowDupOrDrop = true;
    FFLogger().Log(this, llVerbose, "*** dropping frame %d from stream %d at ts %" PRId64,
                   ost->frame_number, ost->st->index,
                   ost->last_frame ? ost->last_frame->pts : AV_NOPTS_VALUE);
  }
  // This return leaves last_droped and last_frame as they were, so the next frame still sees the
  // earlier picture.
  if (d.too_large) {
    Fnb_frames_drop++;
    return;
  }
  if (d.dup_added) {
    Fnb_frames_dup += d.dup_added;
    FShowDupOrDrop = true;
  }
  ost->last_droped = d.last_droped;

  for (int64_t i = 0; i < d.nb; ++i) {
    // Once FBroken is set, at most eleven pictures of this frame are encoded.
    if (FBroken && i > 10) {
      FFLogger().Log(this, llInfo, "break in do_video_out()");
      break;
    }
    // The first nb0 pictures reuse the previous frame, but only while it still holds data.
    AVFrame* in_picture = (i < d.nb0 && ost->last_frame && ost->last_frame->buf[0]) ? ost->last_frame
                                                                                     : next_picture;
    in_picture->pts = ost->sync_opts;
    // Returning here skips storing this frame as last_frame.
    if (!check_recording_time(ost)) return;

    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) &&
        ost->top_field_first >= 0)
      in_picture->top_field_first = ost->top_field_first != 0;
    // MJPEG uses TT/BB and other codecs TB/BT for the same top_field_first value.
    if (in_picture->interlaced_frame)
      ost->st->codecpar->field_order =
          enc->codec->id == AV_CODEC_ID_MJPEG
              ? (in_picture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB)
              : (in_picture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT);
    else
      ost->st->codecpar->field_order = AV_FIELD_PROGRESSIVE;
    in_picture->quality = enc->global_quality;
    in_picture->pict_type = AV_PICTURE_TYPE_NONE;

    // t is in seconds and is NAN without a pts.
    const double t = in_picture->pts == AV_NOPTS_VALUE ? NAN : static_cast<double>(in_picture->pts) * tb;
    if (ForceKeyFrame(*this, ost, in_picture->pts, t)) {
      in_picture->pict_type = AV_PICTURE_TYPE_I;
      FFLogger().Log(this, llDebug, "Forced keyframe at time %f", t);
    }

    if (Fdebug_ts)
      FFLogger().Log(this, llInfo, "encoder <- type:video frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                     TsText(in_picture->pts).c_str(), TsTimeText(in_picture->pts, enc->time_base).c_str(),
                     enc->time_base.num, enc->time_base.den);
    // The hooks see every encoded picture, copies included, numbered from 1.
    const int64_t hook_pts = av::av_rescale_q(in_picture->pts, enc->time_base, kTimeBaseQ);
    bool converted = false;
    output_video_hooks(ost, in_picture, hook_pts, ost->frame_number + 1, converted);
    if (FPostHooks.load()) post_hooks(in_picture, converted, hook_pts, ost->frame_number + 1);
    ost->frames_encoded++;
    EncodeAndWrite(s, ost, in_picture, false);
    // Each picture takes the next tick.
    ost->sync_opts++;
    ost->frame_number++;
  }

  // The frame is kept for the copies a later frame may ask for.
  if (!ost->last_frame) ost->last_frame = av::av_frame_alloc();
  if (!ost->last_frame) FatalError("av_frame_alloc() failed");
  // The old reference is released before the new one is taken.
  av::av_frame_unref(ost->last_frame);
  if (av::av_frame_ref(ost->last_frame, next_picture) < 0) FatalError("av_frame_ref() failed");
}

void TCustomFFmpeg::NoteCodedPicture(TOutputStream* ost, const AVPacket* pkt) {
  TCodedPicture& p = FCodedPictures[ost];
  size_t size = 0;
  const uint8_t* sd = av::av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
  // At least 5 bytes are needed for quality and type. An entry that fails this stays in the map
  // with valid false.
  p.valid = sd && size >= 5;
  if (!p.valid) return;
  // Little-endian: quality (32 bits), picture type, error count, 2 reserved, then 64-bit errors.
  auto le = [sd](size_t at, int bytes) {
    uint64_t v = 0;
    // Reading from the highest byte down builds a little-endian value. For example, bytes 10 00 00
    // 00 (hex) give 16.
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | sd[at + b];
    return v;
  };
  p.quality = static_cast<int>(static_cast<uint32_t>(le(0, 4)));
  p.pict_type = sd[4];
  // The error count is capped at 4. The error sums sit at offset 8, 8 bytes each, and only sums
  // lying fully within size are read.
  const size_t errors = size >= 6 ? std::min<size_t>(sd[5], 4) : 0;
  p.errors = 0;
  for (size_t i = 0; i < 4; ++i) {
    const bool given = i < errors && size >= 8 + 8 * (i + 1);
    p.error[i] = given ? static_cast<int64_t>(le(8 + 8 * i, 8)) : 0;
    // After the loop, errors is the number of sums actually read.
    if (given) p.errors = static_cast<int>(i) + 1;
  }
}

void TCustomFFmpeg::do_video_stats(TOutputStream* ost, int frame_size) {
  if (!Fvstats_file) {
    // The file is opened on the first call and reused for every later line.
    Fvstats_file = std::fopen(Fvstats_filename ? Fvstats_filename : "", "w");
    if (!Fvstats_file) FatalError(std::string("fopen() failed: ") + S(Fvstats_filename));
  }
  AVCodecContext* enc = ost->enc_ctx;
  // Non-video streams write nothing, though the file is already open.
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  const TCodedPicture* p = CodedPicture(ost);
  // The packet is in the muxer: its frame count and end take it in. The end is the muxer's
  // own, which follows the decoding times, not where the engine's packets' presentation ends
  // (B-frames put that pictures further on).
  std::fprintf(Fvstats_file, "frame= %5d q= %2.1f ", static_cast<int>(ost->packets_written),
               p ? p->quality / static_cast<double>(FF_QP2LAMBDA) : 0.0);
  // An encoder that gives no error sums (x264 unless asked) has no PSNR to tell: the sum it
  // did not give is no perfect picture.
  if (p && p->errors > 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
    std::fprintf(Fvstats_file, "PSNR= %6.2f ",
                 -10.0 * std::log10(static_cast<double>(p->error[0]) /
                                    (enc->width * enc->height * 255.0 * 255.0)));
  std::fprintf(Fvstats_file, "f_size= %6d ", frame_size);

  const int64_t end = av::av_stream_get_end_pts(ost->st);
  double ti1 = end == AV_NOPTS_VALUE ? 0 : static_cast<double>(end) * av_q2d(ost->st->time_base);
  // The 0.01 s floor keeps the average bitrate finite before the muxer has an end time.
  if (ti1 < 0.01) ti1 = 0.01;
  // The frame's bits per tick give this rate. For example, 5000 bytes at 1/25 give 5000*8*25/1000
  // = 1000 kbit/s.
  const double bitrate = frame_size * 8 / av_q2d(enc->time_base) / 1000.0;
  const double avg_bitrate = static_cast<double>(ost->data_size) * 8 / ti1 / 1000.0;
  std::fprintf(Fvstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(ost->data_size) / 1024, ti1, bitrate, avg_bitrate);
  // 'I' is written when no coded picture was recorded for the stream.
  std::fprintf(Fvstats_file, "type= %c\n",
               p ? av::av_get_picture_type_char(static_cast<AVPictureType>(p->pict_type)) : 'I');
}
