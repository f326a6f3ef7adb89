// Progress: the report at most once per interval (event, status line, -progress block) and
// the final statistics.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <iterator>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"

using namespace ffengine_detail;

void TCustomFFmpeg::print_report(int file_index, bool is_last_report, int64_t timer_start,
                                 int64_t cur_time) {
  // With no stats output, no progress file and no callback, only the last report does anything.
  if (!Fprint_stats && !is_last_report && !Fprogress_avio && !FOnProgress) return;
  if (!is_last_report) {
    // The first call only starts the clock; later calls report once FReportInterval has passed
    // since the previous report, and the last report skips this timing.
    if (Flast_time == -1) {
      Flast_time = cur_time;
      return;
    }
    if (cur_time - Flast_time < FReportInterval) return;
    Flast_time = cur_time;
  }
  if (Foutput_files.empty() || Foutput_streams.empty()) return;

  AVFormatContext* oc = Foutput_files[0]->ctx;
  // When avio_size gives no positive size, the current write position serves as the output size.
  int64_t total_size = oc && oc->pb ? av::avio_size(oc->pb) : -1;
  if (total_size <= 0 && oc && oc->pb) total_size = av::avio_seek(oc->pb, 0, SEEK_CUR);

  int from = 0;
  int to = static_cast<int>(Foutput_streams.size()) - 1;
  // In join mode the streams come in blocks of Fnb_output_streams_join per segment; with 2 per
  // segment and segment 3, streams 6 and 7 are reported.
  if (FJoinMode) {
    // The last report describes the segment the run ended in, which after a stop is not
    // the last input's.
    const int seg = file_index < 0 ? Fjoin_file_index : file_index;
    from = seg * Fnb_output_streams_join;
    to = std::min(to, from + Fnb_output_streams_join - 1);
  }

  std::string buf;
  std::string kv;
  bool vid = false;
  int frame_number = -1;
  int fps_shown = -1;
  float q = -1;
  int64_t pts = INT64_MIN;
  for (int i = from; i <= to; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    const TCodedPicture* coded = CodedPicture(ost);
    // q is reassigned for every stream, so the callback gets the value of the last stream visited;
    // it is -1 for stream copy or when no coded picture exists.
    q = !ost->stream_copy && coded ? coded->quality / static_cast<float>(FF_QP2LAMBDA) : -1;
    const bool video = ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // Only the first shown video stream prints frame and fps; each later video stream adds just
    // its q.
    if (vid && video) {
      buf += Format("q=%2.1f ", q);
      kv += Format("stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
    }
    if (!vid && video && !ost->not_show_fps) {
      // This continue also skips the end-position and drop accounting below for this stream.
      if (ost->frame_number < 1) continue;
      const double t = (cur_time - timer_start) / 1000000.0;
      frame_number = ost->frame_number;
      // fps stays 0 during the first second; the precision argument fps < 9.95 prints 7.3 as "7.3"
      // but 24.6 as "25".
      const double fps = t > 1 ? frame_number / t : 0;
      buf += Format("frame=%5d fps=%3.*f q=%3.1f ", frame_number, fps < 9.95, fps, q);
      kv += Format("frame=%d\nfps=%.1f\nstream_%d_%d_q=%.1f\n", frame_number, fps, ost->file_index,
                   ost->index, q);
      fps_shown = static_cast<int>(std::lround(fps));
      if (is_last_report) buf += "L";
      if (Fqp_hist) {
        const long qp = std::lround(q);
        if (qp >= 0 && qp < static_cast<long>(std::size(Fqp_histogram))) Fqp_histogram[qp]++;
        // The histogram shows as 32 hex digits, each floor(log2(count+1)): a count of 0 gives 0, 1
        // gives 1, 3 gives 2 and 7 gives 3.
        for (int j = 0; j < 32; ++j)
          buf += Format("%X", std::bit_width(static_cast<unsigned>(Fqp_histogram[j]) + 1u) - 1);
      }
      const AVCodecContext* enc = ost->enc_ctx;
      if (enc && (enc->flags & AV_CODEC_FLAG_PSNR) && (coded || is_last_report))
        AppendPsnr(ost, coded, frame_number, is_last_report, buf, kv);
      vid = true;
    }
    // Where the muxer has got to: the end of the last packet it took, in whole frames.
    const int64_t end = av::av_stream_get_end_pts(ost->st);
    // pts ends up as the largest end position over the reported streams, in microseconds.
    if (end != AV_NOPTS_VALUE)
      pts = std::max(pts, av::av_rescale_q(end, ost->st->time_base, AVRational{1, AV_TIME_BASE}));
    // Dropped frames are added to the total only once, in the last report.
    if (is_last_report) Fnb_frames_drop += ost->last_droped;
  }

  // Before any packet is written there is no position yet: it reads as zero.
  const bool known = pts != INT64_MIN;
  const int64_t report_time = known ? pts : 0;
  // The fields come from the magnitude: 3,723,456,789 us gives 1 hour, 2 minutes, 3 seconds and
  // 456 ms, so "01:02:03.456".
  const uint64_t magnitude = AbsU64(report_time);
  const uint64_t secs_total = magnitude / AV_TIME_BASE;
  const int us = static_cast<int>(magnitude % AV_TIME_BASE);
  const int mins = static_cast<int>(secs_total / 60 % 60);
  const uint64_t hours = secs_total / 3600;
  const int secs = static_cast<int>(secs_total % 60);
  const int ms = us / 1000;
  // Bytes times 8 over milliseconds gives kbit/s: 1,250,000 bytes after 10 s is 10,000,000 bits /
  // 10,000 ms = 1000 kbit/s; a zero time or an unknown size gives -1, printed as N/A.
  const double bitrate =
      report_time && total_size >= 0 ? total_size * 8 / (report_time / 1000.0) : -1;

  if (total_size < 0)
    buf += "size=N/A time=";
  else
    buf += Format("size=%8.0fkB time=", total_size / 1024.0);
  // The sign is printed apart because every time field is built from the magnitude.
  if (report_time < 0) buf += "-";
  buf += Format("%02" PRIu64 ":%02d:%02d.%03d ", hours, mins, secs, ms);
  if (bitrate < 0) {
    buf += "bitrate=N/A";
    kv += "bitrate=N/A\n";
  } else {
    buf += Format("bitrate=%6.1fkbits/s", bitrate);
    kv += Format("bitrate=%6.1fkbits/s\n", bitrate);
  }
  kv += total_size < 0 ? std::string("total_size=N/A\n") : Format("total_size=%" PRId64 "\n", total_size);
  kv += Format("out_time_ms=%" PRId64 "\n", report_time);
  kv += Format("out_time=%02" PRIu64 ":%02d:%02d.%06d\n", hours, mins, secs, us);
  if (Fnb_frames_dup || Fnb_frames_drop) {
    buf += Format(" dup=%d drop=%d", Fnb_frames_dup, Fnb_frames_drop);
    // When a callback takes the place of the status line, the line holding dup/drop counts is
    // logged once, the first time they appear.
    if (FShowDupOrDrop && FOnProgress) {
      FShowDupOrDrop = false;
      FFLogger().Log(this, llInfo, buf);
    }
  }
  kv += Format("dup_frames=%d\ndrop_frames=%d\n", Fnb_frames_dup, Fnb_frames_drop);

  if (FOnProgress)
    FOnProgress(this, is_last_report ? -1 : file_index, frame_number, vid ? fps_shown : -1, q,
                static_cast<float>(bitrate), total_size < 0 ? 0 : total_size, known ? pts : 0,
                FOutputDuration);
  if ((Fprint_stats && !FOnProgress) || is_last_report) FFLogger().Log(this, llInfo, buf);

  if (Fprogress_avio) {
    kv += Format("progress=%s\n", is_last_report ? "end" : "continue");
    av::avio_write(Fprogress_avio, reinterpret_cast<const unsigned char*>(kv.data()),
                   static_cast<int>(std::min<size_t>(kv.size(), 1024 * 1024)));
    av::avio_flush(Fprogress_avio);
    if (is_last_report) av::avio_closep(&Fprogress_avio);
  }
  if (is_last_report) print_final_stats(total_size);
}

void TCustomFFmpeg::AppendPsnr(const TOutputStream* ost, const TCodedPicture* coded,
                               int frame_number, bool is_last_report, std::string& text,
                               std::string& kv) const {
  // The last report takes the whole run's error sums, the others the last picture's.
  const AVCodecContext* enc = ost->enc_ctx;
  // Peak signal energy of one frame, width*height*255^2; the last report multiplies it by the
  // frame count to match the run-long error sums.
  const double picture = enc->width * enc->height * 255.0 * 255.0;
  static const char kPlanes[3] = {'Y', 'U', 'V'};
  double error_sum = 0, scale_sum = 0;
  text += "PSNR=";
  for (int j = 0; j < 3; ++j) {
    const double error = is_last_report ? static_cast<double>(enc->error[j])
                                        : static_cast<double>(coded ? coded->error[j] : 0);
    double scale = is_last_report ? picture * frame_number : picture;
    // The U and V planes use a quarter of the luma scale.
    if (j) scale /= 4;
    error_sum += error;
    scale_sum += scale;
    const double p = -10.0 * std::log10(error / scale);
    text += Format("%c:%2.2f ", kPlanes[j], p);
    // kPlanes[j] | 32 lowercases the plane letter for the key names.
    kv += Format("stream_%d_%d_psnr_%c=%2.2f\n", ost->file_index, ost->index, kPlanes[j] | 32, p);
  }
  const double all = -10.0 * std::log10(error_sum / scale_sum);
  text += Format("*:%2.2f ", all);
  kv += Format("stream_%d_%d_psnr_all=%2.2f\n", ost->file_index, ost->index, all);
}

void TCustomFFmpeg::print_final_stats(int64_t total_size) {
  uint64_t video_size = 0, audio_size = 0, extra_size = 0, other_size = 0, subtitle_size = 0;
  uint64_t data_size = 0;
  for (auto& o : Foutput_streams) {
    TOutputStream* ost = o.get();
    switch (ost->st->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO: video_size += ost->data_size; break;
      case AVMEDIA_TYPE_AUDIO: audio_size += ost->data_size; break;
      case AVMEDIA_TYPE_SUBTITLE: subtitle_size += ost->data_size; break;
      default: other_size += ost->data_size; break;
    }
    // Join twins are skipped, so extradata is counted once per real stream.
    if (!o->join_twin) extra_size += ost->st->codecpar->extradata_size;
    data_size += ost->data_size;
  }
  std::string overhead = "unknown";
  // The overhead is shown only when the container is at least as large as the payload; 1,050,000
  // bytes against 1,000,000 gives 5.000000%.
  if (data_size && total_size > 0 && static_cast<uint64_t>(total_size) >= data_size)
    overhead = Format("%f%%", 100.0 * (total_size - data_size) / data_size);
  FFLogger().Log(this, llInfo,
                 "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global "
                 "headers:%1.0fkB muxing overhead: %s",
                 video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0,
                 other_size / 1024.0, extra_size / 1024.0, overhead.c_str());

  for (size_t i = 0; i < Finput_files.size(); ++i) {
    TInputFile* f = Finput_files[i].get();
    if (!f->ctx) continue;
    FFLogger().Log(this, llVerbose, "Input file #%d (%s):", int(i),
                   FileNameFromFFmpeg(S(f->ctx->url)).c_str());
    uint64_t total_packets = 0, total_size_in = 0;
    for (int j = 0; j < f->nb_streams; ++j) {
      TInputStream* ist = Finput_streams[f->ist_index + j].get();
      const AVMediaType type = ist->st->codecpar->codec_type;
      total_size_in += ist->data_size;
      total_packets += ist->nb_packets;
      std::string line = Format("  Input stream #%d:%d (%s): %" PRId64 " packets read (%" PRId64 " bytes); ",
                                int(i), j, S(av::av_get_media_type_string(type)), ist->nb_packets,
                                ist->data_size);
      if (ist->decoding_needed) {
        line += Format("%" PRId64 " frames decoded", ist->frames_decoded);
        if (type == AVMEDIA_TYPE_AUDIO) line += Format(" (%" PRId64 " samples)", ist->samples_decoded);
        line += "; ";
      }
      FFLogger().Log(this, llVerbose, line);
    }
    FFLogger().Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed",
                   total_packets, total_size_in);
  }

  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    TOutputFile* of = Foutput_files[i].get();
    // Join twins and files without a context are skipped; streams are matched by shared context,
    // so each stream lands under the file it was written into.
    if (of->join_twin || !of->ctx) continue;
    FFLogger().Log(this, llVerbose, "Output file #%d (%s):", int(i),
                   FileNameFromFFmpeg(S(of->ctx->url)).c_str());
    uint64_t total_packets = 0, total_size_out = 0;
    for (auto& o : Foutput_streams) {
      TOutputStream* ost = o.get();
      if (Foutput_files[ost->file_index]->ctx != of->ctx) continue;
      const AVMediaType type = ost->st->codecpar->codec_type;
      total_size_out += ost->data_size;
      total_packets += ost->packets_written;
      std::string line = Format("  Output stream #%d:%d (%s): ", int(i), ost->index,
                                S(av::av_get_media_type_string(type)));
      if (ost->encoding_needed) {
        line += Format("%" PRId64 " frames encoded", ost->frames_encoded);
        if (type == AVMEDIA_TYPE_AUDIO) line += Format(" (%" PRId64 " samples)", ost->samples_encoded);
        line += "; ";
      }
      line += Format("%" PRId64 " packets muxed (%" PRId64 " bytes); ", ost->packets_written, ost->data_size);
      FFLogger().Log(this, llVerbose, line);
    }
    FFLogger().Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed",
                   total_packets, total_size_out);
  }
  // data_size already holds the video, audio and subtitle sizes, so the sum is zero only when
  // nothing at all was written.
  if (video_size + data_size + audio_size + subtitle_size + extra_size == 0)
    FFLogger().Log(this, llWarning,
                   "Output file is empty, nothing was encoded (check -ss / -t / -frames "
                   "parameters if used)");
  FFLogger().Log(this, llInfo, "%" PRId64 " frames successfully decoded, %" PRId64 " decoding errors",
                 Fdecode_error_stat[0], Fdecode_error_stat[1]);
}
