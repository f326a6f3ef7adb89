// Transcode initialisation: completing the output streams' parameters, the simple filter
// graphs, opening encoders and decoders, writing the headers, the encoder tag and the
// stream-mapping dump.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/engine/FFmpeg_VideoSync.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFUtils.h"

using namespace ffengine_detail;

namespace {

// True when an input or an output video hook is set; CopyStreamParameters refuses video stream
// copy then, because copied packets are never decoded into frames a hook could see.
bool HasVideoHooks(const TCustomFFmpeg& job) {
  return job.FOnInputVideoHook || job.FOnOutputVideoHook;
}

// The stream-copy part of the output stream's parameters: codec, tag, rates and layout,
// extradata and the time base, taken from the input stream.
int CopyStreamParameters(TCustomFFmpeg& job, TOutputFile* of, TOutputStream* ost,
                         TInputStream* ist, std::string& error) {
  const AVCodecParameters* ipar = ist->st->codecpar;
  // Widened to 64 bits so that adding the padding cannot overflow; extradata whose size plus
  // padding passes INT32_MAX is refused before anything is copied.
  if (static_cast<uint64_t>(ipar->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT32_MAX) {
    error = "icodec.extradata_size is invalid (too large)";
    return AVERROR(EINVAL);
  }
  if (ipar->codec_type == AVMEDIA_TYPE_AUDIO) {
    // Any volume other than 256 counts as a -vol request, which needs decoded samples and so
    // cannot go with a copy.
    if (job.Faudio_volume != 256) {
      error = "-acodec copy and -vol are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
    if (job.FOnInputAudioHook || job.FOnOutputAudioHook) {
      error = "-acodec copy and AudioHook are incompatible (frames are not decoded)";
      return AVERROR(EINVAL);
    }
  } else if (ipar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Only the first matching hook kind is reported, checked in the order video hook, frame hook,
    // -vhook, PostHooks.
    const char* clash = nullptr;
    if (HasVideoHooks(job))
      clash = "-vcodec copy and VideoHook are incompatible (frames are not decoded)";
    else if (job.FOnInputFrameHook || job.FOnOutputFrameHook)
      clash = "-vcodec copy and FrameHook are incompatible (frames are not decoded)";
    else if (job.Fusing_vhook)
      clash = "-vcodec copy and -vhook are incompatible (frames are not decoded)";
    else if (job.FPostHooks)
      clash = "-vcodec copy and PostHooks are incompatible (frames are not decoded)";
    if (clash) {
      error = clash;
      return AVERROR(EINVAL);
    }
  } else if (ipar->codec_type != AVMEDIA_TYPE_SUBTITLE && ipar->codec_type != AVMEDIA_TYPE_DATA &&
             ipar->codec_type != AVMEDIA_TYPE_ATTACHMENT) {
    // Video, audio, subtitle, data and attachment streams pass this test; any other type stops the
    // set-up with -1 and this text.
    error = "invalid codec_type of output stream";
    return -1;
  }

  AVCodecParameters* par = ost->st->codecpar;
  // Read before the parameter copy below overwrites the output's parameters; a nonzero tag already
  // set on the encoder context wins over the input's tag.
  const uint32_t own_tag = ost->enc_ctx ? ost->enc_ctx->codec_tag : 0;
  int ret = av::avcodec_parameters_copy(par, ipar);
  if (ret < 0) {
    error = "av_mallocz() failed";
    return AVERROR(ENOMEM);
  }
  // The decoder's tag is kept only where the muxer would map it back to the same codec.
  unsigned int tag = own_tag;
  // The input's tag is kept when the muxer has no tag table, when the table maps that tag back to
  // the same codec id, or when it has no tag for the codec at all; otherwise the tag stays 0 and
  // the muxer picks its own.
  if (!tag) {
    const AVCodecTag* const* table = of->ctx->oformat->codec_tag;
    unsigned int codec_tag = 0;
    if (!table || av::av_codec_get_id(table, ipar->codec_tag) == ipar->codec_id ||
        !av::av_codec_get_tag2(table, ipar->codec_id, &codec_tag))
      tag = ipar->codec_tag;
  }
  par->codec_tag = tag;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    // A copied MP3 stream with exactly one of these block_align values, and any AC3 stream, gets
    // block_align 0 in the output parameters.
    if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
        par->codec_id == AV_CODEC_ID_MP3)
      par->block_align = 0;
    if (par->codec_id == AV_CODEC_ID_AC3) par->block_align = 0;
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    ost->st->avg_frame_rate = ist->st->avg_frame_rate;
    ost->st->r_frame_rate = ist->st->r_frame_rate;
    // The stream-level aspect ratio is preferred; the codec parameters' value is the fallback when
    // the stream has none.
    AVRational sar = ist->st->sample_aspect_ratio.num ? ist->st->sample_aspect_ratio
                                                      : par->sample_aspect_ratio;
    // With -aspect and known dimensions, SAR = DAR * height / width, reduced: 16:9 at 720x576
    // gives 9216/6480, which reduces to 64/45.
    if (ost->frame_aspect_ratio.num && par->width > 0 && par->height > 0) {
      av::av_reduce(&sar.num, &sar.den, int64_t(ost->frame_aspect_ratio.num) * par->height,
                    int64_t(ost->frame_aspect_ratio.den) * par->width, INT32_MAX);
      FFLogger().Log(&job, llWarning,
                     "Overriding aspect ratio with stream copy may produce invalid files");
    }
    // Stream, codec parameters and (if present) encoder context all get the same SAR so that
    // nothing downstream disagrees.
    ost->st->sample_aspect_ratio = par->sample_aspect_ratio = sar;
    if (ost->enc_ctx) ost->enc_ctx->sample_aspect_ratio = sar;
  }
  // The copy's time base: the muxer's own preferences against the input's time bases
  // (AVI wants a tick per field, formats without variable frame rates the frame duration),
  // then the input's -r where one was given.
  ret = av::avformat_transfer_internal_stream_timing_info(
      of->ctx->oformat, ost->st, ist->st, static_cast<AVTimebaseSource>(job.Fcopy_tb));
  // A failure here returns the library code as is; error stays empty, so transcode_init keeps
  // whatever FLastErrMsg already holds.
  if (ret < 0) return ret;
  AVRational tb = av::av_stream_get_codec_timebase(ost->st);
  // A non-positive numerator or denominator means the muxer gave no usable codec time base; the
  // input stream's own time base is used instead.
  if (tb.num <= 0 || tb.den <= 0) tb = ist->st->time_base;
  if (!ost->frame_rate.num) ost->frame_rate = ist->framerate;
  // An output -r, or failing that the input's frame rate, replaces the time base with one tick per
  // frame: 30000/1001 fps gives 1001/30000.
  if (ost->frame_rate.num) tb = av_inv_q(ost->frame_rate);
  // Reduction keeps both terms within INT32_MAX, approximating if needed.
  av::av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT32_MAX);
  ost->st->time_base = tb;
  if (ost->enc_ctx) ost->enc_ctx->time_base = tb;

  // Each item of the input stream's side data is duplicated byte for byte onto the output stream;
  // an allocation failure stops the copy with ENOMEM.
  for (int i = 0; i < ist->st->nb_side_data; ++i) {
    const AVPacketSideData& sd = ist->st->side_data[i];
    uint8_t* dst = av::av_stream_new_side_data(ost->st, sd.type, sd.size);
    if (!dst) {
      error = "av_malloc() failed";
      return AVERROR(ENOMEM);
    }
    std::memcpy(dst, sd.data, sd.size);
  }
  // A parser is created for the copied codec where the library has one; av_parser_init gives null
  // for codecs without a parser.
  ost->parser = av::av_parser_init(par->codec_id);
  return 0;
}

// The encoder's parameters from the filter sink: format, rate, layout and time base.
void TakeSinkParameters(TOutputStream* ost) {
  // Audio only: sample format, rate and channel layout are whatever the configured filter sink
  // negotiated, so the encoder gets frames exactly as the graph emits them.
  AVFilterContext* sink = ost->filter->filter;
  AVCodecContext* enc = ost->enc_ctx;
  enc->sample_fmt = static_cast<AVSampleFormat>(av::av_buffersink_get_format(sink));
  enc->sample_rate = av::av_buffersink_get_sample_rate(sink);
  // The old layout is released first so that the sink's layout does not overwrite one still
  // holding memory.
  av::av_channel_layout_uninit(&enc->ch_layout);
  av::av_buffersink_get_ch_layout(sink, &enc->ch_layout);
  // One tick per sample: a 48000 Hz sink gives a time base of 1/48000.
  enc->time_base = AVRational{1, enc->sample_rate};
}


// The -force_key_frames time list: times (and "chapters" with an optional offset) as sorted
// ticks of the encoder's time base.
void ParseForcedKeyFrames(TOutputStream* ost, const TOutputFile* of, const char* text) {
  AVCodecContext* enc = ost->enc_ctx;
  std::vector<int64_t> pts;
  std::string list = text;
  size_t pos = 0;
  while (true) {
    const size_t comma = list.find(',', pos);
    // The item runs up to the next comma or to the end; each item is parsed on its own, in order,
    // and the list is sorted afterwards.
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // An item beginning with "chapters" adds one time per chapter of the output file: the
    // chapter's start plus the offset written after the word, or plus 0 when nothing follows it.
    if (item.rfind("chapters", 0) == 0) {
      const AVFormatContext* avf = of->ctx;
      const int64_t t = item.size() > 8 ? parse_time_or_die("force_key_frames", item.c_str() + 8, true) : 0;
      for (unsigned j = 0; j < avf->nb_chapters; ++j) {
        const AVChapter* c = avf->chapters[j];
        pts.push_back(av::av_rescale_q(c->start, c->time_base, enc->time_base) +
                      av::av_rescale_q(t, AVRational{1, AV_TIME_BASE}, enc->time_base));
      }
    } else {
      const int64_t t = parse_time_or_die("force_key_frames", item.c_str(), true);
      // Plain times are parsed as durations in microseconds and rescaled: with an encoder time
      // base of 1/25, "5" becomes 125 ticks.
      pts.push_back(av::av_rescale_q(t, AVRational{1, AV_TIME_BASE}, enc->time_base));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // Sorted so that the encoder can walk forced_kf_index forward; "5,2" at 1/25 ends as {50, 125}.
  std::sort(pts.begin(), pts.end());
  ost->forced_kf_pts = std::move(pts);
  ost->forced_kf_index = 0;
}

// The video encoder's parameters: frame rate and time base, size, aspect and pixel format
// from the filter sink, and the forced key frames. A negative result ends the initialisation.
int TakeVideoSinkParameters(TCustomFFmpeg& job, TOutputFile* of, TOutputStream* ost,
                            TInputStream* ist) {
  AVFilterContext* sink = ost->filter->filter;
  AVCodecContext* enc = ost->enc_ctx;
  // Frame rate fallbacks in order: the output -r, the sink's rate, the input's frame rate, its
  // r_frame_rate, then 25 fps with a warning; without an input stream only the first two apply.
  if (!ost->frame_rate.num) ost->frame_rate = av::av_buffersink_get_frame_rate(sink);
  if (ist && !ost->frame_rate.num) ost->frame_rate = ist->framerate;
  if (ist && !ost->frame_rate.num) ost->frame_rate = ist->st->r_frame_rate;
  if (ist && !ost->frame_rate.num) {
    ost->frame_rate = AVRational{25, 1};
    FFLogger().Log(&job, llWarning,
                   "No information about the input framerate is available. Falling back to a "
                   "default value of 25fps for output stream #%d:%d. Use the -r option if you "
                   "want a different framerate.",
                   ost->file_index, ost->index);
  }
  // An encoder that lists its supported rates gets the nearest listed one unless -force_fps was
  // given.
  if (ost->enc->supported_framerates && !ost->force_fps) {
    const int idx = av::av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates);
    ost->frame_rate = ost->enc->supported_framerates[idx];
  }
  // MPEG-4 limits both terms of the rate to 65535, so the fraction is approximated when larger.
  if (enc->codec_id == AV_CODEC_ID_MPEG4)
    av::av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num,
                  ost->frame_rate.den, 65535);

  // The encoder ticks once per frame when the rate is usable; otherwise it takes the sink's time
  // base.
  enc->time_base = ost->frame_rate.num > 0 && ost->frame_rate.den > 0 ? av_inv_q(ost->frame_rate)
                                                                      : av::av_buffersink_get_time_base(sink);
  if (enc->time_base.num <= 0 || enc->time_base.den <= 0)
    enc->time_base = av::av_buffersink_get_time_base(sink);
  enc->framerate = ost->frame_rate;
  const int sync = job.Fvideo_sync_method;
  // Warned only when the time base is finer than a millisecond (over 1000 fps, e.g. 1/1200) and
  // the sync method duplicates or drops frames: cfr, vscfr, or auto on a muxer without variable
  // frame rate support.
  if (av_q2d(enc->time_base) < 0.001 && sync != videosync::kPassthrough &&
      (sync == videosync::kCfr || sync == videosync::kVscfr ||
       (sync == videosync::kAuto && !(of->ctx->oformat->flags & AVFMT_VARIABLE_FPS))))
    av::av_log(of->ctx, AV_LOG_WARNING,
               "Frame rate very high for a muxer not efficiently supporting it.\n"
               "Please consider specifying a lower framerate, a different muxer or -vsync 2\n");

  enc->width = av::av_buffersink_get_w(sink);
  enc->height = av::av_buffersink_get_h(sink);
  AVRational sar = av::av_buffersink_get_sample_aspect_ratio(sink);
  // Same -aspect rule as the stream copy, applied to the filtered size instead of the input's.
  if (ost->frame_aspect_ratio.num && enc->width > 0 && enc->height > 0)
    av::av_reduce(&sar.num, &sar.den, int64_t(ost->frame_aspect_ratio.num) * enc->height,
                  int64_t(ost->frame_aspect_ratio.den) * enc->width, INT32_MAX);
  enc->sample_aspect_ratio = ost->st->sample_aspect_ratio = sar;
  const auto link_fmt = static_cast<AVPixelFormat>(av::av_buffersink_get_format(sink));
  // This test only chooses whether to warn (no pixel format was set and the sink's format is not
  // 4:2:0); the sink's format is assigned right after in every case.
  if (enc->pix_fmt == AV_PIX_FMT_NONE && link_fmt != AV_PIX_FMT_YUV420P &&
      link_fmt != AV_PIX_FMT_YUVJ420P) {
    // Comparing 7 characters also matches encoder names that merely start with libx264.
    if (!std::strncmp(ost->enc->name, "libx264", 7))
      FFLogger().Log(&job, llWarning,
                     "No pixel format specified, %s for H.264 encoding chosen.\r\nUse -pix_fmt "
                     "yuv420p for compatibility with outdated media players.",
                     S(av::av_get_pix_fmt_name(link_fmt)));
    else if (!std::strcmp(ost->enc->name, "mpeg2video"))
      FFLogger().Log(&job, llWarning,
                     "No pixel format specified, %s for MPEG-2 encoding chosen.\r\nUse -pix_fmt "
                     "yuv420p for compatibility with outdated media players.",
                     S(av::av_get_pix_fmt_name(link_fmt)));
  }
  enc->pix_fmt = link_fmt;
  ost->st->avg_frame_rate = ost->frame_rate;

  if (ist && ist->dec_ctx) {
    enc->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
    enc->bits_per_raw_sample = ist->dec_ctx->bits_per_raw_sample;
  }
  // The decoder's raw bit depth stays only when the picture reaches the encoder unchanged in size
  // and format; otherwise, or with no decoder, the user's frame_bits_per_raw_sample is used.
  if (!ist || !ist->dec_ctx || enc->width != ist->dec_ctx->width ||
      enc->height != ist->dec_ctx->height || enc->pix_fmt != ist->dec_ctx->pix_fmt)
    enc->bits_per_raw_sample = job.Fframe_bits_per_raw_sample;

  if (ost->forced_keyframes) {
    // An "expr:" value is compiled once here; a previous compiled expression is freed first so
    // that a second pass over this stream does not keep the old one.
    if (!std::strncmp(ost->forced_keyframes, "expr:", 5)) {
      static const char* const kNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
      if (ost->forced_keyframes_pexpr) av::av_expr_free(ost->forced_keyframes_pexpr);
      ost->forced_keyframes_pexpr = nullptr;
      const int ret = av::av_expr_parse(&ost->forced_keyframes_pexpr, ost->forced_keyframes + 5,
                                        kNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      if (ret < 0) {
        FFLogger().Log(&job, llError, "Invalid force_key_frames expression \"%s\"",
                       ost->forced_keyframes + 5);
        return ret;
      }
      // The value slots follow the order of kNames: n, n_forced and t start at 0, while
      // prev_forced_n and prev_forced_t are NAN until a key frame has been forced.
      double* v = ost->forced_keyframes_expr_const_values;
      v[0] = 0;
      v[1] = 0;
      v[2] = NAN;
      v[3] = NAN;
      v[4] = 0;
    } else {
      ParseForcedKeyFrames(ost, of, ost->forced_keyframes);
    }
  }
  return 0;
}
}  // namespace

namespace ffengine_detail {

// Parses a -disposition value such as "default+forced" into flag bits; with a leading sign the
// text amends the bits already in disposition instead of replacing them, and a negative result
// reports an unknown name.
int eval_disposition(const char* text, int& disposition) {
  static const AVOption kOptions[] = {
      {"disposition", nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, INT32_MIN, INT32_MAX, 0, "flags"},
      {"default", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DEFAULT}, 0, 0, 0, "flags"},
      {"dub", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DUB}, 0, 0, 0, "flags"},
      {"original", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_ORIGINAL}, 0, 0, 0, "flags"},
      {"comment", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_COMMENT}, 0, 0, 0, "flags"},
      {"lyrics", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_LYRICS}, 0, 0, 0, "flags"},
      {"karaoke", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_KARAOKE}, 0, 0, 0, "flags"},
      {"forced", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_FORCED}, 0, 0, 0, "flags"},
      {"hearing_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_HEARING_IMPAIRED}, 0, 0, 0, "flags"},
      {"visual_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_VISUAL_IMPAIRED}, 0, 0, 0, "flags"},
      {"clean_effects", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CLEAN_EFFECTS}, 0, 0, 0, "flags"},
      {"captions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CAPTIONS}, 0, 0, 0, "flags"},
      {"descriptions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DESCRIPTIONS}, 0, 0, 0, "flags"},
      {"metadata", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_METADATA}, 0, 0, 0, "flags"},
      {nullptr, nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  // Names and "+"/"-" are evaluated against this private class; a leading sign works on the
  // disposition the stream has already.
  static const AVClass kClass = {.class_name = "",
                                 .item_name = [](void*) -> const char* { return ""; },
                                 .option = kOptions,
                                 .version = AV_VERSION_INT(54, 20, 100),
                                 .log_level_offset_offset = 0,
                                 .parent_log_context_offset = 0,
                                 .category = AV_CLASS_CATEGORY_NA,
                                 .get_category = nullptr,
                                 .query_ranges = nullptr,
                                 .child_next = nullptr,
                                 .child_class_iterate = nullptr};
  // av_opt_eval_flags expects an object whose first member points to its AVClass, so a pointer to
  // a variable holding &kClass serves as that object.
  const AVClass* object = &kClass;
  return av::av_opt_eval_flags(&object, &kOptions[0], text, &disposition);
}

}  // namespace ffengine_detail

bool TCustomFFmpeg::InitTranscode() {
  // Idempotent: once initialised, further calls report success without work.
  if (FTranscodeInitialized) return true;
  // What a failed attempt freed cannot be used again: the first failure stands.
  if (FInitFailed) {
    FLastErrMsg = FInitErrMsg;
    return false;
  }
  // A negative output duration means none was set; the input's duration takes its place.
  if (FOutputDuration < 0) FOutputDuration = FInputDuration;
  FLastErrMsg.clear();
  const auto graphs = HoldGraphs();
  try {
    // A job that waited for its turn reads its inputs again from where its probe began.
    Unpark();
    const int ret = transcode_init();
    if (ret < 0) {
      // A failure that left no text of its own gets one built from the return code, and this text
      // is latched for later calls.
      if (FLastErrMsg.empty())
        FLastErrMsg = ErrorTextNamed("transcode_init() error", ret) + ". " + kCheckLogHint;
      FInitFailed = true;
      FInitErrMsg = FLastErrMsg;
      transcode_cleanup();
      return false;
    }
    FTranscodeInitialized = true;
    return true;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    FInitFailed = true;
    FInitErrMsg = FLastErrMsg;
    transcode_cleanup();
    return false;
  }
}

int TCustomFFmpeg::transcode_init() {
  std::string error;
  int ret = 0;
  // Cleared at the first output whose muxer is not rtp; while true after the header loop, an SDP
  // is printed even without -sdp_file.
  bool want_sdp = true;  // every output muxer is "rtp"
  auto fail = [&](const std::string& text, int code) {
    FLastErrMsg = text;
    return code;
  };

  // Outputs of one-input complex graphs take that input as their source.
  for (auto& fg : Ffiltergraphs) {
    // Only outputs without a source yet and graphs with exactly one input; the input-stream list
    // is searched from the end and the first match is taken.
    for (auto& ofilter : fg->outputs) {
      if (!ofilter->ost || ofilter->ost->source_index >= 0 || fg->inputs.size() != 1) continue;
      for (int j = static_cast<int>(Finput_streams.size()) - 1; j >= 0; --j)
        if (Finput_streams[j].get() == fg->inputs[0]->ist) {
          ofilter->ost->source_index = j;
          break;
        }
    }
  }

  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    AVFormatContext* oc = Foutput_files[i]->ctx;
    if (Foutput_files[i]->join_twin) continue;
    // An output with no streams is refused unless its format allows that; the file is dumped first
    // so the log shows it.
    if (!oc->nb_streams && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
      av::av_dump_format(oc, static_cast<int>(i), oc->url, 1);
      const std::string text = Format("Output file #%d does not contain any stream", int(i));
      FFLogger().Log(this, llError, text);
      return fail(text, AVERROR(EINVAL));
    }
  }

  // Complex graphs are configured before the stream loop, because the encoders below read their
  // parameters from the graphs' sinks.
  for (auto& fg : Ffiltergraphs)
    if (fg->graph && (ret = av::avfilter_graph_config(fg->graph, nullptr)) < 0) return ret;

  // Per output stream: parameters, encoder choice, simple filter graphs.
  for (size_t i = 0; i < Foutput_streams.size() && ret >= 0; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    TOutputFile* of = Foutput_files[ost->file_index].get();
    if (ost->attachment_filename) continue;
    TInputStream* ist = ost->source_index >= 0 ? Finput_streams[ost->source_index].get() : nullptr;
    AVCodecContext* enc_ctx = ost->enc_ctx;
    // In join mode streams past the first segment's count belong to later segments and reuse
    // segment 0's streams and encoder contexts, so most per-stream set-up is skipped for them.
    const bool shared = FJoinMode && static_cast<int>(i) >= Fnb_output_streams_join;

    if (ist && !shared) {
      ost->st->disposition = ist->st->disposition;
    } else if (!ist && !shared) {
      bool same_type = false;
      for (unsigned j = 0; j < of->ctx->nb_streams; ++j)
        if (of->ctx->streams[j] != ost->st &&
            of->ctx->streams[j]->codecpar->codec_type == enc_ctx->codec_type)
          same_type = true;
      if (!same_type && (enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO ||
                         enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO))
        ost->st->disposition = AV_DISPOSITION_DEFAULT;
    }

    if (ost->stream_copy) {
      // A copied stream must have a source and no filter; anything else is a logic error and ends
      // the set-up through the catch in InitTranscode.
      if (!ist || ost->filter) throw std::logic_error("Assertion failure");
      if (shared) continue;
      if ((ret = CopyStreamParameters(*this, of, ost, ist, error)) < 0) {
        if (!error.empty()) FLastErrMsg = error;
        return ret;
      }
      continue;
    }

    if (!ost->enc) ost->enc = av::avcodec_find_encoder(enc_ctx->codec_id);
    // Without an encoder, ret is set and the loop is left; the message is logged at the end of
    // transcode_init after the stream mapping.
    if (!ost->enc) {
      const AVCodecDescriptor* d = av::avcodec_descriptor_get(enc_ctx->codec_id);
      error = Format("Encoder (codec %s) not found for output stream #%d:%d",
                     d ? d->name : "none", ost->file_index, ost->index);
      ret = AVERROR(EINVAL);
      break;
    }
    // Bit 1 marks decoding for an encoder; PrepareSubtitleDecoder treats bit 2, together with bit
    // 1, as feeding a filter as well.
    if (ist) ist->decoding_needed |= 1;
    ost->encoding_needed = 1;
    if (!shared) set_encoder_id(of, ost);

    // Subtitle encoders need no filter graph; their parameters come from SetUpSubtitleEncoder
    // before opening.
    if (enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) continue;  // set up before opening
    if (enc_ctx->codec_type != AVMEDIA_TYPE_AUDIO && enc_ctx->codec_type != AVMEDIA_TYPE_VIDEO) {
      if (enc_ctx->codec_type == AVMEDIA_TYPE_DATA) continue;
      return fail("invalid codec_type of output stream", -1);
    }

    // A stream encoded without a filter gets a simple one-input graph; failing to build or
    // configure it is fatal.
    if (!ost->filter) {
      if (!ist) throw std::logic_error("Assertion failure");
      TFilterGraph* fg = init_simple_filtergraph(ist, ost);
      if (!fg || configure_filtergraph(fg) < 0) FatalError("Error opening filters!");
    }
    if (shared) continue;  // the segment-0 twin has set up the shared encoder context
    if (enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
      if ((ret = TakeVideoSinkParameters(*this, of, ost, ist)) < 0) return ret;
    } else {
      TakeSinkParameters(ost);
      // The raw depth is capped by the sample size in bits: a 24-bit decoder feeding s16 (2 bytes,
      // 2 << 3 = 16) gives 16.
      if (ist && ist->dec_ctx)
        enc_ctx->bits_per_raw_sample =
            std::min(ist->dec_ctx->bits_per_raw_sample,
                     av::av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
    }

    // Two-pass statistics, named after the stream.
    if (enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
      // The statistics file is named prefix-index.log, "ffencoder2pass-0.log" for stream 0 without
      // -passlogfile.
      const std::string logname =
          Format("%s-%d.log", ost->logfile_prefix ? ost->logfile_prefix : "ffencoder2pass", int(i));
      // libx264 only gets the file name as its stats option and handles the file itself; other
      // encoders get the file read and written here.
      if (!std::strcmp(ost->enc->name, "libx264")) {
        av::av_dict_set(&ost->encoder_opts, "stats", logname.c_str(), AV_DICT_DONT_OVERWRITE);
      } else if (enc_ctx->flags & AV_CODEC_FLAG_PASS2) {
        char* logbuffer = nullptr;
        int logsize = 0;
        // For pass 2 the whole file is read into stats_in before pass 1's file (if both flags are
        // set) is opened for writing, which would truncate it.
        const int read = cmdutils_read_file(logname.c_str(), &logbuffer, &logsize);
        if (read < 0) {
          const bool no_memory = read == AVERROR(ENOMEM);
          const std::string text =
              Format("%sError reading log file \"%s\" for pass-2 encoding",
                     no_memory ? "Could not allocate file buffer: " : "", logname.c_str());
          FFLogger().Log(this, llFatal, text);
          return fail(text, no_memory ? AVERROR(ENOMEM) : -1);
        }
        enc_ctx->stats_in = logbuffer;
      }
      if (std::strcmp(ost->enc->name, "libx264") && (enc_ctx->flags & AV_CODEC_FLAG_PASS1)) {
        ost->logfile = std::fopen(logname.c_str(), "wb");
        if (!ost->logfile) {
          const std::string text =
              Format("Cannot write log file %s for pass-1 encoding", logname.c_str());
          FFLogger().Log(this, llFatal, text);
          return fail(text, -1);
        }
      }
    }
  }

  // Dispositions asked for by -disposition replace or amend what the stream got above. Join
  // segments share segment 0's streams.
  for (size_t i = 0; i < Foutput_streams.size() && ret >= 0; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (!ost->disposition || ost->attachment_filename || ost->join_twin) continue;
    // Evaluated against the disposition the loop above set, so "+forced" adds to it while "forced"
    // replaces it; a failure ends this loop and blocks the encoder opening.
    ret = eval_disposition(ost->disposition, ost->st->disposition);
  }

  // Open the encoders (in join mode segment 0's, which every segment shares).
  const size_t owners = FJoinMode ? static_cast<size_t>(Fnb_output_streams_join)
                                  : Foutput_streams.size();
  // The decoders whose subtitle headers the subtitle encoders copy must be open before those
  // encoders are set up.
  if (ret >= 0) ret = OpenSubtitleSources(error);
  for (size_t i = 0; i < owners && ret >= 0; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->attachment_filename) continue;
    AVCodecContext* enc_ctx = ost->enc_ctx;
    if (ost->encoding_needed) {
      // SetUpSubtitleEncoder only fails on allocation, hence the fixed error text.
      if (enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE &&
          (ret = SetUpSubtitleEncoder(ost, ost->source_index >= 0
                                                ? Finput_streams[ost->source_index].get()
                                                : nullptr)) < 0) {
        error = "av_malloc failed";
        break;
      }
      // MJPEG is forced to a single thread; every other encoder gets "auto" unless the user chose
      // a thread count.
      if (!std::strcmp(ost->enc->name, "mjpeg"))
        av::av_dict_set(&ost->encoder_opts, "threads", "1", 0);
      if (!av::av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
        av::av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
      // avcodec_open2 removes the options it consumes from encoder_opts, so a full copy is kept in
      // opts_bak for the encoders later segments open.
      if (FJoinMode) {
        SaveEncoder(static_cast<int>(i));
        av::av_dict_free(&ost->opts_bak);
        av::av_dict_copy(&ost->opts_bak, ost->encoder_opts, 0);
      }
      ret = av::avcodec_open2(enc_ctx, ost->enc, &ost->encoder_opts);
      if (ret < 0) {
        if (ret == AVERROR_EXPERIMENTAL) abort_codec_experimental();
        error = Format(
            "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect "
            "parameters such as bit_rate, rate, width or height. %s",
            ost->file_index, ost->index, GetMediaTypeText(enc_ctx->codec_type).c_str(), kCheckLogHint);
        break;
      }
      ost->is_avcodec_opened = 1;
      // Audio encoders with a fixed frame size make the sink deliver frames of exactly that many
      // samples.
      if (ost->filter && enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO &&
          !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av::av_buffersink_set_frame_size(ost->filter->filter, enc_ctx->frame_size);
      AddCodecEntry(true, ost);
      // encoder_opts now holds only the options the encoder did not consume, which is what
      // assert_avoptions receives.
      assert_avoptions(ost->encoder_opts);
      if (FJoinMode) {
        // The full option set stays for the encoders that later segments open afresh.
        av::av_dict_free(&ost->encoder_opts);
        // The full set replaces the leftovers, ownership moving from opts_bak; opts_bak is reset
        // so it is not freed twice.
        ost->encoder_opts = ost->opts_bak;
        ost->opts_bak = nullptr;
      }
      // A value such as 128, meant as kbit/s, would be read as 128 bits/s.
      if (enc_ctx->bit_rate && enc_ctx->bit_rate < 1000)
        FFLogger().Log(this, llWarning,
                       "The bitrate parameter is set too low. It takes bits/s as argument, not "
                       "kbits/s");
      if (av::avcodec_parameters_from_context(ost->st->codecpar, enc_ctx) < 0)
        FatalError("Error initializing the output stream codec context.");
      // Adding 0/1 yields the encoder's time base in reduced form, e.g. 2/50 becomes 1/25, as the
      // stream's time base before the header is written.
      ost->st->time_base = av::av_add_q(enc_ctx->time_base, AVRational{0, 1});
    } else if (!ost->stream_copy && enc_ctx) {
      // A stream neither copied nor encoded that still has a context gets its options applied and
      // its parameters published to the stream.
      ret = av::av_opt_set_dict(enc_ctx, &ost->encoder_opts);
      if (ret < 0) {
        FLastErrMsg = "Error setting up codec context options.";
        FFLogger().Log(this, llFatal, FLastErrMsg);
        return ret;
      }
      if (av::avcodec_parameters_from_context(ost->st->codecpar, enc_ctx) < 0)
        FatalError("Error initializing the output stream codec context.");
    }
  }

  if (ret >= 0) {
    for (size_t i = 0; i < Finput_streams.size(); ++i) {
      // Decoders already opened for subtitle encoders return early; on the first failure every
      // opened encoder's pass-2 buffer is freed and its codec entry removed.
      if ((ret = init_input_stream(static_cast<int>(i), error)) < 0) {
        for (size_t j = 0; j < owners; ++j) {
          TOutputStream* ost = Foutput_streams[j].get();
          if (!ost->encoding_needed || !ost->enc_ctx) continue;
          av::av_freep(&ost->enc_ctx->stats_in);
          RemoveCodecEntry(true, ost);
        }
        break;
      }
    }
  }

  // Bitstream filters run after the encoders so that they see the final stream parameters.
  if (ret >= 0 && (ret = InitBitstreamFilters()) < 0) error = ErrorTextNamed("Error initializing bitstream filter", ret);

  if (ret >= 0) {
    // Programs nobody uses are not demuxed.
    for (auto& ifile : Finput_files) {
      AVFormatContext* ic = ifile->ctx;
      if (!ic) continue;
      for (unsigned j = 0; j < ic->nb_programs; ++j) {
        AVProgram* p = ic->programs[j];
        AVDiscard discard = AVDISCARD_ALL;
        // A program stays demuxed if at least one of its streams is not discarded; otherwise the
        // whole program is discarded.
        for (unsigned k = 0; k < p->nb_stream_indexes; ++k)
          if (!Finput_streams[ifile->ist_index + p->stream_index[k]]->discard) {
            discard = AVDISCARD_DEFAULT;
            break;
          }
        p->discard = discard;
      }
    }

    for (size_t i = 0; i < Foutput_files.size(); ++i) {
      TOutputFile* of = Foutput_files[i].get();
      if (of->join_twin) continue;
      AVFormatContext* oc = of->ctx;
      if (std::strcmp(oc->oformat->name, "rtp")) want_sdp = false;
      // Writes through the output honour the interrupt callback, and FLastWrite is stamped just
      // before the header write, as it is before opening the SDP file.
      oc->interrupt_callback = FWriteCallback;
      FLastWrite = av::av_gettime_relative();
      ret = av::avformat_write_header(oc, &of->opts);
      if (ret < 0) {
        error = ErrorTextNamed(
            Format("Could not write header for output file #%d (incorrect codec parameters ?)",
                   int(i)),
            ret);
        // Whatever the library returned, a header failure is reported as EINVAL, with its own code
        // kept in the message.
        ret = AVERROR(EINVAL);
        break;
      }
    }
  }

  // The mapping is dumped on success and on failure alike, so the log shows what was being set up.
  dump_stream_mapping();
  if (ret) {
    if (!error.empty()) FFLogger().Log(this, llError, error);
    return ret;
  }
  // Printed when an SDP file was named or when every written output is rtp.
  if (Fsdp_filename || want_sdp) print_sdp();
  return 0;
}

void TCustomFFmpeg::print_sdp() {
  std::vector<AVFormatContext*> rtp;
  for (auto& of : Foutput_files)
    if (!of->join_twin && !std::strcmp(of->ctx->oformat->name, "rtp")) rtp.push_back(of->ctx);
  // av_sdp_create is given only rtp outputs, written in a 16384-byte buffer; with none, nothing is
  // printed.
  if (rtp.empty()) return;  // av_sdp_create wants at least one
  std::vector<char> sdp(16384);
  if (av::av_sdp_create(rtp.data(), static_cast<int>(rtp.size()), sdp.data(),
                        static_cast<int>(sdp.size())) < 0)
    return;
  // Without a file name the SDP goes to the log only.
  if (!Fsdp_filename) {
    FFLogger().Log(this, llInfo, "SDP:\n%s", sdp.data());
    return;
  }
  AVIOContext* pb = nullptr;
  FLastWrite = av::av_gettime_relative();
  if (av::avio_open2(&pb, Fsdp_filename, AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    FFLogger().Log(this, llError, "Failed to open sdp file \"%s\"", Fsdp_filename);
    return;
  }
  av::avio_write(pb, reinterpret_cast<const unsigned char*>(sdp.data()),
                 static_cast<int>(std::strlen(sdp.data())));
  av::avio_closep(&pb);
  // The file name is freed once written, so later calls only log the SDP.
  av::av_freep(&Fsdp_filename);
}

int TCustomFFmpeg::InitBitstreamFilters() {
  for (auto& o : Foutput_streams) {
    TOutputStream* ost = o.get();
    AVBSFContext* bsf = ost->bitstream_filters;
    if (!bsf || ost->join_twin) continue;
    // The filter takes the stream's final parameters and time base; after init its output
    // parameters and time base replace the stream's, so the muxer sees the filtered stream.
    int ret = av::avcodec_parameters_copy(bsf->par_in, ost->st->codecpar);
    if (ret < 0) return ret;
    bsf->time_base_in = ost->st->time_base;
    if ((ret = av::av_bsf_init(bsf)) < 0) return ret;
    if ((ret = av::avcodec_parameters_copy(ost->st->codecpar, bsf->par_out)) < 0) return ret;
    ost->st->time_base = bsf->time_base_out;
  }
  return 0;
}

int TCustomFFmpeg::init_input_stream(int ist_index, std::string& error) {
  TInputStream* ist = Finput_streams[ist_index].get();
  // Streams not decoded only get their timestamps reset.
  if (!ist->decoding_needed) {
    ist->next_pts = AV_NOPTS_VALUE;
    ist->next_dts = AV_NOPTS_VALUE;
    return 0;
  }
  // Opened already for a subtitle encoder's sake.
  if (ist->dec_ctx && av::avcodec_is_open(ist->dec_ctx)) return 0;
  const AVCodec* codec = ist->avdec;
  if (!codec) {
    error = Format("Decoder (codec %s) not found for input stream #%d:%d",
                   av::avcodec_get_name(ist->st->codecpar->codec_id), ist->file_index,
                   ist->st->index);
    return AVERROR(EINVAL);
  }
  // The decoder context points back at its stream, and packets are interpreted in the stream's
  // time base.
  ist->dec_ctx->opaque = ist;
  ist->dec_ctx->pkt_timebase = ist->st->time_base;
  // Done before opening because it only adds a decoder option, which has no effect afterwards.
  PrepareSubtitleDecoder(ist, codec);
  if (!av::av_dict_get(ist->decoder_opts, "threads", nullptr, 0))
    av::av_dict_set(&ist->decoder_opts, "threads", "auto", 0);
  const int ret = av::avcodec_open2(ist->dec_ctx, codec, &ist->decoder_opts);
  if (ret < 0) {
    if (ret == AVERROR_EXPERIMENTAL) abort_codec_experimental();
    error = ErrorTextNamed(Format("Error while opening decoder for input stream #%d:%d ",
                                  ist->file_index, ist->st->index),
                           ret);
    return ret;
  }
  AddCodecEntry(false, ist);
  assert_avoptions(ist->decoder_opts);
  ist->next_pts = AV_NOPTS_VALUE;
  ist->next_dts = AV_NOPTS_VALUE;
  return 0;
}

void TCustomFFmpeg::set_encoder_id(TOutputFile* of, TOutputStream* ost) {
  // An encoder tag already in the stream's metadata is left alone, as is the case where the fflags
  // or flags option cannot be found to evaluate.
  if (av::av_dict_get(ost->st->metadata, "encoder", nullptr, 0)) return;
  int format_flags = 0;
  int codec_flags = ost->enc_ctx->flags;
  const AVDictionaryEntry* e = av::av_dict_get(of->opts, "fflags", nullptr, 0);
  if (e) {
    const AVOption* o = av::av_opt_find(of->ctx, "fflags", nullptr, 0, 0);
    if (!o) return;
    av::av_opt_eval_flags(of->ctx, o, e->value, &format_flags);
  }
  e = av::av_dict_get(ost->encoder_opts, "flags", nullptr, 0);
  if (e) {
    const AVOption* o = av::av_opt_find(ost->enc_ctx, "flags", nullptr, 0, 0);
    if (!o) return;
    av::av_opt_eval_flags(ost->enc_ctx, o, e->value, &codec_flags);
  }
  // Bit-exact output, requested through either the format's fflags or the codec's flags, gets the
  // short "Lavc " prefix instead of the full library identity, so that the tag does not vary with
  // the library build.
  const bool bitexact =
      (format_flags & AVFMT_FLAG_BITEXACT) || (codec_flags & AV_CODEC_FLAG_BITEXACT);
  const std::string text = std::string(bitexact ? "Lavc " : LIBAVCODEC_IDENT " ") + ost->enc->name;
  av::av_dict_set(&ost->st->metadata, "encoder", text.c_str(), AV_DICT_DONT_OVERWRITE);
}

void TCustomFFmpeg::dump_stream_mapping() {
  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    if (Foutput_files[i]->join_twin) continue;
    av::av_dump_format(Foutput_files[i]->ctx, static_cast<int>(i), Foutput_files[i]->ctx->url, 1);
  }
  FFLogger().Log(this, llInfo, "Stream mapping:");
  const bool many = Ffiltergraphs.size() > 1;
  for (auto& ist : Finput_streams) {
    for (TInputFilter* f : ist->filters) {
      // Only inputs of graphs with a description (complex graphs) are listed here; simple graphs
      // appear in the per-stream lines below.
      if (!f->graph || !f->graph->graph_desc) continue;
      std::string line = Format("  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                                ist->avdec ? ist->avdec->name : "?", S(f->name));
      if (many) line += Format(" (graph %d)", f->graph->index);
      FFLogger().Log(this, llInfo, line);
    }
  }
  for (auto& o : Foutput_streams) {
    TOutputStream* ost = o.get();
    // In join mode all segments write one file, shown as file 0.
    const int shown_file = FJoinMode ? 0 : ost->file_index;
    std::string line;
    if (ost->attachment_filename) {
      line = Format("  File %s -> Stream #%d:%d", ost->attachment_filename, shown_file, ost->index);
    } else if (ost->filter && ost->filter->graph && ost->filter->graph->graph_desc) {
      line = Format("  %s", S(ost->filter->name));
      if (many) line += Format(" (graph %d)", ost->filter->graph->index);
      line += Format(" -> Stream #%d:%d (%s)", shown_file, ost->index, ost->enc ? ost->enc->name : "?");
      line += Format(" (%s)", GetMediaTypeText(ost->enc_ctx ? ost->enc_ctx->codec_type : -1).c_str());
    } else if (ost->source_index >= 0) {
      TInputStream* ist = Finput_streams[ost->source_index].get();
      line = Format("  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index, shown_file,
                    ost->index);
      if (ost->sync_ist && ost->sync_ist != ist)
        line += Format(" [sync #%d:%d]", ost->sync_ist->file_index, ost->sync_ist->st->index);
      if (ost->stream_copy) {
        line += " (copy)";
      } else {
        const AVCodecDescriptor* in_desc = av::avcodec_descriptor_get(ist->st->codecpar->codec_id);
        const AVCodecDescriptor* out_desc =
            ost->enc_ctx ? av::avcodec_descriptor_get(ost->enc_ctx->codec_id) : nullptr;
        const char* in_name = in_desc ? in_desc->name : "?";
        const char* out_name = out_desc ? out_desc->name : "?";
        const char* decoder = ist->avdec ? ist->avdec->name : "?";
        const char* encoder = ost->enc ? ost->enc->name : "?";
        // "native" replaces an implementation name equal to the codec's descriptor name, i.e. the
        // library's built-in codec.
        if (in_desc && ist->avdec && !std::strcmp(decoder, in_name)) decoder = "native";
        if (out_desc && ost->enc && !std::strcmp(encoder, out_name)) encoder = "native";
        line += Format(" (%s (%s) -> %s (%s))", in_name, decoder, out_name, encoder);
      }
      line += Format(" (%s)", GetMediaTypeText(ist->st->codecpar->codec_type).c_str());
    } else {
      // Streams with neither an attachment, a described graph nor a source input are left out of
      // the mapping.
      continue;
    }
    FFLogger().Log(this, llInfo, line);
  }
}
