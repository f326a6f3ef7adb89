// Freeing the job records, and the repeated records of join mode.
#include "Src/engine/FFmpegOptRecords.h"

#include <cstring>

#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/UnicodeProtocol.h"

using namespace ffmpegopt_detail;

namespace {

void FreeText(char*& p) {
  if (p) CallIfBound(av::av_free, static_cast<void*>(p));
  p = nullptr;
}

void FreeDict(AVDictionary*& d) {
  if (d) CallIfBound(av::av_dict_free, &d);
  d = nullptr;
}

void FreeFrame(AVFrame*& f) {
  if (f) CallIfBound(av::av_frame_free, &f);
  f = nullptr;
}

char* CopyText(const char* p) {
  if (!p) return nullptr;
  char* copy = av::av_strdup(p);
  if (!copy) throw std::bad_alloc();
  return copy;
}

}  // namespace

TInputReopen::~TInputReopen() {
  FreeDict(format_opts);
  FreeDict(codec_opts);
}

TInputFile::~TInputFile() {
  // Opened through OpenUnicodeInput, so closed through its partner; a parked input's context
  // is its shell.
  if (ctx && ctx != shell.get() && av::avformat_close_input) CloseUnicodeInput(&ctx);
  ctx = nullptr;
  shell.reset();
}

TInputStream::~TInputStream() {
  if (dec_ctx) CallIfBound(av::avcodec_free_context, &dec_ctx);
  FreeFrame(decoded_frame);
  FreeFrame(filter_frame);
  FreeDict(decoder_opts);
  CallIfBound(av::av_channel_layout_uninit, &resample_channel_layout);
  CallIfBound(av::avsubtitle_free, &prev_sub.subtitle);
  FreeFrame(sub2video.frame);
  FreeText(hwaccel_device);
}

std::unique_ptr<TOutputFile> TOutputFile::CloneForJoin(TOutputFile& twin) {
  auto clone = std::make_unique<TOutputFile>();
  clone->ctx = twin.ctx;
  clone->opts = twin.opts;
  clone->ost_index = twin.ost_index;
  clone->recording_time = twin.recording_time;
  clone->start_time = twin.start_time;
  clone->limit_filesize = twin.limit_filesize;
  clone->shortest = twin.shortest;
  clone->join_twin = &twin;
  return clone;
}

TOutputFile::~TOutputFile() {
  if (join_twin) return;  // everything it refers to is the twin's
  if (ctx) {
    // Through the context's own close hook, so that the program's file protocol sees it.
    // The file was opened by OpenUnicodeIO or avio_open2; CloseUnicodeIO closes either.
    if (ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE) && ctx->pb && av::avio_closep)
      CloseUnicodeIO(&ctx->pb);
    CallIfBound(av::avformat_free_context, ctx);
    ctx = nullptr;
  }
  FreeDict(opts);
}

std::unique_ptr<TOutputStream> TOutputStream::CloneForJoin(TOutputStream& twin) {
  auto clone = std::make_unique<TOutputStream>();
  TOutputStream& c = *clone;
  c.file_index = twin.file_index;
  c.index = twin.index;
  c.source_index = twin.source_index;
  c.st = twin.st;
  c.encoding_needed = twin.encoding_needed;
  c.frame_number = twin.frame_number;
  c.sync_ist = twin.sync_ist;
  c.sync_opts = twin.sync_opts;
  c.first_pts = twin.first_pts;
  c.last_mux_dts = twin.last_mux_dts;
  c.bitstream_filters = twin.bitstream_filters;
  c.enc_ctx = twin.enc_ctx;
  c.enc = twin.enc;
  c.max_frames = twin.max_frames;
  c.last_droped = twin.last_droped;
  c.frame_rate = twin.frame_rate;
  c.force_fps = twin.force_fps;
  c.top_field_first = twin.top_field_first;
  c.frame_aspect_ratio = twin.frame_aspect_ratio;
  c.forced_kf_pts = twin.forced_kf_pts;
  c.forced_kf_index = twin.forced_kf_index;
  c.forced_keyframes = twin.forced_keyframes;
  c.forced_keyframes_pexpr = twin.forced_keyframes_pexpr;
  std::memcpy(c.forced_keyframes_expr_const_values, twin.forced_keyframes_expr_const_values,
              sizeof c.forced_keyframes_expr_const_values);
  c.audio_channels_map = twin.audio_channels_map;
  c.logfile_prefix = twin.logfile_prefix;
  c.logfile = twin.logfile;
  c.filter = twin.filter;
  c.avfilter = CopyText(twin.avfilter);
  c.filters = twin.filters;
  c.filters_script = twin.filters_script;
  c.sws_flags = twin.sws_flags;
  c.encoder_opts = twin.encoder_opts;
  c.swr_opts = twin.swr_opts;
  c.resample_opts = twin.resample_opts;
  c.bsf_args = twin.bsf_args;
  c.apad = twin.apad;
  c.finished = twin.finished;
  c.unavailable = twin.unavailable;
  c.stream_copy = twin.stream_copy;
  c.attachment_filename = twin.attachment_filename;
  c.copy_initial_nonkeyframes = twin.copy_initial_nonkeyframes;
  c.copy_prior_start = twin.copy_prior_start;
  c.disposition = twin.disposition;
  c.keep_pix_fmt = twin.keep_pix_fmt;
  c.data_size = twin.data_size;
  c.packets_written = twin.packets_written;
  c.frames_encoded = twin.frames_encoded;
  c.samples_encoded = twin.samples_encoded;
  c.codec_id_bak = twin.codec_id_bak;
  c.opts_bak = twin.opts_bak;
  c.max_b_frames = twin.max_b_frames;
  c.not_show_fps = twin.not_show_fps;
  c.encoder_flushed = twin.encoder_flushed;
  c.last_pts = twin.last_pts;
  c.last_dts = twin.last_dts;
  c.is_filter_codec_opts = twin.is_filter_codec_opts;
  c.is_avcodec_opened = twin.is_avcodec_opened;
  c.join_twin = &twin;
  return clone;
}

TOutputStream::~TOutputStream() {
  // A clone's own: its filter text, frames and parser.
  FreeText(avfilter);
  FreeFrame(filtered_frame);
  FreeFrame(last_frame);
  if (parser) CallIfBound(av::av_parser_close, parser);
  parser = nullptr;
  if (join_twin) return;  // the rest is the twin's

  if (bitstream_filters) CallIfBound(av::av_bsf_free, &bitstream_filters);
  if (enc_ctx) {
    // The two-pass statistics read for pass 2 are the job's to free: the codec context leaves
    // them, and a run whose encoder never opened (a log it refused) frees them nowhere else.
    CallIfBound(av::av_freep, static_cast<void*>(&enc_ctx->stats_in));
    CallIfBound(av::avcodec_free_context, &enc_ctx);
  }
  FreeText(forced_keyframes);
  if (forced_keyframes_pexpr) CallIfBound(av::av_expr_free, forced_keyframes_pexpr);
  forced_keyframes_pexpr = nullptr;
  FreeText(logfile_prefix);
  if (logfile) std::fclose(logfile);
  logfile = nullptr;
  FreeText(filters);
  FreeText(filters_script);
  FreeDict(encoder_opts);
  FreeDict(swr_opts);
  FreeDict(resample_opts);
  FreeDict(bsf_args);
  FreeText(apad);
  FreeText(attachment_filename);
  FreeText(disposition);
  FreeDict(opts_bak);
}

TInputFilter::~TInputFilter() { FreeText(name); }

TOutputFilter::~TOutputFilter() {
  FreeText(name);
  if (out_tmp) CallIfBound(av::avfilter_inout_free, &out_tmp);
}

TFilterGraph::~TFilterGraph() {
  // The pads' filter contexts live in the graph: drop the pads first, then the graph.
  inputs.clear();
  outputs.clear();
  if (graph) CallIfBound(av::avfilter_graph_free, &graph);
  FreeText(graph_desc);
}
