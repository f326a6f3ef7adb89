// The ends of a filter graph: the buffer sources fed by input streams, the buffer sinks read
// for output streams, and the filters put around the user's text for the encoder's formats,
// channel maps, -async, -vol, -apad and the -ss/-t/-to trims.
#include <cinttypes>
#include <cstring>
#include <string>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

namespace {

// The pad's description: the filter's name, with the pad's name when it has several.
char* DescribeFilterLink(AVFilterInOut* inout, bool in) {
  // The text comes from av_strdup and belongs to the caller; the filter's next configuration frees
  // it with av_freep. A pad on a filter with a single pad is named by the filter's name alone.
  AVFilterContext* ctx = inout->filter_ctx;
  const AVFilterPad* pads = in ? ctx->input_pads : ctx->output_pads;
  const unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
  std::string text = ctx->filter->name;
  if (nb_pads > 1) {
    text += ':';
    text += av::avfilter_pad_get_name(pads, inout->pad_idx);
  }
  return av::av_strdup(text.c_str());
}

// A layout as the filters take it: its mask in hex where it has one, else its name.
std::string LayoutText(const AVChannelLayout& layout) {
  // Native-order layouts are given as their mask. For example, stereo's FL|FR mask gives "0x3".
  if (layout.order == AV_CHANNEL_ORDER_NATIVE)
    return Format("0x%" PRIx64, static_cast<uint64_t>(layout.u.mask));
  // Other orders use the described name, cut to fit the 128-byte buffer.
  char text[128] = {};
  av::av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

// Links `filter` (made with the given name and arguments) after *last and makes it the last.
int AppendFilter(AVFilterGraph* graph, AVFilterContext** last, int* pad_idx, const char* filter,
                 const std::string& name, const char* args) {
  // The new filter's input 0 is linked from pad *pad_idx of *last, and then the cursor moves to
  // the new filter's output 0. On failure the cursor is left unchanged, though a created filter
  // stays in the graph.
  AVFilterContext* ctx = nullptr;
  int ret = av::avfilter_graph_create_filter(&ctx, av::avfilter_get_by_name(filter), name.c_str(),
                                             args, nullptr, graph);
  if (ret < 0) return ret;
  ret = av::avfilter_link(*last, *pad_idx, ctx, 0);
  if (ret < 0) return ret;
  *last = ctx;
  *pad_idx = 0;
  return 0;
}

// Each list ends with AV_PIX_FMT_NONE, which every loop over these lists relies on as its stop.
const AVPixelFormat kMjpegFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P,
                                       AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE};
const AVPixelFormat kLjpegFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                       AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                       AV_PIX_FMT_BGRA,     AV_PIX_FMT_NONE};

// FFmpeg 5.1's MJPEG encoder lists limited-range formats too but refuses them unless unofficial
// formats are allowed: at the stricter levels only the full-range ones may be offered.
const AVPixelFormat kMjpegFullRangeFormats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                                AV_PIX_FMT_NONE};

// The encoder's pixel formats, or the wider JPEG lists when unofficial formats are allowed.
const AVPixelFormat* EncoderPixFmts(const AVCodecContext* enc_ctx, const AVCodec* codec) {
  // Lower compliance values are more permissive, so this branch is the unofficial level or looser.
  // At stricter levels MJPEG gets only the full-range list, and every other codec keeps its own
  // list.
  if (enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL) {
    if (codec->id == AV_CODEC_ID_MJPEG) return kMjpegFormats;
    if (codec->id == AV_CODEC_ID_LJPEG) return kLjpegFormats;
  } else if (codec->id == AV_CODEC_ID_MJPEG) {
    return kMjpegFullRangeFormats;
  }
  return codec->pix_fmts;
}

}  // namespace

// Keeps target when the encoder's list contains it. Otherwise it returns the best candidate found
// by av_find_best_pix_fmt_of_2 over the whole list. Alpha is inferred from an even component
// count: 4 for RGBA or 2 for gray with alpha means alpha, 3 for YUV means none.
AVPixelFormat TCustomFFmpegOpt::choose_pixel_fmt(AVCodecContext* enc_ctx, const AVCodec* codec,
                                                 AVPixelFormat target) {
  if (!codec || !codec->pix_fmts) return target;
  const AVPixelFormat* p = EncoderPixFmts(enc_ctx, codec);
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(target);
  const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
  AVPixelFormat best = AV_PIX_FMT_NONE;
  for (; *p != AV_PIX_FMT_NONE; ++p) {
    best = av::av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
    // Breaking here leaves p on target, so the terminator check below fails and target is
    // returned.
    if (*p == target) break;
  }
  // Reaching the terminator means target is not listed, and best has then been folded over every
  // entry.
  if (*p == AV_PIX_FMT_NONE) {
    if (target != AV_PIX_FMT_NONE)
      av::av_log(nullptr, AV_LOG_WARNING,
                 "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
                 S(av::av_get_pix_fmt_name(target)), codec->name,
                 S(av::av_get_pix_fmt_name(best)));
    return best;
  }
  return target;
}

// The encoder context's sample format is kept when the codec lists it. Otherwise it is replaced by
// the codec's first listed format.
void TCustomFFmpegOpt::choose_sample_fmt(AVCodecContext* enc_ctx, const AVCodec* codec) {
  if (!codec || !codec->sample_fmts) return;
  const AVSampleFormat* p = codec->sample_fmts;
  for (; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == enc_ctx->sample_fmt) return;
  if ((codec->capabilities & AV_CODEC_CAP_LOSSLESS) &&
      av::av_get_sample_fmt_name(enc_ctx->sample_fmt) > av::av_get_sample_fmt_name(codec->sample_fmts[0]))
    av::av_log(nullptr, AV_LOG_ERROR, "Conversion will not be lossless.\n");
  // The warning is skipped when the current format has no name, as with AV_SAMPLE_FMT_NONE.
  if (av::av_get_sample_fmt_name(enc_ctx->sample_fmt))
    av::av_log(nullptr, AV_LOG_WARNING,
               "Incompatible sample format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
               av::av_get_sample_fmt_name(enc_ctx->sample_fmt), codec->name,
               S(av::av_get_sample_fmt_name(codec->sample_fmts[0])));
  enc_ctx->sample_fmt = codec->sample_fmts[0];
}

namespace {

// The pixel formats the stream's encoder takes, as the "format" filter's argument; "" when
// any will do.
std::string ChoosePixFmts(TOutputStream* ost, TCustomFFmpegOpt& job, AVFilterGraph* graph) {
  // The strict option is copied onto the encoder context first, so that EncoderPixFmts sees the
  // compliance level the user asked for.
  if (const AVDictionaryEntry* strict = av::av_dict_get(ost->encoder_opts, "strict", nullptr, 0))
    av::av_opt_set(ost->enc_ctx, "strict", strict->value, 0);
  // keep_pix_fmt turns off automatic conversion for the whole graph and offers only the encoder
  // context's own format, or nothing.
  if (ost->keep_pix_fmt) {
    av::avfilter_graph_set_auto_convert(graph, AVFILTER_AUTO_CONVERT_NONE);
    if (ost->enc_ctx->pix_fmt == AV_PIX_FMT_NONE) return "";
    return S(av::av_get_pix_fmt_name(ost->enc_ctx->pix_fmt));
  }
  if (ost->enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
    return S(av::av_get_pix_fmt_name(job.choose_pixel_fmt(ost->enc_ctx, ost->enc, ost->enc_ctx->pix_fmt)));
  if (!ost->enc || !ost->enc->pix_fmts) return "";
  std::string list;
  // The list is '|'-joined for the format filter. For example, MJPEG at a strict level gives
  // "yuvj420p|yuvj422p|yuvj444p".
  for (const AVPixelFormat* p = EncoderPixFmts(ost->enc_ctx, ost->enc); *p != AV_PIX_FMT_NONE; ++p) {
    if (!list.empty()) list += '|';
    list += S(av::av_get_pix_fmt_name(*p));
  }
  return list;
}

// A format already set on the encoder context wins. Otherwise the encoder's whole list is used,
// and "" means no constraint.
std::string ChooseSampleFmts(const TOutputStream* ost) {
  if (ost->enc_ctx->sample_fmt != AV_SAMPLE_FMT_NONE)
    return S(av::av_get_sample_fmt_name(ost->enc_ctx->sample_fmt));
  std::string list;
  if (ost->enc && ost->enc->sample_fmts)
    for (const AVSampleFormat* p = ost->enc->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p) {
      if (!list.empty()) list += '|';
      list += S(av::av_get_sample_fmt_name(*p));
    }
  return list;
}

// A set rate gives, for example, "48000". Otherwise the encoder's zero-terminated list gives
// something like "44100|48000".
std::string ChooseSampleRates(const TOutputStream* ost) {
  if (ost->enc_ctx->sample_rate) return std::to_string(ost->enc_ctx->sample_rate);
  std::string list;
  if (ost->enc && ost->enc->supported_samplerates)
    for (const int* p = ost->enc->supported_samplerates; *p; ++p) {
      if (!list.empty()) list += '|';
      list += std::to_string(*p);
    }
  return list;
}

// The encoder's layout list ends at an entry with zero channels.
std::string ChooseChannelLayouts(const TOutputStream* ost) {
  if (ost->enc_ctx->ch_layout.nb_channels > 0) return LayoutText(ost->enc_ctx->ch_layout);
  std::string list;
  if (ost->enc && ost->enc->ch_layouts)
    for (const AVChannelLayout* p = ost->enc->ch_layouts; p->nb_channels; ++p) {
      if (!list.empty()) list += '|';
      list += LayoutText(*p);
    }
  return list;
}

}  // namespace

// Adds nothing when neither bound is given (duration INT64_MAX and start AV_NOPTS_VALUE).
// Otherwise it chooses trim or atrim from the type of the cursor's pad and appends it to the
// chain.
int TCustomFFmpegOpt::insert_trim(int64_t start_time, int64_t duration,
                                  AVFilterContext** last_filter, int* pad_idx,
                                  const char* filter_name) {
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE) return 0;
  AVFilterGraph* graph = (*last_filter)->graph;
  const AVMediaType type = av::avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
  const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* trim = av::avfilter_get_by_name(name);
  if (!trim) {
    av::av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }
  // The filter is allocated uninitialised so that its options can be set before avfilter_init_str
  // initialises it.
  AVFilterContext* ctx = av::avfilter_graph_alloc_filter(graph, trim, filter_name);
  if (!ctx) return AVERROR(ENOMEM);
  int ret = 0;
  if (duration != INT64_MAX)
    ret = av::av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE)
    ret = av::av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av::av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", name);
    return ret;
  }
  ret = av::avfilter_init_str(ctx, nullptr);
  if (ret < 0) return ret;
  ret = av::avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0) return ret;
  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

// The link description is rebuilt on each configuration. Pads other than video or audio throw.
int TCustomFFmpegOpt::configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                              AVFilterInOut* out) {
  av::av_freep(&ofilter->name);
  ofilter->name = DescribeFilterLink(out, false);
  switch (av::avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      return configure_output_video_filter(fg, ofilter, out);
    case AVMEDIA_TYPE_AUDIO:
      return configure_output_audio_filter(fg, ofilter, out);
    default:
      throw FFmpegException("Never occur");
  }
}

// Builds the chain pad → optional scale → optional format → optional trim → buffersink. The sink
// is created first so that ofilter->filter exists even if a later step fails.
int TCustomFFmpegOpt::configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                                    AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  const TOutputFile* of = Foutput_files[ost->file_index].get();
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  const std::string name = Format("output stream %d:%d", ost->file_index, ost->index);
  int ret = av::avfilter_graph_create_filter(&ofilter->filter, av::avfilter_get_by_name("buffersink"),
                                             name.c_str(), nullptr, nullptr, fg->graph);
  if (ret < 0) return ret;

  // The scale filter is added when either dimension is set. For example, 1280x720 with sws_flags 4
  // gives "1280:720:0x4".
  if (ost->enc_ctx->width || ost->enc_ctx->height) {
    const std::string args = Format("%d:%d:0x%X", ost->enc_ctx->width, ost->enc_ctx->height,
                                    static_cast<unsigned>(ost->sws_flags));
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "scale",
                       Format("scaler for output stream %d:%d", ost->file_index, ost->index),
                       args.c_str());
    if (ret < 0) return ret;
  }

  const std::string pix_fmts = ChoosePixFmts(ost, *this, fg->graph);
  if (!pix_fmts.empty()) {
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "format",
                       Format("pixel format for output stream %d:%d", ost->file_index, ost->index),
                       pix_fmts.c_str());
    if (ret < 0) return ret;
  }

  const std::string trim = Format("trim for output stream %d:%d", ost->file_index, ost->index);
  // Output trims use the output file's -ss and -t values.
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0) return ret;
  return av::avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

// Builds the chain pad → optional pan → optional aformat → optional apad → optional trim →
// abuffersink. all_channel_counts lets the sink accept any channel count.
int TCustomFFmpegOpt::configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                                    AVFilterInOut* out) {
  TOutputStream* ost = ofilter->ost;
  const TOutputFile* of = Foutput_files[ost->file_index].get();
  AVCodecContext* codec = ost->enc_ctx;
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;

  const std::string name = Format("output stream %d:%d", ost->file_index, ost->index);
  int ret = av::avfilter_graph_create_filter(&ofilter->filter, av::avfilter_get_by_name("abuffersink"),
                                             name.c_str(), nullptr, nullptr, fg->graph);
  if (ret < 0) return ret;
  ret = av::av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;

  // For example, the map {1, 0} gives "0x3|c0=c1|c1=c0". Entries of -1 are skipped, so those
  // output channels get no definition.
  if (!ost->audio_channels_map.empty()) {
    AVChannelLayout layout{};
    av::av_channel_layout_default(&layout, static_cast<int>(ost->audio_channels_map.size()));
    std::string args = LayoutText(layout);
    av::av_channel_layout_uninit(&layout);
    // This generation's pan takes its channel definitions after "|".
    for (size_t i = 0; i < ost->audio_channels_map.size(); ++i)
      if (ost->audio_channels_map[i] != -1)
        args += Format("|c%d=c%d", static_cast<int>(i), ost->audio_channels_map[i]);
    FFLogger().Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-map_channel",
                   "pan", args.c_str());
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "pan", "pan", args.c_str());
    if (ret < 0) return ret;
  }

  // A layout with unspecified order is replaced by the default layout for the same channel count,
  // so LayoutText can write it as a mask.
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && codec->ch_layout.nb_channels > 0) {
    const int channels = codec->ch_layout.nb_channels;
    av::av_channel_layout_uninit(&codec->ch_layout);
    av::av_channel_layout_default(&codec->ch_layout, channels);
  }

  const std::string sample_fmts = ChooseSampleFmts(ost);
  const std::string sample_rates = ChooseSampleRates(ost);
  const std::string channel_layouts = ChooseChannelLayouts(ost);
  // Each present part ends with ':'. For example:
  // "sample_fmts=s16:sample_rates=48000:channel_layouts=0x3:".
  if (!sample_fmts.empty() || !sample_rates.empty() || !channel_layouts.empty()) {
    std::string args;
    if (!sample_fmts.empty()) args += "sample_fmts=" + sample_fmts + ":";
    if (!sample_rates.empty()) args += "sample_rates=" + sample_rates + ":";
    if (!channel_layouts.empty()) args += "channel_layouts=" + channel_layouts + ":";
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "aformat",
                       Format("audio format for output stream %d:%d", ost->file_index, ost->index),
                       args.c_str());
    if (ret < 0) return ret;
  }

  // Padding is added only under -shortest and only when the output file has a video stream to end
  // the output.
  if (ost->apad && of->shortest) {
    bool has_video = false;
    for (unsigned i = 0; i < of->ctx->nb_streams; ++i)
      if (of->ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
    if (has_video) {
      FFLogger().Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-apad",
                     "apad", ost->apad);
      ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "apad", "apad", ost->apad);
      if (ret < 0) return ret;
    }
  }

  const std::string trim = Format("trim for output stream %d:%d", ost->file_index, ost->index);
  ret = insert_trim(of->start_time, of->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0) return ret;
  return av::avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

// Input filters need a decoder, since they are fed decoded frames. Dispatch then goes by the pad's
// media type.
int TCustomFFmpegOpt::configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                             AVFilterInOut* in) {
  av::av_freep(&ifilter->name);
  ifilter->name = DescribeFilterLink(in, true);
  if (!ifilter->ist->avdec) {
    FFLogger().Log(this, llError, "No decoder for stream #%d:%d, filtering impossible",
                   ifilter->ist->file_index, ifilter->ist->st->index);
    return AVERROR_DECODER_NOT_FOUND;
  }
  switch (av::avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      return configure_input_video_filter(fg, ifilter, in);
    case AVMEDIA_TYPE_AUDIO:
      return configure_input_audio_filter(fg, ifilter, in);
    default:
      throw FFmpegException("Never occur");
  }
}

namespace {

// Where an input's trim starts: no value unless -ss was given with accurate seeking.
int64_t InputTrimStart(const TCustomFFmpegOpt& job, const TInputFile* f) {
  // Without -copyts the trim starts at 0. With it, the start is -ss plus the container's start
  // time, unless start_at_zero is set. For example, 10000000 plus 1000000 gives 11000000.
  if (f->start_time == AV_NOPTS_VALUE || !f->accurate_seek) return AV_NOPTS_VALUE;
  int64_t tsoffset = 0;
  if (job.Fcopy_ts) {
    tsoffset = f->start_time;
    if (!job.Fstart_at_zero && f->ctx->start_time != AV_NOPTS_VALUE) tsoffset += f->ctx->start_time;
  }
  return tsoffset;
}

}  // namespace

// Builds buffer → optional setpts → optional yadif → optional trim, then links that chain into the
// graph's pad. The buffer's arguments come from the stream's resample_* values, which are filled
// from decoded frames or from sub2video_prepare.
int TCustomFFmpegOpt::configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                                   AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  const TInputFile* f = Finput_files[ist->file_index].get();
  if (ist->avdec->type == AVMEDIA_TYPE_AUDIO) {
    FFLogger().Log(this, llError, "Cannot connect video filter to audio input");
    return AVERROR(EINVAL);
  }
  // With a forced rate such as -r 25, the time base becomes 1/25. setpts=N then numbers frames 0,
  // 1, 2 in that base, giving a constant frame rate.
  const AVRational tb = ist->framerate.num ? av_inv_q(ist->framerate) : ist->st->time_base;
  const AVRational fr =
      ist->framerate.num ? ist->framerate : av::av_guess_frame_rate(f->ctx, ist->st, nullptr);
  // Subtitle inputs need their canvas size and BGRA format set before the arguments below read
  // resample_width, height and pix_fmt.
  if (ist->st->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    const int ret = sub2video_prepare(ist);
    if (ret < 0) return ret;
  }
  AVRational sar = ist->st->sample_aspect_ratio.num ? ist->st->sample_aspect_ratio
                                                    : ist->dec_ctx->sample_aspect_ratio;
  // A zero denominator is replaced by 0/1, meaning the aspect ratio is unknown.
  if (!sar.den) sar = AVRational{0, 1};
  // When hardware frames are downloaded, the downloaded format is the one the buffer receives.
  const int pix_fmt = ist->hwaccel_retrieve_data ? ist->hwaccel_retrieved_pix_fmt
                                                 : ist->resample_pix_fmt;
  std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d:"
                            "sws_param=flags=%d",
                            ist->resample_width, ist->resample_height, pix_fmt, tb.num, tb.den,
                            sar.num, sar.den,
                            SWS_BILINEAR + ((ist->dec_ctx->flags & AV_CODEC_FLAG_BITEXACT) ? SWS_BITEXACT : 0));
  if (fr.num && fr.den) args += Format(":frame_rate=%d/%d", fr.num, fr.den);

  const std::string name = Format("graph %d input from stream %d:%d", fg->index, ist->file_index,
                                  ist->st->index);
  int ret = av::avfilter_graph_create_filter(&ifilter->filter, av::avfilter_get_by_name("buffer"),
                                             name.c_str(), args.c_str(), nullptr, fg->graph);
  if (ret < 0) return ret;
  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;

  if (ist->framerate.num) {
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "setpts",
                       Format("force CFR for input from stream %d:%d", ist->file_index, ist->st->index),
                       "N");
    if (ret < 0) return ret;
  }
  if (Fdo_deinterlace) {
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "yadif",
                       Format("deinterlace input from stream %d:%d", ist->file_index, ist->st->index),
                       "");
    if (ret < 0) return ret;
  }
  const std::string trim = Format("trim for input stream %d:%d", ist->file_index, ist->st->index);
  ret = insert_trim(InputTrimStart(*this, f), f->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0) return ret;
  return av::avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

// The time base is one sample. For example, 44100 Hz gives
// "time_base=1/44100:sample_rate=44100:sample_fmt=fltp".
int TCustomFFmpegOpt::configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter,
                                                   AVFilterInOut* in) {
  TInputStream* ist = ifilter->ist;
  const TInputFile* f = Finput_files[ist->file_index].get();
  if (ist->avdec->type != AVMEDIA_TYPE_AUDIO) {
    FFLogger().Log(this, llError, "Cannot connect audio filter to non audio input");
    return AVERROR(EINVAL);
  }
  std::string args = Format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1,
                            ist->resample_sample_rate, ist->resample_sample_rate,
                            S(av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(ist->resample_sample_fmt))));
  // A native layout with a nonzero mask is passed as channel_layout; any other layout falls back
  // to a bare channel count.
  if (ist->resample_channel_layout.order == AV_CHANNEL_ORDER_NATIVE &&
      ist->resample_channel_layout.u.mask)
    args += ":channel_layout=" + LayoutText(ist->resample_channel_layout);
  else
    args += Format(":channels=%d", ist->resample_channels);

  const std::string name = Format("graph %d input from stream %d:%d", fg->index, ist->file_index,
                                  ist->st->index);
  int ret = av::avfilter_graph_create_filter(&ifilter->filter, av::avfilter_get_by_name("abuffer"),
                                             name.c_str(), args.c_str(), nullptr, fg->graph);
  if (ret < 0) return ret;
  AVFilterContext* last_filter = ifilter->filter;
  int pad_idx = 0;

  // -async becomes aresample. min_hard_comp is added only when the drift threshold is not 0.1, and
  // first_pts=0 only on the graph's first configuration.
  if (Faudio_sync_method > 0) {
    std::string async = Format("async=%d", Faudio_sync_method);
    if (Faudio_drift_threshold != 0.1f)
      async += Format(":min_hard_comp=%f", static_cast<double>(Faudio_drift_threshold));
    if (!fg->reconfiguration) async += ":first_pts=0";
    FFLogger().Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-async",
                   "aresample", async.c_str());
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "aresample",
                       Format("graph %d %s for input stream %d:%d", fg->index, "aresample",
                              ist->file_index, ist->st->index),
                       async.c_str());
    if (ret < 0) return ret;
  }
  // 256 is unity volume. For example, 512 gives "2.000000".
  if (Faudio_volume != 256) {
    av::av_log(nullptr, AV_LOG_WARNING,
               "-vol has been deprecated. Use the volume audio filter instead.\n");
    const std::string volume = Format("%f", Faudio_volume / 256.0);
    FFLogger().Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-vol",
                   "volume", volume.c_str());
    ret = AppendFilter(fg->graph, &last_filter, &pad_idx, "volume",
                       Format("graph %d %s for input stream %d:%d", fg->index, "volume",
                              ist->file_index, ist->st->index),
                       volume.c_str());
    if (ret < 0) return ret;
  }
  const std::string trim = Format("trim for input stream %d:%d", ist->file_index, ist->st->index);
  ret = insert_trim(InputTrimStart(*this, f), f->recording_time, &last_filter, &pad_idx, trim.c_str());
  if (ret < 0) return ret;
  return av::avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

// The canvas comes from the decoder's size, or else the largest video dimensions in the same file.
// If either is still zero, each side is raised to at least 720x576; for example, 640x0 becomes
// 720x576. The frame is allocated once and reused across reconfigurations.
int TCustomFFmpegOpt::sub2video_prepare(TInputStream* ist) {
  AVFormatContext* avf = Finput_files[ist->file_index]->ctx;
  int w = ist->dec_ctx->width;
  int h = ist->dec_ctx->height;
  if (!(w && h)) {
    for (unsigned i = 0; i < avf->nb_streams; ++i) {
      const AVCodecParameters* par = avf->streams[i]->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (par->width > w) w = par->width;
        if (par->height > h) h = par->height;
      }
    }
    if (!(w && h)) {
      if (w < 720) w = 720;
      if (h < 576) h = 576;
    }
    av::av_log(avf, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
  }
  ist->sub2video.w = ist->resample_width = w;
  ist->sub2video.h = ist->resample_height = h;
  ist->dec_ctx->pix_fmt = AV_PIX_FMT_BGRA;
  ist->resample_pix_fmt = AV_PIX_FMT_BGRA;
  if (!ist->sub2video.frame) ist->sub2video.frame = av::av_frame_alloc();
  if (!ist->sub2video.frame) return AVERROR(ENOMEM);
  // INT64_MIN marks that no subtitle picture has been sent yet.
  ist->sub2video.last_pts = INT64_MIN;
  return 0;
}
