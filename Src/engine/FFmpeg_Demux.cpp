// Input reading: one packet of one input file, with real-time pacing (-re), the timestamp
// corrections (offsets, wrap, discontinuities) and the end of an input.
#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"

using namespace ffengine_detail;

namespace {

// Microsecond time base: `ts_offset`, `next_dts`, `last_ts` and the container's `start_time` are
// all kept in it, and each step below converts to or from the stream's own time base.
constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

// ts × scale, rounded to the nearest (ties to even); values beyond int64 saturate.
int64_t ScaleTs(int64_t ts, double scale) {
  // A missing timestamp passes through untouched. A scale of exactly 1.0 skips the double round
  // trip, which would round values beyond 2^53.
  if (ts == AV_NOPTS_VALUE || scale == 1.0) return ts;
  const double v = std::nearbyint(static_cast<double>(ts) * scale);
  // The comparisons are negated so that NaN saturates too. The low end stops at INT64_MIN + 1
  // because AV_NOPTS_VALUE is INT64_MIN. Example: ts 5e18 with scale 2 gives 1e19, which returns
  // INT64_MAX.
  if (!(v > -9.2e18)) return INT64_MIN + 1;
  if (!(v < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(v);
}

}  // namespace

// With rate emulation, this reports EAGAIN while any stream of the file is ahead of the wall
// clock. Example: a stream at dts 2,000,000 µs, 1.5 s after its start with no pause, waits.
int TCustomFFmpeg::get_input_packet(TInputFile* f, AVPacket* pkt) {
  if (f->rate_emu) {
    // Time spent paused is left out, so that a resumed input does not rush to catch up.
    const int64_t now = av::av_gettime_relative();
    for (int i = 0; i < f->nb_streams; ++i) {
      TInputStream* ist = Finput_streams[f->ist_index + i].get();
      // AV_TIME_BASE is 1,000,000, so the dts stays in microseconds, the unit that
      // av_gettime_relative uses.
      const int64_t pts = av::av_rescale(ist->dts, 1000000, AV_TIME_BASE);
      if (pts > now - ist->start - FTotalPauseTime) return AVERROR(EAGAIN);
    }
  }
  return av::av_read_frame(f->ctx, pkt);
}

// Warns once per newly seen stream index. Raising `nb_streams_warn` past the index keeps later
// packets of that stream, and of any lower index, silent.
void TCustomFFmpeg::report_new_stream(int input_index, AVPacket* pkt) {
  TInputFile* file = Finput_files[input_index].get();
  AVStream* st = file->ctx->streams[pkt->stream_index];
  if (pkt->stream_index < file->nb_streams_warn) return;
  av::av_log(file->ctx, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
             av::av_get_media_type_string(st->codecpar->codec_type), input_index,
             pkt->stream_index, pkt->pos, TsTimeText(pkt->dts, st->time_base).c_str());
  file->nb_streams_warn = pkt->stream_index + 1;
}

// Returns EAGAIN when pacing holds the file back or once it has ended. Otherwise it returns 0,
// including after a join switch or a flush step that still produced output.
int TCustomFFmpeg::process_input(int file_index) {
  TInputFile* ifile = Finput_files[file_index].get();
  AVFormatContext* is = ifile->ctx;
  AVPacket* pkt = FPkt;

  FLastRead = av::av_gettime_relative();
  int ret = get_input_packet(ifile, pkt);
  if (ret == AVERROR(EAGAIN)) {
    // Marks the file as briefly unavailable; `reset_eagain` clears such marks once a read
    // succeeds.
    ifile->eagain = 1;
    return ret;
  }
  if (ret < 0) {
    // End of file is the normal ending. Any other read error is logged, or is fatal with
    // exit-on-error, and the file is then ended the same way.
    if (ret != AVERROR_EOF) {
      const std::string text = ErrorTextNamed(FileNameFromFFmpeg(is->url ? is->url : ""), ret);
      if (Fexit_on_error) FatalError(text);
      FFLogger().Log(this, llError, text);
    }
    // In join mode, an ended file that is not the last hands over to the next one. It returns 0 so
    // the loop keeps going without marking EOF.
    if (FJoinMode && file_index < static_cast<int>(Finput_files.size()) - 1) {
      JoinSwitch(file_index);
      return 0;
    }
    for (int i = 0; i < ifile->nb_streams; ++i) {
      TInputStream* ist = Finput_streams[ifile->ist_index + i].get();
      // Flushing the decoder with a null packet is repeated across calls. A positive result means
      // output came out, so the call returns and flushes again next time; the decoder counts as
      // flushed only once nothing more comes.
      if (ist->decoding_needed && ist->decoder_flushed != 1) {
        if (process_input_packet(ist, nullptr) > 0) return 0;
        ist->decoder_flushed = 1;
      }
      // Stream-copied outputs, and subtitle outputs fed by this input stream, have no encoder
      // flush to end them, so they are finished here.
      for (int j = Fost_from_idx; j <= Fost_to_idx; ++j) {
        TOutputStream* ost = Foutput_streams[j].get();
        if (ost->source_index == ifile->ist_index + i &&
            (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
          finish_output_stream(ost);
      }
    }
    // EAGAIN after EOF lets the caller move on to other inputs.
    ifile->eof_reached = 1;
    return AVERROR(EAGAIN);
  }

  reset_eagain();
  if (Fdo_pkt_dump)
    av::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, Fdo_hex_dump,
                         is->streams[pkt->stream_index]);

  // Streams that appeared after opening are not ours to handle.
  if (pkt->stream_index >= ifile->nb_streams) {
    report_new_stream(file_index, pkt);
    av::av_packet_unref(pkt);
    return 0;
  }

  TInputStream* ist = Finput_streams[ifile->ist_index + pkt->stream_index].get();
  // Counted before the discard check, so the statistics include discarded packets, and `nb_packets
  // == 1` marks the stream's first packet read.
  ist->data_size += pkt->size;
  ist->nb_packets++;
  if (ist->discard) {
    av::av_packet_unref(pkt);
    return 0;
  }
  const AVMediaType type = ist->st->codecpar->codec_type;
  if (Fdebug_ts)
    FFLogger().Log(this, llInfo,
                   "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s "
                   "next_pts_time:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                   "off:%s off_time:%s",
                   ifile->ist_index + pkt->stream_index, av::av_get_media_type_string(type),
                   TsText(ist->next_dts).c_str(), TsTimeText(ist->next_dts, kTimeBaseQ).c_str(),
                   TsText(ist->next_pts).c_str(), TsTimeText(ist->next_pts, kTimeBaseQ).c_str(),
                   TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, ist->st->time_base).c_str(),
                   TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, ist->st->time_base).c_str(),
                   TsText(ifile->ts_offset).c_str(),
                   TsTimeText(ifile->ts_offset, kTimeBaseQ).c_str());

  // Timestamp wrap: once per stream, against the container's start.
  if (!ist->wrap_correction_done && is->start_time != AV_NOPTS_VALUE &&
      ist->st->pts_wrap_bits < 64) {
    // This runs once, before any packet was handled and while the offset is still the default
    // -start_time. The start becomes the earliest start among the kept streams, if that is later.
    // Example: a container start of 1.0 s with streams at 1.4 s and 1.2 s gives an offset of -1.2
    // s.
    if (ist->next_dts == AV_NOPTS_VALUE && ifile->ts_offset == -is->start_time &&
        (is->iformat->flags & AVFMT_TS_DISCONT)) {
      int64_t new_start_time = INT64_MAX;
      for (unsigned i = 0; i < is->nb_streams; ++i) {
        AVStream* st = is->streams[i];
        if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
        new_start_time = std::min(new_start_time, av::av_rescale_q(st->start_time, st->time_base, kTimeBaseQ));
      }
      if (new_start_time != INT64_MAX && new_start_time > is->start_time) {
        av::av_log(is, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n",
                   new_start_time - is->start_time);
        ifile->ts_offset = -new_start_time;
      }
    }
    const int64_t stime = av::av_rescale_q(is->start_time, kTimeBaseQ, ist->st->time_base);
    // `stime2 > stime` below rejects the case where adding one wrap period saturated.
    const int64_t stime2 = SatAdd(stime, int64_t(1) << ist->st->pts_wrap_bits);
    // Set first and cleared again when a wrap was corrected, so the stream's next packet is
    // checked too.
    ist->wrap_correction_done = 1;
    // A timestamp more than half a wrap period past the start is taken as coming from before the
    // wrap. Example: 33 bits, stime 100, dts 2^33 − 50 exceeds 100 + 2^32, so dts becomes −50.
    if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE &&
        pkt->dts > SatAdd(stime, int64_t(1) << (ist->st->pts_wrap_bits - 1))) {
      pkt->dts = SatSub(pkt->dts, int64_t(1) << ist->st->pts_wrap_bits);
      ist->wrap_correction_done = 0;
    }
    if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE &&
        pkt->pts > SatAdd(stime, int64_t(1) << (ist->st->pts_wrap_bits - 1))) {
      pkt->pts = SatSub(pkt->pts, int64_t(1) << ist->st->pts_wrap_bits);
      ist->wrap_correction_done = 0;
    }
  }

  // The stream's global side data goes with its first packet.
  if (ist->nb_packets == 1) {
    // Side data the packet already carries wins; the rest is copied from the stream.
    for (int i = 0; i < ist->st->nb_side_data; ++i) {
      const AVPacketSideData& src_sd = ist->st->side_data[i];
      if (av::av_packet_get_side_data(pkt, src_sd.type, nullptr)) continue;
      uint8_t* dst = av::av_packet_new_side_data(pkt, src_sd.type, src_sd.size);
      if (!dst) FatalError("av_packet_new_side_data() failed");
      std::memcpy(dst, src_sd.data, src_sd.size);
    }
  }

  // The file offset is applied before `ts_scale`, so the offset is scaled as well.
  const int64_t offset = av::av_rescale_q(ifile->ts_offset, kTimeBaseQ, ist->st->time_base);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = SatAdd(pkt->dts, offset);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = SatAdd(pkt->pts, offset);
  pkt->pts = ScaleTs(pkt->pts, ist->ts_scale);
  pkt->dts = ScaleTs(pkt->dts, ist->ts_scale);

  const bool av_stream = type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
  const bool discont = (is->iformat->flags & AVFMT_TS_DISCONT) != 0;
  const int64_t delta_threshold = static_cast<int64_t>(Fdts_delta_threshold * AV_TIME_BASE);
  const int64_t error_threshold = static_cast<int64_t>(Fdts_error_threshold * AV_TIME_BASE);

  // Handles a stream's first packet in a discontinuous format. If it lies too far from the last
  // timestamp of any stream of this file, the file offset is moved so that the packet lands on
  // that timestamp.
  if (!FJoinMode && av_stream && pkt->dts != AV_NOPTS_VALUE && ist->next_dts == AV_NOPTS_VALUE &&
      !Fcopy_ts && discont && ifile->last_ts != AV_NOPTS_VALUE) {
    const int64_t pkt_dts = av::av_rescale_q(pkt->dts, ist->st->time_base, kTimeBaseQ);
    if (DiffExceeds(pkt_dts, ifile->last_ts, delta_threshold)) {
      const int64_t delta = SatSub(pkt_dts, ifile->last_ts);
      // The new offset serves later packets; this packet is corrected by the same delta in its own
      // time base.
      ifile->ts_offset = SatSub(ifile->ts_offset, delta);
      FFLogger().Log(this, llDebug, "Inter stream timestamp discontinuity %" PRId64
                     ", new offset= %" PRId64, delta, ifile->ts_offset);
      const int64_t d = av::av_rescale_q(delta, kTimeBaseQ, ist->st->time_base);
      pkt->dts = SatSub(pkt->dts, d);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = SatSub(pkt->pts, d);
    }
  }

  // Later packets are compared with the dts the stream predicted.
  if (av_stream && pkt->dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE && !Fcopy_ts) {
    const int64_t pkt_dts = av::av_rescale_q(pkt->dts, ist->st->time_base, kTimeBaseQ);
    const int64_t delta = SatSub(pkt_dts, ist->next_dts);
    if (discont && !FJoinMode) {
      // A packet more than 0.1 s behind the stream's current pts or dts also counts as a jump.
      // Example: dts 10,000,000 and pkt_dts 9,800,000 give 9,900,000 < 10,000,000. The offset then
      // moves by the distance to `next_dts`.
      if (DiffExceeds(pkt_dts, ist->next_dts, delta_threshold) ||
          SatAdd(pkt_dts, AV_TIME_BASE / 10) < std::max(ist->pts, ist->dts)) {
        ifile->ts_offset = SatSub(ifile->ts_offset, delta);
        FFLogger().Log(this, llDebug, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64,
                       delta, ifile->ts_offset);
        const int64_t d = av::av_rescale_q(delta, kTimeBaseQ, ist->st->time_base);
        pkt->dts = SatSub(pkt->dts, d);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = SatSub(pkt->pts, d);
      }
    } else {
      // Without discontinuity handling, or in join mode, timestamps far from the prediction are
      // dropped rather than shifted.
      if (DiffExceeds(pkt_dts, ist->next_dts, error_threshold)) {
        FFLogger().Log(this, llWarning, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping",
                       pkt->dts, ist->next_dts, pkt->stream_index);
        pkt->dts = AV_NOPTS_VALUE;
      }
      if (pkt->pts != AV_NOPTS_VALUE) {
        const int64_t pkt_pts = av::av_rescale_q(pkt->pts, ist->st->time_base, kTimeBaseQ);
        // The pts is also measured against the predicted dts; there is no predicted pts.
        if (DiffExceeds(pkt_pts, ist->next_dts, error_threshold)) {
          FFLogger().Log(this, llWarning, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d",
                         pkt->pts, ist->next_dts, pkt->stream_index);
          pkt->pts = AV_NOPTS_VALUE;
        }
      }
    }
  }

  // `last_ts` feeds the first-packet check above. A dropped dts leaves it unchanged.
  if (pkt->dts != AV_NOPTS_VALUE)
    ifile->last_ts = av::av_rescale_q(pkt->dts, ist->st->time_base, kTimeBaseQ);

  if (Fdebug_ts)
    FFLogger().Log(this, llInfo,
                   "demuxer+ffencoder -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s "
                   "pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s",
                   ifile->ist_index + pkt->stream_index, av::av_get_media_type_string(type),
                   TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, ist->st->time_base).c_str(),
                   TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, ist->st->time_base).c_str(),
                   TsText(ifile->ts_offset).c_str(),
                   TsTimeText(ifile->ts_offset, kTimeBaseQ).c_str());

  sub2video_heartbeat(ist, pkt->pts);
  process_input_packet(ist, pkt);
  // FPkt is reused for the next read, so its references are released here.
  av::av_packet_unref(pkt);
  return 0;
}
