// Muxing: one packet to its muxer through the stream's bitstream filters with the timestamp
// checks, and the end-of-stream marks of the output streams.
#include <algorithm>
#include <cinttypes>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace {

// Bits OR-ed into ost->finished: close_output_stream sets only kEncoderFinished, while
// finish_output_stream sets both, and close_all_output_streams sets whichever masks it is given.
constexpr int kEncoderFinished = 1;
constexpr int kMuxerFinished = 2;

}  // namespace

void TCustomFFmpeg::write_frame(AVFormatContext* s, AVPacket* pkt, TOutputStream* ost) {
  const AVMediaType type = ost->st->codecpar->codec_type;
  // With video sync method 255 or a negative audio sync method, both timestamps are cleared, so
  // the DTS checks in MuxPacket, which skip AV_NOPTS_VALUE, leave the packet alone.
  if ((type == AVMEDIA_TYPE_VIDEO && Fvideo_sync_method == 255) ||
      (type == AVMEDIA_TYPE_AUDIO && Faudio_sync_method < 0))
    pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  // Packets other than encoded video are counted against max_frames here; with max_frames 100,
  // counts 0 to 99 pass and the 101st packet is unreferenced and dropped.
  if (!(type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed)) {
    if (ost->frame_number >= ost->max_frames) {
      av::av_packet_unref(pkt);
      return;
    }
    ost->frame_number++;
  }

  // Without a filter chain the packet goes straight to MuxPacket, which unreferences it after
  // writing.
  if (!ost->bitstream_filters) {
    MuxPacket(s, pkt, ost);
    return;
  }
  int ret = av::av_bsf_send_packet(ost->bitstream_filters, pkt);
  if (ret >= 0) {
    // Every packet the chain gives goes on; the chain may hold some back for later.
    while ((ret = av::av_bsf_receive_packet(ost->bitstream_filters, pkt)) >= 0) MuxPacket(s, pkt, ost);
    // EAGAIN means the chain wants more input and EOF that it is drained, so both end normally;
    // any other error, or a failed send, falls through to the error report.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
  }
  const std::string text = ErrorTextNamed(
      Format("Failed to open bitstream filter %s for stream %d with codec %s",
             ost->bitstream_filters->filter->name, pkt->stream_index,
             ost->enc ? ost->enc->name : "copy"),
      ret);
  av::av_packet_unref(pkt);
  if (Fexit_on_error) FatalError(text);
  FFLogger().Log(this, llError, text);
}

void TCustomFFmpeg::MuxPacket(AVFormatContext* s, AVPacket* pkt, TOutputStream* ost) {
  const AVMediaType type = ost->st->codecpar->codec_type;
  if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    // A DTS after its PTS is replaced in both fields by the median of pts, dts and last_mux_dts+1;
    // with pts 10, dts 14 and last 11, c is 12 and the result is max(10, min(14, 12)) = 12.
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
      av::av_log(s, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
                 pkt->dts, pkt->pts, ost->file_index, ost->st->index);
      const int64_t a = pkt->pts, b = pkt->dts, c = SatAdd(ost->last_mux_dts, 1);
      const int64_t mid = std::max(std::min(a, b), std::min(std::max(a, b), c));
      pkt->pts = pkt->dts = mid;
    }
    if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) && pkt->dts != AV_NOPTS_VALUE &&
        ost->last_mux_dts != AV_NOPTS_VALUE) {
      // Strict formats need DTS to grow by at least 1 per packet, while AVFMT_TS_NONSTRICT formats
      // accept a repeat, so max is last_mux_dts plus 1 or plus 0.
      const int64_t max = SatAdd(ost->last_mux_dts, !(s->oformat->flags & AVFMT_TS_NONSTRICT));
      if (pkt->dts < max) {
        // Small audio steps of at most 2 are logged at debug level; larger ones, and any video
        // step, are logged as warnings.
        const int loglevel = (SatSub(max, pkt->dts) > 2 || type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING : AV_LOG_DEBUG;
        av::av_log(s, loglevel, "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
                   ost->file_index, ost->st->index, ost->last_mux_dts, pkt->dts);
        if (Fexit_on_error) {
          av::av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
          av::av_packet_unref(pkt);
          FatalError(Format("Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64,
                            ost->file_index, ost->st->index, ost->last_mux_dts, pkt->dts));
        }
        av::av_log(s, loglevel, "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
        // PTS is raised only when it was not already behind DTS, so pts >= dts still holds; with
        // last 100 (strict), dts 98 and pts 99, both become 101.
        if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, max);
        pkt->dts = max;
      }
    }
  }
  // The corrected DTS is stored so the next packet is compared with it; a missing DTS is stored as
  // is and turns the monotonic check off for the next packet.
  ost->last_mux_dts = pkt->dts;
  ost->data_size += pkt->size;
  ost->packets_written++;
  pkt->stream_index = ost->index;
  {
    // The stream's mux end is the largest start-plus-duration seen so far, keyed by the position
    // of ost in Foutput_streams.
    const int64_t at = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (at != AV_NOPTS_VALUE) {
      const int64_t end = SatAdd(at, pkt->duration);
      const int k = static_cast<int>(std::find_if(Foutput_streams.begin(), Foutput_streams.end(),
                                                  [ost](const auto& p) { return p.get() == ost; }) -
                                     Foutput_streams.begin());
      if (MuxEnd(k) == AV_NOPTS_VALUE || end > MuxEnd(k)) SetMuxEnd(k, end);
    }
  }
  if (Fdebug_ts)
    FFLogger().Log(this, llInfo, "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d",
                   av::av_get_media_type_string(type), TsText(pkt->pts).c_str(),
                   TsTimeText(pkt->pts, ost->st->time_base).c_str(), TsText(pkt->dts).c_str(),
                   TsTimeText(pkt->dts, ost->st->time_base).c_str(), pkt->size);
  FLastWrite = av::av_gettime_relative();
  const int ret = av::av_interleaved_write_frame(s, pkt);
  // Only the first write error is kept, on the joined twin file if there is one; this stream is
  // then marked finished for both encoder and muxer, and every other stream for the encoder only.
  if (ret < 0) {
    TOutputFile* of = Foutput_files[ost->file_index].get();
    if (of->join_twin) of = of->join_twin;
    if (!of->write_error) of->write_error = ret;
    NoteRunError(ErrorTextNamed("av_interleaved_write_frame()", ret) + ". " + kCheckLogHint);
    close_all_output_streams(ost, kMuxerFinished | kEncoderFinished, kEncoderFinished);
  }
  av::av_packet_unref(pkt);
}

int TCustomFFmpeg::check_output_constraints(TInputStream* ist, TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  const int ist_index = ost->source_index;
  // Returns 1 only when ist really is this stream's source, the stream is not finished, and the
  // input has reached the file's start time.
  if (ist_index < 0 || Finput_streams[ist_index].get() != ist) return 0;
  if (ost->finished) return 0;
  if (of->start_time != AV_NOPTS_VALUE && ist->pts < of->start_time) return 0;
  return 1;
}

int TCustomFFmpeg::check_recording_time(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  // Compares the encoded length, sync_opts minus first_pts in encoder ticks, against
  // recording_time in microseconds; at time base 1/25, 250 ticks equal 10 s, so a 10,000,000 limit
  // closes the stream.
  if (of->recording_time != INT64_MAX &&
      av::av_compare_ts(SatSub(ost->sync_opts, ost->first_pts), ost->enc_ctx->time_base,
                        of->recording_time, AVRational{1, AV_TIME_BASE}) >= 0) {
    close_output_stream(ost);
    return 0;
  }
  return 1;
}

void TCustomFFmpeg::close_output_stream(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  ost->finished |= kEncoderFinished;
  // With shortest set, the file's recording time shrinks to this stream's length, so
  // check_recording_time stops the file's other streams at that point.
  if (of->shortest && ost->enc_ctx) {
    const int64_t end = av::av_rescale_q(SatSub(ost->sync_opts, ost->first_pts), ost->enc_ctx->time_base,
                                         AVRational{1, AV_TIME_BASE});
    of->recording_time = std::min(of->recording_time, end);
  }
}

void TCustomFFmpeg::close_all_output_streams(TOutputStream* ost, int this_stream, int others) {
  for (auto& o : Foutput_streams) o->finished |= (o.get() == ost ? this_stream : others);
}

void TCustomFFmpeg::finish_output_stream(TOutputStream* ost) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  // Assigns rather than ORs; with shortest, every stream of the file is ended, taken as a run of
  // nb_streams entries starting at ost_index.
  ost->finished = kEncoderFinished | kMuxerFinished;
  if (of->shortest)
    for (unsigned i = 0; i < of->ctx->nb_streams; ++i)
      Foutput_streams[of->ost_index + i]->finished = kEncoderFinished | kMuxerFinished;
}
