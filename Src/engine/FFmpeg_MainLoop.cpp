// The main loop: choosing the output to serve and the input to read, the end steps
// (flushing, trailers, closing codecs), and the switch from one joined input to the next.
#include <cmath>
#include <thread>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/OpenedFiles.h"

using namespace ffengine_detail;

void TCustomFFmpeg::SetJoinSegmentRange() {
  if (FJoinMode) {
    Fost_from_idx = Fjoin_file_index * Fnb_output_streams_join;
    Fost_to_idx = Fost_from_idx + Fnb_output_streams_join - 1;
  } else {
    Fost_from_idx = 0;
    Fost_to_idx = static_cast<int>(Foutput_streams.size()) - 1;
  }
}

void TCustomFFmpeg::transcode() {
  const int64_t timer_start = av::av_gettime_relative();
  for (auto& f : Finput_files)
    if (f->rate_emu)
      for (int j = 0; j < f->nb_streams; ++j) Finput_streams[f->ist_index + j]->start = timer_start;

  Fjoin_file_index = 0;
  SetJoinSegmentRange();
  if (!FPkt && !(FPkt = av::av_packet_alloc())) FatalError("av_packet_alloc() failed");

  while (!FBroken) {
    FSuspender.WaitFor();
    // A stop that ends the pause takes no step more.
    if (FBroken) break;
    const int64_t cur_time = av::av_gettime_relative();
    if (!need_output()) {
      FFLogger().Log(this, llVerbose, "No more output streams to write to, finishing.");
      break;
    }
    int ret;
    {
      const auto graphs = HoldGraphs();
      ret = transcode_step();
    }
    if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
      NoteRunError(ErrorTextNamed("Error while filtering", ret));
      break;
    }
    print_report(Fjoin_file_index, false, timer_start, cur_time);
  }

  // Flush what the decoders still hold, then the encoders.
  auto graphs = HoldGraphs();
  for (auto& ist : Finput_streams) {
    TInputFile* f = Finput_files[ist->file_index].get();
    if (!f->eof_reached && ist->decoding_needed && ist->decoder_flushed != 1 && ist->dec_ctx) {
      ist->decoder_flushed = 1;
      // The first call drains the decoder; the one that gives nothing ends the filters.
      while (process_input_packet(ist.get(), nullptr) > 0) {
      }
    }
  }
  reap_filters();
  flush_encoders();
  graphs.unlock();

  // A file missing a packet is as broken as one without its trailer; the first failure's
  // reason (a full disk, say) is what the user needs to hear.
  int failures = 0;
  int reason = 0;
  for (auto& of : Foutput_files) {
    if (of->join_twin) continue;
    FLastWrite = av::av_gettime_relative();
    int ret = av::av_write_trailer(of->ctx);
    if (ret < 0) FFLogger().Log(this, llError, ErrorTextNamed("av_write_trailer()", ret));
    if (of->write_error) ret = of->write_error;
    if (ret < 0) {
      ++failures;
      if (!reason) reason = ret;
    }
  }
  print_report(-1, true, timer_start, av::av_gettime_relative());

  const size_t owners = FJoinMode ? static_cast<size_t>(Fnb_output_streams_join)
                                  : Foutput_streams.size();
  for (size_t i = 0; i < owners && i < Foutput_streams.size(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (!ost->encoding_needed || !ost->enc_ctx) continue;
    av::av_freep(&ost->enc_ctx->stats_in);
    RemoveCodecEntry(true, ost);
  }
  for (auto& ist : Finput_streams) {
    if (!ist->decoding_needed || ist->decoder_closed == 1) continue;
    ist->decoder_closed = 1;
    if (ist->hwaccel_uninit && ist->dec_ctx) ist->hwaccel_uninit(ist->dec_ctx);
    CloseCodecContext(ist->dec_ctx);
    RemoveCodecEntry(false, ist.get());
  }
  // A format that went on without a file refused to it (the HLS reader skips a segment it
  // cannot open) converted less than its input: the refusal fails the run. A failure of the
  // trailers says it with its own text.
  const std::string refused = FBroken || failures > 0 ? std::string() : TakeFileRefusal(FileOwnerKey());
  // Judged once the trailers are written: like the tool, a run that fails on its decoding
  // keeps what it converted.
  const std::string decoding = FBroken || failures > 0 || !refused.empty() ? std::string() : DecodingFailure();
  FFinished = !FBroken && failures == 0 && refused.empty() && decoding.empty();
  transcode_cleanup();
  if (failures > 0) {
    // A file refused at its open while the run went on (the segment writer opens each
    // segment as it comes to it) failed its output with the refusal's error: the refusal is
    // what the user needs to hear, not the error's number.
    const std::string refusedOpen = reason == AVERROR(EPERM) ? RunFileRefusal(FileOwnerKey()) : "";
    if (!refusedOpen.empty()) throw FFmpegException(refusedOpen);
    throw FFmpegException("At least one output file failed to be written trailer: " + ErrorText(reason));
  }
  if (!refused.empty()) throw FFmpegException(refused);
  if (!decoding.empty()) throw FFmpegException(decoding);
}

int TCustomFFmpeg::need_output() {
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    TOutputFile* of = Foutput_files[ost->file_index].get();
    AVFormatContext* os = of->ctx;
    if (ost->finished ||
        (os->pb && of->limit_filesize && av::avio_seek(os->pb, 0, SEEK_CUR) >= of->limit_filesize))
      continue;
    if (ost->frame_number >= ost->max_frames) {
      for (unsigned j = 0; j < os->nb_streams; ++j)
        close_output_stream(Foutput_streams[of->ost_index + j].get());
      continue;
    }
    return 1;
  }
  return 0;
}

TOutputStream* TCustomFFmpeg::choose_output() {
  int64_t opts_min = INT64_MAX;
  TOutputStream* best = nullptr;
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    // The stream's muxing position; a stream that has written nothing comes first.
    const int64_t opts = ost->last_mux_dts == AV_NOPTS_VALUE
                             ? INT64_MIN
                             : av::av_rescale_q(ost->last_mux_dts, ost->st->time_base,
                                                AVRational{1, AV_TIME_BASE});
    if (!ost->finished && opts < opts_min) {
      opts_min = opts;
      best = ost;
    }
  }
  if (best && best->unavailable) return nullptr;
  return best;
}

int TCustomFFmpeg::got_eagain() {
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i)
    if (Foutput_streams[i]->unavailable) return 1;
  return 0;
}

void TCustomFFmpeg::reset_eagain() {
  for (auto& f : Finput_files) f->eagain = 0;
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) Foutput_streams[i]->unavailable = 0;
}

int TCustomFFmpeg::transcode_from_filter(TFilterGraph* graph, TInputStream** best_ist) {
  *best_ist = nullptr;
  int ret = av::avfilter_graph_request_oldest(graph->graph);
  if (ret >= 0) return reap_filters();
  if (ret == AVERROR_EOF) {
    ret = reap_filters();
    for (auto& ofilter : graph->outputs)
      if (ofilter->ost) close_output_stream(ofilter->ost);
    return ret;
  }
  if (ret != AVERROR(EAGAIN)) return ret;

  int nb_requests_max = 0;
  for (auto& ifilter : graph->inputs) {
    TInputStream* ist = ifilter->ist;
    TInputFile* f = Finput_files[ist->file_index].get();
    if (f->eagain || f->eof_reached) continue;
    const int nb_requests = static_cast<int>(av::av_buffersrc_get_nb_failed_requests(ifilter->filter));
    if (nb_requests > nb_requests_max) {
      nb_requests_max = nb_requests;
      *best_ist = ist;
    }
  }
  if (!*best_ist)
    for (auto& ofilter : graph->outputs)
      if (ofilter->ost) ofilter->ost->unavailable = 1;
  return 0;
}

int TCustomFFmpeg::transcode_step() {
  TOutputStream* ost = choose_output();
  if (!ost) {
    if (got_eagain()) {
      reset_eagain();
      std::this_thread::sleep_for(std::chrono::microseconds(10000));
      return 0;
    }
    FFLogger().Log(this, llVerbose, "No more inputs to read from, finishing.");
    return AVERROR_EOF;
  }
  TInputStream* ist = nullptr;
  if (ost->filter) {
    const int ret = transcode_from_filter(ost->filter->graph, &ist);
    if (ret < 0) return ret;
    if (!ist) return 0;
  } else {
    if (ost->source_index < 0) throw std::logic_error("Assertion failure");
    ist = Finput_streams[ost->source_index].get();
  }
  const int ret = process_input(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    if (Finput_files[ist->file_index]->eagain) ost->unavailable = 1;
    return 0;
  }
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  return reap_filters();
}

// ---- join switching ---------------------------------------------------------------------

void TCustomFFmpeg::JoinSwitch(int i) {
  TInputFile* ifile = Finput_files[i].get();
  for (int j = 0; j < ifile->nb_streams; ++j) {
    TInputStream* ist = Finput_streams[ifile->ist_index + j].get();
    if (!ist->decoding_needed || ist->decoder_flushed == 1) continue;
    ist->decoder_flushed = 1;
    while (process_input_packet(ist, nullptr) > 0) {
    }
    if (ist->dec_ctx) av::avcodec_flush_buffers(ist->dec_ctx);
  }
  // The finished segment's graphs have had their end: what they still hold goes out now.
  DrainSegmentGraphs();
  for (int j = 0; j < ifile->nb_streams; ++j) {
    TInputStream* ist = Finput_streams[ifile->ist_index + j].get();
    if (!ist->decoding_needed || ist->decoder_closed == 1) continue;
    ist->decoder_closed = 1;
    if (ist->hwaccel_uninit && ist->dec_ctx) ist->hwaccel_uninit(ist->dec_ctx);
    CloseCodecContext(ist->dec_ctx);
    RemoveCodecEntry(false, ist);
  }
  for (int j = 0; j < ifile->nb_streams; ++j) {
    TInputStream* ist = Finput_streams[ifile->ist_index + j].get();
    if (ist->stream_freed) continue;
    ist->stream_freed = 1;
    av::av_frame_free(&ist->decoded_frame);
    av::av_frame_free(&ist->filter_frame);
    av::av_dict_free(&ist->decoder_opts);
    av::avsubtitle_free(&ist->prev_sub.subtitle);
    av::av_frame_free(&ist->sub2video.frame);
    ist->filters.clear();
    if (ist->hwaccel_device) av::av_freep(&ist->hwaccel_device);
  }
  flush_encoders(true);

  const int S = Fnb_output_streams_join;
  // Where the finished segment ended, in seconds: the next input continues from there.
  double end = 0.0;
  for (int k = S * i; k < S * (i + 1) && k + S <= static_cast<int>(Foutput_streams.size()); ++k) {
    TOutputStream* ost = Foutput_streams[k].get();
    const int64_t e = MuxEnd(k);
    if (e != AV_NOPTS_VALUE) end = std::max(end, static_cast<double>(e) * av_q2d(ost->st->time_base));
    ost->not_show_fps = 1;
  }

  ++Fjoin_file_index;
  SetJoinSegmentRange();
  ReopenSegmentEncoders();

  for (int k = S * (i + 1); k < static_cast<int>(Foutput_streams.size()); ++k) {
    TOutputStream* dst = Foutput_streams[k].get();
    TOutputStream* src = Foutput_streams[k - S].get();
    dst->sync_opts = src->sync_opts;
    dst->frame_number = src->frame_number;
    dst->last_pts = src->last_pts;
    dst->last_dts = src->last_dts;
    dst->last_mux_dts = src->last_mux_dts;
    SetMuxEnd(k, MuxEnd(k - S));
    if (dst->sync_ist && src->sync_ist) dst->sync_ist->pts = src->sync_ist->pts;
  }
  if (i + 1 < static_cast<int>(Finput_files.size()))
    Finput_files[i + 1]->ts_offset =
        SatAdd(Finput_files[i + 1]->ts_offset, static_cast<int64_t>(std::nearbyint(1000000.0 * end)));
}

// A graph gives what its resampler keeps back and the short last frame its sink collects
// only when asked for more after its inputs ended, as the main loop asks the last segment's
// graphs: without this, each joined input but the last lost its end.
void TCustomFFmpeg::DrainSegmentGraphs() {
  for (int k = Fost_from_idx; k <= Fost_to_idx; ++k) {
    TOutputStream* ost = Foutput_streams[k].get();
    if (!ost->filter || !ost->filter->graph || !ost->filter->graph->graph) continue;
    AVFilterGraph* graph = ost->filter->graph->graph;
    // Each request takes at least one frame or ends a sink; the inputs have all ended, so
    // the graph cannot answer "try again" for ever.
    int ret;
    do {
      ret = av::avfilter_graph_request_oldest(graph);
      if (reap_filters() < 0) FatalError("av_frame_alloc() failed");
    } while (ret >= 0);
  }
}

void TCustomFFmpeg::ReopenSegmentEncoders() {
  const int S = Fnb_output_streams_join;
  for (int k = 0; k < S; ++k) {
    TOutputStream* ost = Foutput_streams[k].get();
    if (!ost->encoding_needed) continue;
    if (!ost->enc) throw std::logic_error("Assertion failure");
    if (RunningOnEncoder(ost)) continue;
    if (k < static_cast<int>(FSavedEncoders.size())) FSavedEncoders[k].segment_shift = AV_NOPTS_VALUE;
    RemoveCodecEntry(true, ost);
    // A closed context cannot be opened again: a fresh one made from the saved settings
    // takes its place in every segment that shares it.
    AVCodecContext* fresh = RenewEncoderContext(ost);
    if (!av::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
      av::av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
    AVDictionary* opts = nullptr;
    av::av_dict_copy(&opts, ost->encoder_opts, 0);
    const int ret = av::avcodec_open2(fresh, ost->enc, &opts);
    av::av_dict_free(&opts);
    for (int s = k; s < static_cast<int>(Foutput_streams.size()); s += S)
      Foutput_streams[s]->enc_ctx = fresh;
    if (ret < 0) {
      if (ret == AVERROR_EXPERIMENTAL) abort_codec_experimental();
      FatalErrorFmt(
          "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect "
          "parameters such as bit_rate, rate, width or height. %s",
          ost->file_index, ost->index, GetMediaTypeText(fresh->codec_type).c_str(), kCheckLogHint);
    }
    AddCodecEntry(true, ost);
  }
  for (int k = Fost_from_idx; k <= Fost_to_idx; ++k) {
    TOutputStream* ost = Foutput_streams[k].get();
    if (!ost->encoding_needed) continue;
    if (!ost->enc) throw std::logic_error("Assertion failure");
    if (ost->filter && ost->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO &&
        !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      av::av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
  }
}

void TCustomFFmpeg::SaveEncoder(int ost_index) {
  if (FSavedEncoders.size() <= static_cast<size_t>(ost_index)) FSavedEncoders.resize(ost_index + 1);
  TSavedEncoder& saved = FSavedEncoders[ost_index];
  TOutputStream* ost = Foutput_streams[ost_index].get();
  AVCodecContext* c = ost->enc_ctx;
  if (!saved.par && !(saved.par = av::avcodec_parameters_alloc())) FatalError("av_malloc failed");
  if (av::avcodec_parameters_from_context(saved.par, c) < 0) FatalError("av_malloc failed");
  saved.time_base = c->time_base;
  saved.flags = c->flags;
  saved.flags2 = c->flags2;
  saved.bit_rate = c->bit_rate;
  saved.global_quality = c->global_quality;
  saved.compression_level = c->compression_level;
  saved.strict = c->strict_std_compliance;
  ost->codec_id_bak = c->codec_id;
  ost->max_b_frames = c->max_b_frames;
  // Lossy encoders restart at every join, as they always have (an MP3 join keeps each file's
  // encoder delay and padding); a lossless one and a Vorbis one run on (see TSavedEncoder).
  const AVCodecDescriptor* desc = av::avcodec_descriptor_get(c->codec_id);
  saved.runs_on = c->codec_type == AVMEDIA_TYPE_AUDIO &&
                  (c->codec_id == AV_CODEC_ID_VORBIS || (desc && (desc->props & AV_CODEC_PROP_LOSSLESS)));
}

void TCustomFFmpeg::FreeSavedEncoders() {
  for (auto& s : FSavedEncoders) {
    if (s.par) CallIfBound(av::avcodec_parameters_free, &s.par);
    if (s.pending) CallIfBound(av::av_frame_free, &s.pending);
  }
  FSavedEncoders.clear();
}

TCustomFFmpeg::TSavedEncoder* TCustomFFmpeg::SavedEncoderOf(const TOutputStream* ost) {
  if (!FJoinMode) return nullptr;
  const TOutputStream* owner = ost->join_twin ? ost->join_twin : ost;
  for (int i = 0; i < Fnb_output_streams_join && i < static_cast<int>(FSavedEncoders.size()); ++i)
    if (Foutput_streams[i].get() == owner) return &FSavedEncoders[i];
  return nullptr;
}

TCustomFFmpeg::TSavedEncoder* TCustomFFmpeg::RunningOnEncoder(const TOutputStream* ost) {
  TSavedEncoder* saved = SavedEncoderOf(ost);
  return saved && saved->runs_on ? saved : nullptr;
}

AVCodecContext* TCustomFFmpeg::RenewEncoderContext(TOutputStream* ost) {
  int k = -1;
  for (int i = 0; i < Fnb_output_streams_join; ++i)
    if (Foutput_streams[i].get() == ost) k = i;
  if (k < 0 || k >= static_cast<int>(FSavedEncoders.size()) || !FSavedEncoders[k].par)
    FatalError("Error initializing the output stream codec context.");
  const TSavedEncoder& saved = FSavedEncoders[k];
  AVCodecContext* fresh = av::avcodec_alloc_context3(ost->enc);
  if (!fresh) FatalError("Error allocating the encoding context.");
  if (av::avcodec_parameters_to_context(fresh, saved.par) < 0) {
    av::avcodec_free_context(&fresh);
    FatalError("Error initializing the output stream codec context.");
  }
  fresh->codec_id = ost->codec_id_bak;
  fresh->time_base = saved.time_base;
  fresh->flags = saved.flags;
  fresh->flags2 = saved.flags2;
  fresh->bit_rate = saved.bit_rate;
  fresh->global_quality = saved.global_quality;
  fresh->compression_level = saved.compression_level;
  fresh->strict_std_compliance = saved.strict;
  fresh->max_b_frames = ost->max_b_frames;
  // The old context goes; segment 0's record owns whichever context is current.
  AVCodecContext* old = ost->enc_ctx;
  ost->enc_ctx = fresh;
  av::avcodec_free_context(&old);
  return fresh;
}

void TCustomFFmpeg::transcode_cleanup() {
  CloseListedDecoders();
  CloseListedEncoders();
  for (auto& saved : FSavedEncoders) av::av_frame_free(&saved.pending);
  const size_t owners = FJoinMode ? std::min<size_t>(Fnb_output_streams_join, Foutput_streams.size())
                                  : Foutput_streams.size();
  for (size_t i = 0; i < owners; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->logfile) {
      std::fclose(ost->logfile);
      ost->logfile = nullptr;
    }
    ost->forced_kf_pts.clear();
    if (ost->apad) av::av_freep(&ost->apad);
    if (ost->disposition) av::av_freep(&ost->disposition);
    av::av_dict_free(&ost->encoder_opts);
    av::av_dict_free(&ost->swr_opts);
    av::av_dict_free(&ost->resample_opts);
    av::av_dict_free(&ost->bsf_args);
  }
  FTranscodeCleanuped = true;
}
