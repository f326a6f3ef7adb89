// Filter graphs as a whole: making a simple graph for one stream, parsing and (re)configuring
// a graph, binding a complex graph's inputs to input streams and its outputs to new output
// streams. The sources, sinks and automatic filters are in FFmpegOpt_FilterPads.cpp.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

// Builds a graph with exactly one input filter and one output filter and no graph text. Because
// graph_desc stays null, configure_filtergraph treats it as simple and takes its text from the
// output stream's avfilter. Both stream and graph point at each other's filters, and Ffiltergraphs
// owns the graph.
TFilterGraph* TCustomFFmpegOpt::init_simple_filtergraph(TInputStream* ist, TOutputStream* ost) {
  auto fg = std::make_unique<TFilterGraph>();
  // The index is the position the graph takes after the push_back below. For example, with two
  // graphs already listed it gets index 2.
  fg->index = static_cast<int>(Ffiltergraphs.size());

  auto ofilter = std::make_unique<TOutputFilter>();
  ofilter->ost = ost;
  ofilter->graph = fg.get();
  // These raw pointers are taken before the unique_ptr is moved into the graph. They stay valid
  // because moving the unique_ptr does not move the heap object.
  ost->filter = ofilter.get();
  fg->outputs.push_back(std::move(ofilter));

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg.get();
  ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));

  Ffiltergraphs.push_back(std::move(fg));
  return Ffiltergraphs.back().get();
}

// Returns 1 when any of fg's input filters reads from ist, found by a linear scan.
int TCustomFFmpegOpt::ist_in_filtergraph(TFilterGraph* fg, TInputStream* ist) {
  for (const auto& in : fg->inputs)
    if (in->ist == ist) return 1;
  return 0;
}

// Graphs that already own an AVFilterGraph are skipped. The loop stops at the first failure, so
// later graphs stay unconfigured.
int TCustomFFmpegOpt::configure_complex_filters() {
  for (auto& fg : Ffiltergraphs) {
    if (fg->graph) continue;
    const int ret = configure_filtergraph(fg.get());
    if (ret < 0) return ret;
  }
  return 0;
}

namespace {

// "key=value:key=value" of a dictionary, in its order.
std::string DictArgs(const AVDictionary* d) {
  // Joins the entries in dictionary order. For example, {a=1, b=2} gives "a=1:b=2"; an empty or
  // null dictionary gives "".
  std::string args;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (!args.empty()) args += ':';
    args += e->key;
    args += '=';
    args += e->value;
  }
  return args;
}

}  // namespace

// A null graph_desc chooses the simple path, and a null graph means this is the first
// configuration. Every call frees any previous AVFilterGraph and rebuilds it from the same text,
// so a reconfiguration replaces all filter contexts held in the input and output filters.
int TCustomFFmpegOpt::configure_filtergraph(TFilterGraph* fg) {
  const bool simple = fg->graph_desc == nullptr;
  const bool first = fg->graph == nullptr;
  // A simple graph takes its text from its single output stream, so exactly one output bound to a
  // stream is required.
  if (simple && (fg->outputs.size() != 1 || !fg->outputs[0]->ost)) return AVERROR(EINVAL);
  const char* graph_desc = simple ? fg->outputs[0]->ost->avfilter : fg->graph_desc;
  if (!graph_desc) return AVERROR(EINVAL);

  if (fg->graph) av::avfilter_graph_free(&fg->graph);
  fg->graph = av::avfilter_graph_alloc();
  if (!fg->graph) return AVERROR(ENOMEM);

  if (simple) {
    TOutputStream* ost = fg->outputs[0]->ost;
    // The scaler flags go in hex. For example, sws_flags 4 gives "flags=0x4".
    const std::string sws = Format("flags=0x%X", static_cast<unsigned>(ost->sws_flags));
    av::av_freep(&fg->graph->scale_sws_opts);
    fg->graph->scale_sws_opts = av::av_strdup(sws.c_str());
    const std::string swr = DictArgs(ost->swr_opts);
    // The resampler options are set on the graph only when the stream's dictionary has entries.
    if (!swr.empty()) av::av_opt_set(fg->graph, "aresample_swr_opts", swr.c_str(), 0);
    // resample_opts served the libavresample of older generations; 5.1 has none.
    if (const AVDictionaryEntry* e = av::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
      av::av_opt_set(fg->graph, "threads", e->value, 0);
  }

  AVFilterInOut* in_list = nullptr;
  AVFilterInOut* out_list = nullptr;
  // Parsing yields the lists of unconnected inputs and outputs. The wrappers below free them on
  // every return path.
  int ret = av::avfilter_graph_parse2(fg->graph, graph_desc, &in_list, &out_list);
  ff::FilterInOutPtr inputs(in_list), outputs(out_list);
  if (ret < 0) return ret;

  // A simple graph must leave exactly one open input and one open output, each list having a
  // single element.
  if (simple && (!inputs || inputs->next || !outputs || outputs->next)) {
    av::av_log(nullptr, AV_LOG_ERROR,
               "Simple filtergraph \"%s\" does not have exactly one input and output.\n",
               graph_desc);
    return AVERROR(EINVAL);
  }

  // Input filters, and with them the bindings to input streams, are made only on a complex graph's
  // first configuration. Later passes reuse fg->inputs, matched to the pads by position.
  if (!simple && first)
    for (AVFilterInOut* cur = inputs.get(); cur; cur = cur->next) init_input_filter(fg, cur);

  size_t i = 0;
  for (AVFilterInOut* cur = inputs.get(); cur; cur = cur->next, ++i) {
    // More open pads than input filters means the graph text changed shape between passes.
    if (i >= fg->inputs.size()) return AVERROR(EINVAL);
    ret = configure_input_filter(fg, fg->inputs[i].get(), cur);
    if (ret < 0) return ret;
  }
  inputs.reset();

  // Outputs are configured now for a simple graph and on any reconfiguration. A complex graph's
  // first pass leaves them for init_output_filter.
  if (!first || simple) {
    // An output that fails shows in avfilter_graph_config as an unconnected pad.
    i = 0;
    // Pads and output filters are paired by position, up to the shorter list. A failing pad is not
    // reported here.
    for (AVFilterInOut* cur = outputs.get(); cur && i < fg->outputs.size(); cur = cur->next, ++i)
      configure_output_filter(fg, fg->outputs[i].get(), cur);
    outputs.reset();
    ret = av::avfilter_graph_config(fg->graph, nullptr);
    if (ret < 0) return ret;
  } else {
    // A complex graph's outputs wait for the output opening to give them their streams.
    AVFilterInOut* cur = outputs.release();
    while (cur) {
      AVFilterInOut* next = cur->next;
      cur->next = nullptr;
      auto ofilter = std::make_unique<TOutputFilter>();
      ofilter->graph = fg;
      ofilter->out_tmp = cur;
      fg->outputs.push_back(std::move(ofilter));
      cur = next;
    }
  }

  // Set after the first configuration. configure_input_audio_filter adds first_pts=0 only while
  // this is still zero.
  fg->reconfiguration = 1;

  // For audio encoders that need a fixed frame size, the sink is told to deliver frames of the
  // encoder's frame_size. Outputs deferred on a complex graph's first pass have no sink yet and
  // are skipped.
  for (const auto& ofilter : fg->outputs) {
    TOutputStream* ost = ofilter->ost;
    if (ost && ofilter->filter && ost->enc && ost->enc->type == AVMEDIA_TYPE_AUDIO &&
        !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      av::av_buffersink_set_frame_size(ofilter->filter, ost->enc_ctx->frame_size);
  }
  return 0;
}

// A labelled pad such as "1:a:0" selects file 1 and specifier "a:0". An unlabelled pad takes the
// first input stream of the pad's type that is still discarded. Any failure ends the job through
// FatalError.
void TCustomFFmpegOpt::init_input_filter(TFilterGraph* fg, AVFilterInOut* in) {
  const AVMediaType type = av::avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
    FatalError("Only video and audio filters supported currently.");

  TInputStream* ist = nullptr;
  if (in->name) {
    char* p = nullptr;
    // strtol with base 0 also reads hex or octal indexes, and leaves p after the digits. A label
    // with no leading number yields 0, with p at its start, so the whole label becomes the
    // specifier.
    const long file_idx = std::strtol(in->name, &p, 0);
    if (file_idx < 0 || file_idx >= static_cast<long>(Finput_files.size()))
      FatalErrorFmt("Invalid file index %d in filtergraph description %s.",
                    static_cast<int>(file_idx), fg->graph_desc);
    AVFormatContext* s = Finput_files[file_idx]->ctx;
    const char* spec = (*p == ':') ? p + 1 : p;
    for (unsigned i = 0; i < s->nb_streams; ++i) {
      AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
      // A subtitle stream can feed a video input through its pictures.
      if (stream_type != type &&
          !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
        continue;
      if (check_stream_specifier(s, s->streams[i], spec) == 1) {
        // The global stream index is the file's ist_index offset plus the stream's index within
        // the file.
        ist = Finput_streams[Finput_files[file_idx]->ist_index + i].get();
        break;
      }
    }
    if (!ist)
      FatalErrorFmt("Stream specifier \"%s\" in filtergraph description %s matches no streams.",
                    spec, fg->graph_desc);
  } else {
    for (const auto& candidate : Finput_streams) {
      // A stream that is still discarded has not been claimed by another user.
      if (candidate->st->codecpar->codec_type == type && candidate->discard) {
        ist = candidate.get();
        break;
      }
    }
    if (!ist)
      FatalErrorFmt("Cannot find a matching stream for unlabeled input pad %d on filter %s",
                    in->pad_idx, in->filter_ctx->name);
  }

  // Claiming the stream undiscards it both here and in the demuxer, and ORs in the filtering bit
  // of decoding_needed.
  ist->discard = 0;
  ist->decoding_needed |= 2;  // decoded for filtering
  ist->st->discard = AVDISCARD_NONE;

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg;
  ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));
}

// Completes a complex graph's output once its output file is being opened. It makes a new stream
// of the pad's type in oc and links stream and filter both ways. It rejects stream copy and
// per-stream -vf/-af/-filter_script, builds the sink chain, then frees the pending AVFilterInOut.
void TCustomFFmpegOpt::init_output_filter(TOutputFilter* ofilter, TOptionsContext* o,
                                          AVFormatContext* oc) {
  TOutputStream* ost = nullptr;
  switch (av::avfilter_pad_get_type(ofilter->out_tmp->filter_ctx->output_pads,
                                    ofilter->out_tmp->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      ost = new_video_stream(o, oc, -1);
      break;
    case AVMEDIA_TYPE_AUDIO:
      ost = new_audio_stream(o, oc, -1);
      break;
    default:
      FatalError("Only video and audio filters are supported currently.");
  }
  ost->filter = ofilter;
  ofilter->ost = ost;

  // The check runs on the stream that was just made, so stream-copy settings from the options
  // context are caught here.
  if (ost->stream_copy)
    FatalErrorFmt("Streamcopy requested for output stream %d:%d, which is fed from a complex "
                  "filtergraph. Filtering and streamcopy cannot be used together.",
                  ost->file_index, ost->index);
  if (ost->avfilter && (ost->filters || ost->filters_script)) {
    const char* opt = ost->filters ? "-vf/-af/-filter" : "-filter_script";
    FatalErrorFmt("%s \"%s\" was specified through the %s option for output stream %d:%d, which "
                  "is fed from a complex filtergraph.\r\n%s and -filter_complex cannot be used "
                  "together for the same stream.",
                  ost->filters ? "Filtergraph" : "Filtergraph script",
                  ost->filters ? ost->filters : ost->filters_script, opt, ost->file_index,
                  ost->index, opt);
  }

  if (configure_output_filter(ofilter->graph, ofilter, ofilter->out_tmp) < 0)
    FatalError("Error configuring filter.");
  // After configuration the pad description is no longer needed, and av_freep nulls out_tmp.
  av::avfilter_inout_free(&ofilter->out_tmp);
}

// Compares a decoded frame with the stream's recorded resample_* parameters, stores any new values
// and returns 1 if anything changed. Audio compares format, rate, channel count and layout; video
// compares width, height and pixel format.
int TCustomFFmpegOpt::ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame) {
  TInputStream* ist = ifilter->ist;
  int changed = 0;
  auto take = [&changed](int& field, int value) {
    if (field != value) {
      field = value;
      changed = 1;
    }
  };
  if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    take(ist->resample_sample_fmt, frame->format);
    take(ist->resample_sample_rate, frame->sample_rate);
    take(ist->resample_channels, frame->ch_layout.nb_channels);
    // A nonzero compare result means the layouts differ. The old layout is uninitialised before
    // the copy so that any channel map it allocated is released.
    if (av::av_channel_layout_compare(&ist->resample_channel_layout, &frame->ch_layout) != 0) {
      av::av_channel_layout_uninit(&ist->resample_channel_layout);
      av::av_channel_layout_copy(&ist->resample_channel_layout, &frame->ch_layout);
      changed = 1;
    }
  } else {
    take(ist->resample_width, frame->width);
    take(ist->resample_height, frame->height);
    take(ist->resample_pix_fmt, frame->format);
  }
  return changed;
}
