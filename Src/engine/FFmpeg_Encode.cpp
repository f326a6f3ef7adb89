// The output half of the loop: encoding audio and video pictures (send/receive), flushing the
// encoders, and copying the packets of stream-copied streams with their timestamp fixes.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace {

constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

// Joined segments restart their encoders: their timestamps must still rise per stream.
void JoinClamp(TOutputStream* ost, AVPacket* pkt) {
  if (pkt->pts != AV_NOPTS_VALUE) {
    if (ost->last_pts != AV_NOPTS_VALUE && pkt->pts <= ost->last_pts) pkt->pts = SatAdd(ost->last_pts, 1);
    ost->last_pts = pkt->pts;
  }
  if (pkt->dts != AV_NOPTS_VALUE) {
    if (ost->last_dts != AV_NOPTS_VALUE && pkt->dts <= ost->last_dts) pkt->dts = SatAdd(ost->last_dts, 1);
    ost->last_dts = pkt->dts;
  }
}

// How far a finite sample may reach before a lossy encoder (full scale is 1). libmp3lame
// aborts the process on samples of random sign at 1e4 (at 32 kbit/s) and on noise from 2e4;
// at 5e3 it never did at any rate or mode tried. 1e3 keeps a margin and lies 60 dB above
// full scale, far beyond what any real recording holds.
constexpr double kLossyInputLimit = 1e3;

// What a frame holds that an encoder must not be given.
struct TBadSamples {
  int nonfinite = 0;  // become 0
  int clamped = 0;    // finite beyond the limit: become the limit with their sign
};

template <class T>
TBadSamples FindBadSamples(AVFrame* frame, T limit, bool mend) {
  const bool planar = frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_DBLP;
  const int channels = frame->ch_layout.nb_channels;
  const int planes = planar ? channels : 1;
  const int per_plane = planar ? frame->nb_samples : frame->nb_samples * channels;
  TBadSamples bad;
  for (int p = 0; p < planes; ++p) {
    T* samples = reinterpret_cast<T*>(frame->extended_data[p]);
    for (int i = 0; i < per_plane; ++i) {
      if (!std::isfinite(samples[i])) {
        ++bad.nonfinite;
        if (mend) samples[i] = 0;
      } else if (limit > 0 && std::fabs(samples[i]) > limit) {
        ++bad.clamped;
        if (mend) samples[i] = std::copysign(limit, samples[i]);
      }
    }
  }
  return bad;
}

// `limit` 0: finite samples are left as they are.
TBadSamples FindBadSamples(AVFrame* frame, double limit, bool mend) {
  switch (frame->format) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return FindBadSamples<float>(frame, static_cast<float>(limit), mend);
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return FindBadSamples<double>(frame, limit, mend);
    default:
      return {};
  }
}

// Adds `found` to a per-stream count: true when they are the first ones, to be logged.
bool AddFirstFound(int64_t& count, int found) {
  const bool first = found && count == 0;
  count += found;
  return first;
}

}  // namespace

// Encoders may assume finite input (an infinite sample makes libmp3lame abort the process),
// and one damaged sample must not end the whole conversion: such samples become silence.
// Lossy encoders also get absurd finite samples held at a bound (libmp3lame aborts on those
// too); a lossless output keeps every finite sample as it came, also from a coder that can be
// both (WavPack's descriptor says lossy and lossless).
void TCustomFFmpeg::MendAudioSamples(TOutputStream* ost, AVFrame* frame) {
  const AVCodecDescriptor* desc = av::avcodec_descriptor_get(ost->enc_ctx->codec_id);
  const bool lossyOnly = desc && (desc->props & AV_CODEC_PROP_LOSSY) && !(desc->props & AV_CODEC_PROP_LOSSLESS);
  const double limit = lossyOnly ? kLossyInputLimit : 0;
  const TBadSamples found = FindBadSamples(frame, limit, false);
  if (!found.nonfinite && !found.clamped) return;
  // The buffers may be shared with another output of the graph.
  if (av::av_frame_make_writable(frame) < 0) FatalError("av_frame_make_writable() failed");
  FindBadSamples(frame, limit, true);
  TOutputStream* owner = ost->join_twin ? ost->join_twin : ost;
  if (AddFirstFound(owner->nonfinite_samples, found.nonfinite))
    FFLogger().Log(this, llWarning, "Replaced %d non-finite audio samples with silence in output stream #%d:%d",
                   static_cast<int>(owner->nonfinite_samples), ost->file_index, ost->index);
  if (AddFirstFound(owner->clamped_samples, found.clamped))
    FFLogger().Log(this, llWarning, "Clamped %d out-of-range audio samples in output stream #%d:%d",
                   static_cast<int>(owner->clamped_samples), ost->file_index, ost->index);
}

int TCustomFFmpeg::EncodeAndWrite(AVFormatContext* s, TOutputStream* ost, AVFrame* frame,
                                  bool flushing) {
  AVCodecContext* enc = ost->enc_ctx;
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  auto fail = [&]() {
    if (video) FatalError("Video encoding failed");
    if (flushing) FatalError("Audio encoding failed");
    FatalError("Audio encoding failed (avcodec_encode_audio2)");
  };
  int ret = av::avcodec_send_frame(enc, frame);
  if (ret < 0 && ret != AVERROR_EOF) fail();
  AVPacket* pkt = av::av_packet_alloc();
  if (!pkt) FatalError("av_packet_alloc() failed");
  int written = 0;
  while (true) {
    ret = av::avcodec_receive_packet(enc, pkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      av::av_packet_free(&pkt);
      fail();
    }
    if (ost->logfile && enc->stats_out) std::fprintf(ost->logfile, "%s", enc->stats_out);
    if (flushing && (ost->finished & 2)) {
      av::av_packet_unref(pkt);
      continue;
    }
    if (video) {
      if (Fdebug_ts)
        FFLogger().Log(this, llInfo, "encoder -> type:video pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                       TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, enc->time_base).c_str(),
                       TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, enc->time_base).c_str());
      // An encoder without delay gives its packet the picture's tick.
      if (pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
        pkt->pts = ost->sync_opts;
    }
    if (FJoinMode) WholeSegmentPacket(ost, pkt);
    av::av_packet_rescale_ts(pkt, enc->time_base, ost->st->time_base);
    if (FJoinMode) {
      ShiftSegmentPacket(ost, pkt);
      JoinClamp(ost, pkt);
    }
    if (Fdebug_ts)
      FFLogger().Log(this, llInfo, "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                     video ? "video" : "audio", TsText(pkt->pts).c_str(),
                     TsTimeText(pkt->pts, ost->st->time_base).c_str(), TsText(pkt->dts).c_str(),
                     TsTimeText(pkt->dts, ost->st->time_base).c_str());
    const int frame_size = pkt->size;
    if (video) NoteCodedPicture(ost, pkt);
    write_frame(s, pkt, ost);
    ++written;
    // Each picture's line follows its packet (with delaying encoders, also while flushing).
    if (video && Fvstats_filename && frame_size) do_video_stats(ost, frame_size);
  }
  av::av_packet_free(&pkt);
  return written;
}

// The segment's samples begin where the last segment's packets end, but a restarted encoder
// puts its start-up delay (and the segment's timestamps their rounding) before them: its first
// packet would overlap the last segment's packets (and the clamp pile them up one tick apart)
// or leave a gap. The whole segment moves by the same amount instead, so that its packets run
// on from the last one's end; the delay stays in the stream, as it does in the decoded samples.
void TCustomFFmpeg::ShiftSegmentPacket(TOutputStream* ost, AVPacket* pkt) {
  if (!ost->join_twin || ost->enc_ctx->codec_type != AVMEDIA_TYPE_AUDIO) return;
  TSavedEncoder* saved = SavedEncoderOf(ost);
  if (!saved || saved->runs_on) return;
  if (saved->segment_shift == AV_NOPTS_VALUE) {
    const auto it = std::find_if(Foutput_streams.begin(), Foutput_streams.end(),
                                 [ost](const auto& p) { return p.get() == ost; });
    const int64_t end = MuxEnd(static_cast<int>(it - Foutput_streams.begin()));
    saved->segment_shift = end == AV_NOPTS_VALUE || pkt->pts == AV_NOPTS_VALUE ? 0 : SatSub(end, pkt->pts);
  }
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = SatAdd(pkt->pts, saved->segment_shift);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = SatAdd(pkt->dts, saved->segment_shift);
}

// An encoder gives the last packet of what it was given the length of the samples left in
// it, for the container to cut the decoded end there. Only the end of a stream can be cut:
// inside it the packet decodes whole, so the next segment's packets follow its whole length.
void TCustomFFmpeg::WholeSegmentPacket(TOutputStream* ost, AVPacket* pkt) {
  if (Fjoin_file_index >= static_cast<int>(Finput_files.size()) - 1) return;
  AVCodecContext* enc = ost->enc_ctx;
  if (enc->codec_type != AVMEDIA_TYPE_AUDIO) return;
  TSavedEncoder* saved = SavedEncoderOf(ost);
  if (!saved || saved->runs_on) return;
  if (enc->frame_size > 1 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
      pkt->duration < enc->frame_size)
    pkt->duration = enc->frame_size;
}

void TCustomFFmpeg::do_audio_out(AVFormatContext* s, TOutputStream* ost, AVFrame* frame) {
  AVCodecContext* enc = ost->enc_ctx;
  if (!check_recording_time(ost)) return;
  MendAudioSamples(ost, frame);
  TSavedEncoder* run = RunningOnEncoder(ost);
  // An encoder that runs on across the joins encodes one unbroken stream: a later segment's
  // samples follow the earlier ones' wherever its timestamps begin.
  if (frame->pts == AV_NOPTS_VALUE || Faudio_sync_method < 0 || (run && ost->join_twin))
    frame->pts = ost->sync_opts;
  ost->sync_opts = SatAdd(frame->pts, frame->nb_samples);
  ost->samples_encoded += frame->nb_samples;
  ost->frames_encoded++;

  if (FOnOutputAudioHook) {
    const int channels = frame->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    FOnOutputAudioHook(this, av::av_rescale_q(frame->pts, enc->time_base, kTimeBaseQ), frame,
                       av::av_get_bytes_per_sample(fmt) * channels * frame->nb_samples,
                       frame->sample_rate, channels, fmt);
  }
  if (Fdebug_ts)
    FFLogger().Log(this, llInfo, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                   TsText(frame->pts).c_str(), TsTimeText(frame->pts, enc->time_base).c_str(),
                   enc->time_base.num, enc->time_base.den);
  if (run && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && enc->frame_size > 0)
    EncodeWholeFrames(s, ost, frame, *run);
  else
    EncodeAndWrite(s, ost, frame, false);
}

// Only the stream's last frame may be short: each segment's graph ends in a short frame, whose
// samples wait for the next segment's to fill the frame.
void TCustomFFmpeg::EncodeWholeFrames(AVFormatContext* s, TOutputStream* ost, AVFrame* frame,
                                      TSavedEncoder& run) {
  AVCodecContext* enc = ost->enc_ctx;
  const int frame_size = enc->frame_size;
  if (!run.pending && !(run.pending = av::av_frame_alloc())) FatalError("av_frame_alloc() failed");
  AVFrame* pending = run.pending;
  if (!pending->buf[0] && !pending->nb_samples && frame->nb_samples == frame_size) {
    EncodeAndWrite(s, ost, frame, false);
    return;
  }
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av::av_get_packed_sample_fmt(fmt) != fmt;
  const int channels = frame->ch_layout.nb_channels;
  const int planes = planar ? channels : 1;
  const int unit = av::av_get_bytes_per_sample(fmt) * (planar ? 1 : channels);
  int taken = 0;
  while (taken < frame->nb_samples) {
    if (!pending->buf[0]) {
      // A fresh buffer for every frame: the encoder may still hold the last one.
      pending->format = frame->format;
      pending->sample_rate = frame->sample_rate;
      if (av::av_channel_layout_copy(&pending->ch_layout, &frame->ch_layout) < 0)
        FatalError("av_channel_layout_copy() failed");
      pending->nb_samples = frame_size;
      if (av::av_frame_get_buffer(pending, 0) < 0) FatalError("av_frame_get_buffer() failed");
      pending->nb_samples = 0;
      run.pending_pts = frame->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : SatAdd(frame->pts, taken);
    }
    const int n = std::min(frame_size - pending->nb_samples, frame->nb_samples - taken);
    for (int p = 0; p < planes; ++p)
      std::memcpy(pending->extended_data[p] + static_cast<size_t>(pending->nb_samples) * unit,
                  frame->extended_data[p] + static_cast<size_t>(taken) * unit, static_cast<size_t>(n) * unit);
    pending->nb_samples += n;
    taken += n;
    if (pending->nb_samples == frame_size) {
      pending->pts = run.pending_pts;
      EncodeAndWrite(s, ost, pending, false);
      av::av_frame_unref(pending);
    }
  }
}

void TCustomFFmpeg::flush_encoders(bool segment_end) {
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->encoder_flushed) continue;
    AVCodecContext* enc = ost->enc_ctx;
    TSavedEncoder* run = ost->encoding_needed && enc ? RunningOnEncoder(ost) : nullptr;
    if (segment_end && run) continue;
    ost->encoder_flushed = 1;
    if (!ost->encoding_needed || !enc) continue;
    // The stream's last samples make its one short frame.
    if (run && run->pending && run->pending->nb_samples > 0) {
      run->pending->pts = run->pending_pts;
      EncodeAndWrite(Foutput_files[ost->file_index]->ctx, ost, run->pending, false);
      av::av_frame_unref(run->pending);
    }
    // PCM and other one-sample encoders hold nothing back.
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
    if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    EncodeAndWrite(Foutput_files[ost->file_index]->ctx, ost, nullptr, true);
  }
}

void TCustomFFmpeg::do_streamcopy(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt) {
  TOutputFile* of = Foutput_files[ost->file_index].get();
  TInputFile* f = Finput_files[ist->file_index].get();
  const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
  const int64_t ost_tb_start_time = av::av_rescale_q(start_time, kTimeBaseQ, ost->st->time_base);
  const int64_t ist_tb_start_time = av::av_rescale_q(start_time, kTimeBaseQ, ist->st->time_base);

  if (!ost->frame_number && !(pkt->flags & AV_PKT_FLAG_KEY) && ost->copy_initial_nonkeyframes <= 0)
    return;
  // Only an explicit -copypriorss 0 drops what lies before the start; unset (-1) keeps it,
  // or a copied stream would lose its first packet whenever the start rounds below zero.
  if (!ost->frame_number && ost->copy_prior_start == 0) {
    if (pkt->pts == AV_NOPTS_VALUE ? ist->pts < start_time : pkt->pts < ist_tb_start_time) return;
  }
  if (of->recording_time != INT64_MAX && ist->pts >= SatAdd(of->recording_time, start_time)) {
    close_output_stream(ost);
    return;
  }
  if (f->recording_time != INT64_MAX) {
    int64_t end = SatAdd(f->recording_time, f->ctx->start_time == AV_NOPTS_VALUE ? 0 : f->ctx->start_time);
    if (f->start_time != AV_NOPTS_VALUE) end = SatAdd(end, f->start_time);
    if (ist->pts >= end) {
      close_output_stream(ost);
      return;
    }
  }
  if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ost->sync_opts++;

  AVPacket* opkt = av::av_packet_alloc();
  if (!opkt || av::av_packet_ref(opkt, pkt) < 0) {
    av::av_packet_free(&opkt);
    FatalError("av_buffer_create() failed");
  }
  opkt->pts = pkt->pts != AV_NOPTS_VALUE
                  ? SatSub(av::av_rescale_q(pkt->pts, ist->st->time_base, ost->st->time_base), ost_tb_start_time)
                  : AV_NOPTS_VALUE;
  opkt->dts = pkt->dts == AV_NOPTS_VALUE
                  ? av::av_rescale_q(ist->dts, kTimeBaseQ, ost->st->time_base)
                  : av::av_rescale_q(pkt->dts, ist->st->time_base, ost->st->time_base);
  opkt->dts = SatSub(opkt->dts, ost_tb_start_time);
  const AVCodecParameters* ipar = ist->st->codecpar;
  if (ipar->codec_type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE && ipar->sample_rate > 0) {
    int duration = av::av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(ipar), pkt->size);
    if (!duration) duration = ipar->frame_size;
    if (duration > 0) {
      const int64_t ts = av::av_rescale_delta(ist->st->time_base, pkt->dts, AVRational{1, ipar->sample_rate},
                                              duration, &ist->filter_in_rescale_delta_last, ost->st->time_base);
      opkt->pts = opkt->dts = SatSub(ts, ost_tb_start_time);
    }
  }
  opkt->duration = av::av_rescale_q(pkt->duration, ist->st->time_base, ost->st->time_base);
  opkt->flags = pkt->flags;

  // Copied decoding timestamps must rise strictly.
  if (opkt->dts != AV_NOPTS_VALUE) {
    if (ost->last_dts != AV_NOPTS_VALUE && opkt->dts <= ost->last_dts) opkt->dts = SatAdd(ost->last_dts, 1);
    if (opkt->pts != AV_NOPTS_VALUE && opkt->pts < opkt->dts) opkt->pts = opkt->dts;
    ost->last_dts = opkt->dts;
  }
  write_frame(of->ctx, opkt, ost);
  av::av_packet_free(&opkt);
}
