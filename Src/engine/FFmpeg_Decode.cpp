// Input side decoding: packets go to the decoders (send/receive), decoded audio goes to the
// filter graphs with gapless sample-exact timestamps, decoded pictures with their best-effort
// timestamps, copied streams go to stream copy.
#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"

using namespace ffengine_detail;

namespace {

constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

std::string LayoutText(const AVChannelLayout& l) {
  char buf[256] = "";
  if (l.nb_channels) av::av_channel_layout_describe(&l, buf, sizeof buf);
  return buf;
}

// 1,000,000 × num ÷ den rounded to the nearest, ties to even.
int64_t MicrosOf(int64_t num, int den) {
  if (den <= 0) return 0;
  return static_cast<int64_t>(std::nearbyint(1e6 * static_cast<double>(num) / den));
}

// Tells every graph the stream feeds that it has ended. A flush that is given up after its
// failures must do this too, or the graphs would wait for the stream for ever; a graph that
// has already ended answers end of file, which is nothing to report. A graph that fails on
// what the end lets out (a filter's last frames) cannot give the output its end: as in the
// tool, that fails the job, once every graph has been told.
void EndFilterInputs(TCustomFFmpeg& job, TInputStream* ist) {
  int failure = 0;
  for (TInputFilter* f : ist->filters) {
    const int ret = av::av_buffersrc_add_frame_flags(f->filter, nullptr, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != AVERROR_EOF && failure == 0) failure = ret;
  }
  if (failure < 0) job.FatalError(ErrorTextNamed("Error marking filters as finished", failure));
}

// How many failures in a row, with no frame between them, end a flush. Each frame thread
// holds one frame whose failure surfaces once, and the send of the flush may fail once
// more; a decoder that fails beyond that repeats itself and will never answer end of file.
int FlushFailureLimit(const AVCodecContext* dec) {
  const int frameThreads = (dec->active_thread_type & FF_THREAD_FRAME) ? std::max(dec->thread_count, 1) : 1;
  return frameThreads + 1;
}

// A picture's length from the decoder's frame rate, in microseconds. Where the demuxer keeps
// a parser, its repeat count tells how many ticks this picture lasts (pulled-down fields,
// doubled frames); otherwise every picture lasts ticks_per_frame ticks. Whole microseconds,
// each division truncated as the tool does, so that predictions at rates such as 30000/1001
// stay equal to the tool's instead of drifting from them.
int64_t FrameDurationUs(const TInputStream* ist) {
  const AVCodecContext* dec = ist->dec_ctx;
  const AVCodecParserContext* parser = av::av_stream_get_parser(ist->st);
  const int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
  if (dec->framerate.num <= 0) return 0;
  return int64_t(AV_TIME_BASE) * dec->framerate.den * ticks / dec->framerate.num /
         std::max(dec->ticks_per_frame, 1);
}

}  // namespace

int TCustomFFmpeg::process_input_packet(TInputStream* ist, const AVPacket* pkt) {
  if (!ist->saw_first_ts) {
    const AVRational afr = ist->st->avg_frame_rate;
    ist->dts = (afr.num && ist->dec_ctx)
                   ? -static_cast<int64_t>(std::nearbyint(ist->dec_ctx->has_b_frames * 1e6 / av_q2d(afr)))
                   : 0;
    ist->pts = 0;
    if (pkt && pkt->pts != AV_NOPTS_VALUE && !ist->decoding_needed) {
      ist->dts = SatAdd(ist->dts, av::av_rescale_q(pkt->pts, ist->st->time_base, kTimeBaseQ));
      ist->pts = ist->dts;
    }
    ist->saw_first_ts = 1;
  }
  if (ist->next_dts == AV_NOPTS_VALUE) ist->next_dts = ist->dts;
  if (ist->next_pts == AV_NOPTS_VALUE) ist->next_pts = ist->pts;

  // Owned, so that a fatal error (an exception) on the way does not leak it.
  ff::PacketPtr copy(pkt ? av::av_packet_clone(pkt) : nullptr);
  AVPacket* avpkt = copy.get();
  if (pkt) {
    if (!avpkt) return AVERROR(ENOMEM);
    if (pkt->dts != AV_NOPTS_VALUE) {
      ist->next_dts = ist->dts = av::av_rescale_q(pkt->dts, ist->st->time_base, kTimeBaseQ);
      if (ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)
        ist->next_pts = ist->pts = ist->dts;
    }
  }

  int got_output = 0;
  int ret = 0;
  // A failure of the decoder while it is flushed does not end the flush: a decoder on frame
  // threads still holds the frames that follow the failed one and hands them on the next
  // calls. The flush ends when the decoder answers end of file, or when it keeps failing
  // without giving a frame; then the stream's graphs are told that it has ended.
  int flushFailures = 0;
  while (ist->decoding_needed && ist->dec_ctx) {
    ist->pts = ist->next_pts;
    ist->dts = ist->next_dts;
    AVPacket empty{};
    AVPacket* in = avpkt;
    bool decodeFailed = false;
    switch (ist->st->codecpar->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        ret = decode_audio(ist, in, got_output, decodeFailed);
        break;
      case AVMEDIA_TYPE_VIDEO: {
        ret = decode_video(ist, in, got_output, decodeFailed);
        // The next frame is expected one frame duration later, whether or not this one
        // decoded: the packet's, else the decoder's frame rate (with the parser's repeated
        // fields).
        int64_t duration = 0;
        if (avpkt && avpkt->duration) {
          duration = av::av_rescale_q(avpkt->duration, ist->st->time_base, kTimeBaseQ);
        } else if (ist->dec_ctx->framerate.num > 0 && ist->dec_ctx->framerate.den > 0) {
          duration = FrameDurationUs(ist);
        }
        if (ist->dts != AV_NOPTS_VALUE && duration)
          ist->next_dts = SatAdd(ist->next_dts, duration);
        else
          ist->next_dts = AV_NOPTS_VALUE;
        if (ret >= 0 && got_output) ist->next_pts = SatAdd(ist->next_pts, duration);
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE:
        ret = transcode_subtitles(ist, in ? in : &empty, got_output);
        decodeFailed = ret < 0;
        break;
      default:
        ret = -1;
        break;
    }
    if (ret < 0) {
      const std::string text = Format("Error while decoding stream #%d:%d: %s", ist->file_index,
                                      ist->st->index, ErrorText(ret).c_str());
      if (Fexit_on_error) FatalError(text);
      NoteRunError(text);
      const bool flushing = !pkt && ist->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE;
      flushFailures = got_output ? 1 : flushFailures + 1;
      if (flushing && decodeFailed && flushFailures <= FlushFailureLimit(ist->dec_ctx)) continue;
      if (flushing) EndFilterInputs(*this, ist);
      return ret;
    }
    break;
  }

  if (!ist->decoding_needed) {
    // Copied streams predict their next timestamp from the packet's length.
    ist->dts = ist->next_dts;
    const AVCodecParameters* par = ist->st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (par->sample_rate > 0)
        ist->next_dts = SatAdd(ist->next_dts, MicrosOf(par->frame_size, par->sample_rate));
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (ist->framerate.num) {
        const AVRational time_base_q = kTimeBaseQ;
        const int64_t next_dts = av::av_rescale_q(ist->next_dts, time_base_q, av_inv_q(ist->framerate));
        ist->next_dts = av::av_rescale_q(next_dts + 1, av_inv_q(ist->framerate), time_base_q);
      } else if (pkt && pkt->duration) {
        ist->next_dts = SatAdd(ist->next_dts, av::av_rescale_q(pkt->duration, ist->st->time_base, kTimeBaseQ));
      } else if (ist->dec_ctx && ist->dec_ctx->framerate.num) {
        ist->next_dts = SatAdd(ist->next_dts, FrameDurationUs(ist));
      }
    }
    ist->pts = ist->dts;
    ist->next_pts = ist->next_dts;
  }

  if (pkt) {
    for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
      TOutputStream* ost = Foutput_streams[i].get();
      if (!check_output_constraints(ist, ost) || ost->encoding_needed) continue;
      do_streamcopy(ist, ost, avpkt);
    }
  }
  return got_output ? 1 : 0;
}

int TCustomFFmpeg::send_to_decoder(TInputStream* ist, AVPacket* pkt) {
  if (!ist->decoded_frame && !(ist->decoded_frame = av::av_frame_alloc())) return AVERROR(ENOMEM);
  if (!ist->filter_frame && !(ist->filter_frame = av::av_frame_alloc())) return AVERROR(ENOMEM);
  const bool flushing = !pkt || pkt->size == 0;
  int ret = av::avcodec_send_packet(ist->dec_ctx, flushing ? nullptr : pkt);
  // A decoder already flushed answers end of file: nothing more comes out.
  if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN)) return 0;
  if (ret < 0) count_decode_result(ist, true);
  return ret;
}

void TCustomFFmpeg::count_decode_result(TInputStream* ist, bool failed) {
  Fdecode_error_stat[failed]++;
  ist->decode_error_stat[failed]++;
}

int TCustomFFmpeg::decode_audio(TInputStream* ist, AVPacket* pkt, int& got_output, bool& decode_failed) {
  AVCodecContext* avctx = ist->dec_ctx;
  const bool flushing = !pkt || pkt->size == 0;
  got_output = 0;
  int ret = send_to_decoder(ist, pkt);
  if (ret < 0) {
    decode_failed = true;
    return ret;
  }
  AVFrame* frame = ist->decoded_frame;
  int err = 0;
  int frames = 0;
  while (true) {
    ret = av::avcodec_receive_frame(avctx, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      ret = 0;
      break;
    }
    if (ret >= 0 && avctx->sample_rate <= 0) {
      av::av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
      ret = AVERROR_INVALIDDATA;
    }
    if (ret < 0) {
      count_decode_result(ist, true);
      decode_failed = true;
      break;
    }
    count_decode_result(ist, false);
    ++frames;
    if (frame->nb_samples <= 0) FatalErrorFmt("the decoder \"%s\" return bad result.", avctx->codec->name);

    ist->samples_decoded += frame->nb_samples;
    ist->frames_decoded++;
    const int64_t step = MicrosOf(frame->nb_samples, frame->sample_rate);
    ist->next_pts = SatAdd(ist->next_pts, step);
    ist->next_dts = SatAdd(ist->next_dts, step);

    if (FOnInputAudioHook)
      FOnInputAudioHook(this, ist->pts, frame,
                        av::av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format)) *
                            frame->ch_layout.nb_channels * frame->nb_samples,
                        frame->sample_rate, frame->ch_layout.nb_channels,
                        static_cast<AVSampleFormat>(frame->format));

    const bool changed = ist->resample_sample_fmt != frame->format ||
                         ist->resample_channels != frame->ch_layout.nb_channels ||
                         av::av_channel_layout_compare(&ist->resample_channel_layout, &frame->ch_layout) != 0 ||
                         ist->resample_sample_rate != frame->sample_rate;
    if (changed) {
      if (!guess_input_channel_layout(ist))
        FatalErrorFmt("Unable to find default channel layout for Input Stream #%d.%d",
                      ist->file_index, ist->st->index);
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && avctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av::av_channel_layout_uninit(&frame->ch_layout);
        av::av_channel_layout_copy(&frame->ch_layout, &avctx->ch_layout);
      }
      FFLogger().Log(this, llInfo,
                     "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d chl:%s to rate:%d "
                     "fmt:%s ch:%d chl:%s",
                     ist->file_index, ist->st->index, ist->resample_sample_rate,
                     S(av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist->resample_sample_fmt))),
                     ist->resample_channels, LayoutText(ist->resample_channel_layout).c_str(),
                     frame->sample_rate,
                     S(av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format))),
                     frame->ch_layout.nb_channels, LayoutText(frame->ch_layout).c_str());
      ist->resample_sample_fmt = frame->format;
      ist->resample_sample_rate = frame->sample_rate;
      ist->resample_channels = frame->ch_layout.nb_channels;
      av::av_channel_layout_uninit(&ist->resample_channel_layout);
      av::av_channel_layout_copy(&ist->resample_channel_layout, &frame->ch_layout);
      for (auto& fg : Ffiltergraphs) {
        if (ist_in_filtergraph(fg.get(), ist) && configure_filtergraph(fg.get()) < 0)
          FatalError("Error reinitializing filters!");
        // The encoder's frame size survives a rebuilt sink.
        for (auto& of : fg->outputs)
          if (of->ost && of->ost->encoding_needed && of->ost->enc &&
              !(of->ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
              ist_in_filtergraph(fg.get(), ist))
            av::av_buffersink_set_frame_size(of->filter, of->ost->enc_ctx->frame_size);
      }
    }

    // The frame's time: its own, else the stream's position; then made gapless in samples.
    AVRational tb = ist->st->time_base;
    if (frame->pts != AV_NOPTS_VALUE) {
      // The next packet is expected after this frame, not at its start: a timestamp jump
      // measured against the start would be moved onto this frame and overlap it.
      ist->dts = ist->pts = av::av_rescale_q(frame->pts, tb, kTimeBaseQ);
      ist->next_dts = ist->next_pts = SatAdd(ist->pts, step);
    } else {
      frame->pts = ist->dts;
      tb = kTimeBaseQ;
    }
    if (frame->pts != AV_NOPTS_VALUE) {
      const AVRational sr_tb{1, frame->sample_rate};
      frame->pts = av::av_rescale_delta(tb, frame->pts, sr_tb, frame->nb_samples,
                                        &ist->filter_in_rescale_delta_last, sr_tb);
    }

    for (size_t i = 0; i < ist->filters.size(); ++i) {
      AVFrame* f = frame;
      if (i + 1 < ist->filters.size()) {
        f = ist->filter_frame;
        if ((err = av::av_frame_ref(f, frame)) < 0) break;
      }
      err = av::av_buffersrc_add_frame_flags(ist->filters[i]->filter, f, AV_BUFFERSRC_FLAG_PUSH);
      if (err == AVERROR_EOF) err = 0;
      if (err < 0) break;
    }
    av::av_frame_unref(ist->filter_frame);
    av::av_frame_unref(frame);
    if (err < 0) break;
  }
  got_output = frames > 0;
  // A decoder that failed may still hold frames: the caller decides whether the flush ends.
  if (flushing && ((frames == 0 && ret >= 0) || err < 0)) EndFilterInputs(*this, ist);
  if (err < 0) return err;
  return ret < 0 ? ret : (pkt ? pkt->size : 0);
}

int TCustomFFmpeg::decode_video(TInputStream* ist, AVPacket* pkt, int& got_output, bool& decode_failed) {
  AVCodecContext* avctx = ist->dec_ctx;
  const bool flushing = !pkt || pkt->size == 0;
  const int64_t dts = ist->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                 : av::av_rescale_q(ist->dts, kTimeBaseQ, ist->st->time_base);
  if (!flushing) pkt->dts = dts;
  if (flushing) ist->flush_dts.push_back(dts);
  got_output = 0;
  int ret = send_to_decoder(ist, pkt);
  if (ret < 0) {
    decode_failed = true;
    return ret;
  }
  AVFrame* frame = ist->decoded_frame;
  int frames = 0;
  while (true) {
    ret = av::avcodec_receive_frame(avctx, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      ret = 0;
      break;
    }
    if (avctx->has_b_frames > ist->st->codecpar->video_delay) {
      if (avctx->codec_id == AV_CODEC_ID_H264)
        ist->st->codecpar->video_delay = avctx->has_b_frames;
      else
        av::av_log(avctx, AV_LOG_WARNING, "has_b_frames is larger in decoder than demuxer %d > %d \n",
                   avctx->has_b_frames, ist->st->codecpar->video_delay);
    }
    if (ret < 0) {
      count_decode_result(ist, true);
      decode_failed = true;
      break;
    }
    count_decode_result(ist, false);
    ++frames;
    if (frame->width != avctx->width || frame->height != avctx->height || frame->format != avctx->pix_fmt)
      FFLogger().Log(this, llDebug, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d",
                     frame->width, frame->height, frame->format, avctx->width, avctx->height,
                     avctx->pix_fmt);
    if (ist->top_field_first >= 0) frame->top_field_first = ist->top_field_first;
    ist->frames_decoded++;
    if (ist->hwaccel_retrieve_data && frame->format == ist->hwaccel_pix_fmt &&
        ist->hwaccel_retrieve_data(avctx, frame) < 0) {
      av::av_frame_unref(frame);
      continue;
    }
    ist->hwaccel_retrieved_pix_fmt = static_cast<AVPixelFormat>(frame->format);

    // A picture released by the flush without a time of its own takes a flush call's time.
    if (flushing && frame->best_effort_timestamp == AV_NOPTS_VALUE && !ist->flush_dts.empty()) {
      frame->best_effort_timestamp = ist->flush_dts.front();
      ist->flush_dts.pop_front();
    }
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      frame->pts = frame->best_effort_timestamp;
      ist->next_pts = ist->pts = av::av_rescale_q(frame->pts, ist->st->time_base, kTimeBaseQ);
    }
    if (Fdebug_ts)
      FFLogger().Log(this, llInfo,
                     "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s "
                     "best_effort_ts:%" PRId64 " best_effort_ts_time:%s keyframe:%d frame_type:%d "
                     "time_base:%d/%d",
                     ist->st->index, TsText(frame->pts).c_str(),
                     TsTimeText(frame->pts, ist->st->time_base).c_str(), frame->best_effort_timestamp,
                     TsTimeText(frame->best_effort_timestamp, ist->st->time_base).c_str(),
                     frame->key_frame, frame->pict_type, ist->st->time_base.num, ist->st->time_base.den);

    if (ist->st->sample_aspect_ratio.num) frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

    if (ist->resample_width != frame->width || ist->resample_height != frame->height ||
        ist->resample_pix_fmt != frame->format) {
      FFLogger().Log(this, llInfo,
                     "Input stream #%d:%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s",
                     ist->file_index, ist->st->index, ist->resample_width, ist->resample_height,
                     S(av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(ist->resample_pix_fmt))),
                     frame->width, frame->height,
                     S(av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))));
      ist->resample_width = frame->width;
      ist->resample_height = frame->height;
      ist->resample_pix_fmt = frame->format;
      if (ist->reinit_filters)
        for (auto& fg : Ffiltergraphs)
          if (ist_in_filtergraph(fg.get(), ist) && configure_filtergraph(fg.get()) < 0)
            FatalError("Error reinitializing filters!");
    }

    pre_process_video_frame(ist, frame);
    int err = 0;
    for (size_t i = 0; i < ist->filters.size(); ++i) {
      AVFrame* f = frame;
      if (i + 1 < ist->filters.size()) {
        f = ist->filter_frame;
        if ((err = av::av_frame_ref(f, frame)) < 0) break;
      }
      if (!f->sample_aspect_ratio.num) f->sample_aspect_ratio = ist->st->sample_aspect_ratio;
      err = av::av_buffersrc_add_frame_flags(ist->filters[i]->filter, f, AV_BUFFERSRC_FLAG_PUSH);
      if (err == AVERROR_EOF) err = 0;
      if (err < 0) break;
    }
    av::av_frame_unref(ist->filter_frame);
    av::av_frame_unref(frame);
    if (err < 0) FatalError(ErrorTextNamed("Failed to inject frame into filter network", err));
    // One picture per flush call: the caller calls again, and the next picture gets the
    // next call's time.
    if (flushing) break;
  }
  got_output = frames > 0;
  if (flushing && frames == 0 && ret >= 0) EndFilterInputs(*this, ist);
  if (ret < 0) return ret;
  return pkt ? pkt->size : 0;
}

std::string TCustomFFmpeg::DecodingFailure() const {
  // The tool sets up a stream's filters from its first frame, or from what the demuxer found
  // when no frame came; with neither it cannot tell the format and gives up at the end of the
  // input. Ours were set up at the start from the demuxer's findings, so the same judgement is
  // made here: a decoded stream that never gave a frame and whose format nobody found.
  for (const auto& ist : Finput_streams) {
    const AVCodecParameters* par = ist->st ? ist->st->codecpar : nullptr;
    if (!par || !ist->decoding_needed || ist->frames_decoded > 0 || par->format >= 0) continue;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO || par->codec_type == AVMEDIA_TYPE_VIDEO)
      return Format("Cannot determine format of input stream %d:%d after EOF", ist->file_index, ist->st->index);
  }

  // A join that loses a whole input is no join of its inputs, however few packets that input
  // had against the others: its decoded streams must each give a frame once their packets
  // reached the decoder, whatever -max_error_rate allows.
  if (FJoinMode)
    for (const auto& ist : Finput_streams) {
      const int64_t fed = ist->decode_error_stat[0] + ist->decode_error_stat[1];
      if (!ist->decoding_needed || ist->frames_decoded > 0 || fed == 0) continue;
      const TInputFile* f = Finput_files[ist->file_index].get();
      return Format("Input #%d \"%s\" of the join gave no frame: %" PRId64 " of its %" PRId64
                    " packets of stream #%d:%d could not be decoded",
                    ist->file_index, FileNameFromFFmpeg(S(f->ctx ? f->ctx->url : nullptr)).c_str(),
                    ist->decode_error_stat[1], fed, ist->file_index, ist->st->index);
    }

  // The rate is judged over every input together, in single precision as the tool does, so
  // that a file on the edge gets the tool's verdict.
  const int64_t decoded = Fdecode_error_stat[0], failed = Fdecode_error_stat[1];
  if (!(static_cast<float>(decoded + failed) * Fmax_error_rate < static_cast<float>(failed))) return {};

  struct TShare {
    int file;
    int64_t failed;
    int64_t all;
  };
  std::vector<TShare> shares;
  for (size_t i = 0; i < Finput_files.size(); ++i) {
    TShare share{static_cast<int>(i), 0, 0};
    for (const auto& ist : Finput_streams) {
      if (ist->file_index != share.file) continue;
      share.failed += ist->decode_error_stat[1];
      share.all += ist->decode_error_stat[0] + ist->decode_error_stat[1];
    }
    if (share.failed > 0) shares.push_back(share);
  }
  std::string text = Format("Too many decoding errors: %" PRId64 " of %" PRId64
                            " packets could not be decoded (more than -max_error_rate %.3g allows) in ",
                            failed, decoded + failed, static_cast<double>(Fmax_error_rate));
  for (size_t k = 0; k < shares.size(); ++k) {
    const TInputFile* f = Finput_files[shares[k].file].get();
    if (k > 0) text += k + 1 < shares.size() ? ", " : " and ";
    text += Format("input #%d \"%s\"", shares[k].file,
                   FileNameFromFFmpeg(S(f->ctx ? f->ctx->url : nullptr)).c_str());
    if (shares.size() > 1) text += Format(" (%" PRId64 " of %" PRId64 ")", shares[k].failed, shares[k].all);
  }
  return text;
}
