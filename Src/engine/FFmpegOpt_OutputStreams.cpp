// Making the output streams of a job: the muxer stream, the TOutputStream record, the encoder
// (or stream copy) and the per-stream options, one constructor per media type.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

namespace {

// One "name=args" element of a -bsf list: the name and what follows the first "=" (nullptr
// when nothing does).
struct TBsfItem {
  // Text before the first '=' of the element; an element whose name comes out empty is never
  // stored.
  std::string name;
  std::string args;
  // Tells "name=" (empty args, true) apart from a bare "name" (false), so the caller passes args
  // only when an '=' was present.
  bool has_args = false;
};

// Splits at each comma, then each part at its first '=' only. For example,
// "h264_mp4toannexb,dump_extra=freq=k" gives {h264_mp4toannexb, no args} and {dump_extra,
// "freq=k"}. Empty parts from ",," or a trailing comma, and parts such as "=x" that start with
// '=', are dropped.
std::vector<TBsfItem> SplitBsfList(const char* text) {
  std::vector<TBsfItem> items;
  std::string all(text);
  size_t pos = 0;
  // The "<=" lets a last empty part after a trailing comma be read; the break below is what ends
  // the loop.
  while (pos <= all.size()) {
    const size_t comma = all.find(',', pos);
    // With no further comma, the part runs to the end of the text.
    std::string part = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    TBsfItem item;
    const size_t eq = part.find('=');
    item.name = part.substr(0, eq);
    if (eq != std::string::npos) {
      item.args = part.substr(eq + 1);
      item.has_args = true;
    }
    if (!item.name.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return items;
}

}  // namespace

// Sets ost->enc and the stream's codec_id from the -c option that matches this stream. With no
// match, the codec is guessed from the muxer and the output URL for this media type. "copy" turns
// on stream copy and picks no encoder. Any other name must resolve to an encoder of this type or
// the job stops.
void TCustomFFmpegOpt::choose_encoder(TOptionsContext* o, AVFormatContext* s,
                                      TOutputStream* ost) {
  char* codec_name = nullptr;
  const AVMediaType type = ost->st->codecpar->codec_type;
  match_per_stream_opt(o->codec_names, s, ost->st, codec_name);
  if (!codec_name) {
    // avcodec_find_encoder can return null here when nothing encodes the guessed id; later code
    // checks ost->enc before using it.
    ost->st->codecpar->codec_id = av::av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
    ost->enc = av::avcodec_find_encoder(ost->st->codecpar->codec_id);
  } else if (!std::strcmp(codec_name, "copy")) {
    ost->stream_copy = 1;
  } else {
    ost->enc = find_codec_or_die(codec_name, type, true);
    ost->st->codecpar->codec_id = ost->enc->id;
  }
}

// Adds a stream to the muxer context and a matching TOutputStream record, then applies the options
// shared by all media types. The type-specific constructors below call it first and refine the
// result.
TOutputStream* TCustomFFmpegOpt::new_output_stream(TOptionsContext* o, AVFormatContext* oc,
                                                   AVMediaType type, int source_index) {
  AVStream* st = av::avformat_new_stream(oc, nullptr);
  if (!st) FatalError("Could not alloc stream.");
  // The new stream is the last one in oc. A -streamid entry applies only if one was given for that
  // position.
  const int idx = static_cast<int>(oc->nb_streams) - 1;
  if (idx < o->nb_streamid_map) st->id = o->streamid_map[idx];

  Foutput_streams.push_back(std::make_unique<TOutputStream>());
  TOutputStream* ost = Foutput_streams.back().get();
  // Points at the most recently added output file, so that file must already be in Foutput_files
  // when streams are made for it.
  ost->file_index = static_cast<int>(Foutput_files.size()) - 1;
  ost->index = idx;
  ost->st = st;
  ost->last_pts = AV_NOPTS_VALUE;
  ost->last_dts = AV_NOPTS_VALUE;
  st->codecpar->codec_type = type;

  // Must come before the context allocation, which depends on ost->enc. For copy, or when no
  // encoder was found, enc is null and the context gets libavcodec's generic defaults.
  choose_encoder(o, oc, ost);
  ost->enc_ctx = av::avcodec_alloc_context3(ost->enc);
  if (!ost->enc_ctx) FatalError("Error allocating the encoding context.");
  ost->enc_ctx->codec_type = type;

  // Encoder options are filtered against the chosen codec id, or against AV_CODEC_ID_NONE when
  // there is no encoder.
  ost->encoder_opts = filter_codec_opts(o->g->codec_opts,
                                        ost->enc ? ost->enc->id : AV_CODEC_ID_NONE, oc, st,
                                        ost->enc);
  ost->is_filter_codec_opts = 1;

  // INT64_MAX means no frame limit unless a -frames option matches.
  ost->max_frames = INT64_MAX;
  match_per_stream_opt(o->max_frames, oc, st, ost->max_frames);
  // Warns at most once, when any -frames was given without a stream specifier and this stream is
  // not video.
  for (int i = 0; i < o->max_frames.nb_opt; ++i) {
    const char* p = o->max_frames.opt[i].specifier;
    if (!*p && type != AVMEDIA_TYPE_VIDEO) {
      FFLogger().Log(this, llWarning,
                     "Applying unspecific -frames to non video streams, maybe you meant -vframes ?");
      break;
    }
  }

  // Stays -1 when no -copypriorss option matches.
  ost->copy_prior_start = -1;
  match_per_stream_opt(o->copy_prior_start, oc, st, ost->copy_prior_start);

  char* bsfs = nullptr;
  match_per_stream_opt(o->bitstream_filters, oc, st, bsfs);
  // An empty -bsf string skips both the name check and the parse.
  if (bsfs && *bsfs) {
    const std::vector<TBsfItem> items = SplitBsfList(bsfs);
    // Each name is looked up before the whole list is parsed, so an unknown filter is reported by
    // its own name. bsf_args keys on the name with av_dict_set flags 0, so a repeated name keeps
    // only its last args.
    for (const TBsfItem& item : items) {
      if (!av::av_bsf_get_by_name(item.name.c_str()))
        FatalErrorFmt("Unknown bitstream filter \"%s\"", item.name.c_str());
      av::av_dict_set(&ost->bsf_args, item.name.c_str(),
                      item.has_args ? item.args.c_str() : nullptr, 0);
    }
    // The chain is initialised with the stream's parameters when transcoding starts.
    const int ret = av::av_bsf_list_parse_str(bsfs, &ost->bitstream_filters);
    // print_error fills text from the error code. The message carries the whole list as given.
    if (ret < 0) {
      std::string text;
      print_error(std::string("Error parsing bitstream filter sequence '") + bsfs + "'", ret, text);
      FatalError(text);
    }
  }

  char* codec_tag = nullptr;
  match_per_stream_opt(o->codec_tags, oc, st, codec_tag);
  // Applied only when a -tag matched this stream.
  if (codec_tag) ost->enc_ctx->codec_tag = CodecTag(codec_tag);

  double qscale = -1;
  match_per_stream_opt(o->qscale, oc, st, qscale);
  // A negative value means no -q matched. For example, -q 2 sets QSCALE mode and global_quality to
  // FF_QP2LAMBDA (118) times 2, which is 236.
  if (qscale >= 0) {
    ost->enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ost->enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
  }

  char* disposition = nullptr;
  match_per_stream_opt(o->disposition, oc, st, disposition);
  if (disposition) {
    // Duplicated so the stream owns its own copy of the string.
    ost->disposition = av::av_strdup(disposition);
    if (!ost->disposition) FatalError("av_strdup() failed");
  }

  // Muxers that want global headers need the encoder to put its headers out of band.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost->enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  // Bicubic scaling unless the global sws options set sws_flags.
  int64_t sws_flags = SWS_BICUBIC;
  if (o->g->sws_opts) av::av_opt_get_int(o->g->sws_opts, "sws_flags", 0, &sws_flags);
  ost->sws_flags = sws_flags;
  av::av_dict_copy(&ost->swr_opts, o->g->swr_opts, 0);
  // Encoders whose samples are exactly 24 bits tell the resampler to produce 24 significant bits.
  if (ost->enc && av::av_get_exact_bits_per_sample(ost->enc->id) == 24)
    av::av_dict_set(&ost->swr_opts, "output_sample_bits", "24", 0);
  av::av_dict_copy(&ost->resample_opts, o->g->resample_opts, 0);

  ost->source_index = source_index;
  // A negative source_index means no input stream feeds this output. Otherwise the input is marked
  // as used and its demuxer discard level is set back to the user's -discard value.
  if (source_index >= 0) {
    TInputStream* ist = Finput_streams[source_index].get();
    ost->sync_ist = ist;
    ist->discard = 0;
    ist->st->discard = static_cast<AVDiscard>(ist->user_set_discard);
  }
  ost->last_mux_dts = AV_NOPTS_VALUE;
  return ost;
}

// Returns a newly allocated filtergraph text, in this order: the script file's contents, the
// -filter text, or a pass-through "anull" for audio and "null" for every other type. Giving both a
// script and a filter text stops the job.
char* TCustomFFmpegOpt::get_ost_filters(TOptionsContext*, AVFormatContext*, TOutputStream* ost) {
  if (ost->filters_script && ost->filters)
    FatalErrorFmt("Both -filter and -filter_script set for output stream #%d:%d.",
                  static_cast<int>(Foutput_files.size()), ost->index);
  if (ost->filters_script) return read_file(ost->filters_script);
  if (ost->filters) return av::av_strdup(ost->filters);
  return av::av_strdup(ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "anull" : "null");
}

// Stops the job when a stream that is copied has any filter text; otherwise returns without
// effect.
void TCustomFFmpegOpt::check_streamcopy_filters(TOptionsContext*, AVFormatContext*,
                                                TOutputStream* ost, AVMediaType type) {
  if (!ost->filters_script && !ost->filters) return;
  FatalErrorFmt("%s \"%s\" was defined for %s output stream %d:%d but codec copy was selected.\r\n"
                "Filtering and streamcopy cannot be used together.",
                ost->filters ? "Filtergraph" : "Filtergraph script",
                ost->filters ? ost->filters : ost->filters_script,
                S(av::av_get_media_type_string(type)), ost->file_index, ost->index);
}

namespace {

// Copies the -filter and -filter_script texts given for the stream into it.
void TakeFilterTexts(TCustomFFmpegOpt& job, TOptionsContext* o, AVFormatContext* oc,
                     TOutputStream* ost) {
  // Both are only stored here. A conflict between them is caught later, in get_ost_filters or
  // check_streamcopy_filters.
  char* script = nullptr;
  char* text = nullptr;
  job.match_per_stream_opt(o->filter_scripts, oc, ost->st, script);
  job.match_per_stream_opt(o->filters, oc, ost->st, text);
  if (script && !(ost->filters_script = av::av_strdup(script))) job.FatalError("av_strdup() failed");
  if (text && !(ost->filters = av::av_strdup(text))) job.FatalError("av_strdup() failed");
}

}  // namespace

// Audio options apply only when encoding. The filter texts are taken before the copy check so that
// a copied stream with filters is refused.
TOutputStream* TCustomFFmpegOpt::new_audio_stream(TOptionsContext* o, AVFormatContext* oc,
                                                  int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_AUDIO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* audio_enc = ost->enc_ctx;
  audio_enc->codec_type = AVMEDIA_TYPE_AUDIO;
  TakeFilterTexts(*this, o, oc, ost);

  if (ost->stream_copy) {
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_AUDIO);
    return ost;
  }

  int channels = 0;
  match_per_stream_opt(o->audio_channels, oc, st, channels);
  // Replaces any layout with a bare count in unspecified order. For example, -ac 2 gives
  // nb_channels 2 with no channel positions.
  if (channels > 0) {
    // A count without a layout; the filters pick the default layout for it.
    av::av_channel_layout_uninit(&audio_enc->ch_layout);
    audio_enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    audio_enc->ch_layout.nb_channels = channels;
  }
  char* sample_fmt = nullptr;
  match_per_stream_opt(o->sample_fmts, oc, st, sample_fmt);
  // The assignment inside the condition stores the parsed format. An unknown name yields
  // AV_SAMPLE_FMT_NONE and stops the job.
  if (sample_fmt && (audio_enc->sample_fmt = av::av_get_sample_fmt(sample_fmt)) == AV_SAMPLE_FMT_NONE)
    FatalErrorFmt("Invalid sample format \"%s\"", sample_fmt);
  // The rate stays at the context default when no -ar matches.
  match_per_stream_opt(o->audio_sample_rate, oc, st, audio_enc->sample_rate);
  char* apad = nullptr;
  match_per_stream_opt(o->apad, oc, st, apad);
  if (apad && !(ost->apad = av::av_strdup(apad))) FatalError("av_strdup() failed");

  ost->avfilter = get_ost_filters(o, oc, ost);
  if (!ost->avfilter) FatalError("get_ost_filters() failed");

  // An entry applies when its output file and output stream each equal this stream's or are -1. A
  // channel_idx of -1 adds a -1 entry. Any other entry is kept only if its input file and stream
  // are this output's source. For example, ofile_idx -1 with ostream_idx 1 reaches stream 1 of
  // every output file.
  for (int n = 0; n < o->nb_audio_channel_maps; ++n) {
    const TAudioChannelMap& map = o->audio_channel_maps[n];
    if ((map.ofile_idx != -1 && map.ofile_idx != ost->file_index) ||
        (map.ostream_idx != -1 && map.ostream_idx != ost->index))
      continue;
    if (map.channel_idx == -1) {
      ost->audio_channels_map.push_back(-1);
    } else if (ost->source_index < 0) {
      // Logged at fatal level, but the loop goes on with the next entry.
      FFLogger().Log(this, llFatal, "Cannot determine input stream for channel mapping %d.%d",
                     ost->file_index, ost->index);
    } else {
      const TInputStream* ist = Finput_streams[ost->source_index].get();
      if (ist->file_index == map.file_idx && ist->st->index == map.stream_idx)
        ost->audio_channels_map.push_back(map.channel_idx);
    }
  }
  return ost;
}

// Frame rate and aspect ratio are parsed before the copy check, so they are stored for copied
// streams too.
TOutputStream* TCustomFFmpegOpt::new_video_stream(TOptionsContext* o, AVFormatContext* oc,
                                                  int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index);
  AVStream* st = ost->st;
  AVCodecContext* video_enc = ost->enc_ctx;

  char* frame_rate = nullptr;
  match_per_stream_opt(o->frame_rates, oc, st, frame_rate);
  if (frame_rate && av::av_parse_video_rate(&ost->frame_rate, frame_rate) < 0)
    FatalErrorFmt("Invalid framerate value: %s", frame_rate);
  if (frame_rate && Fvideo_sync_method == 0)
    FFLogger().Log(this, llError, "Using -vsync 0 and -r can produce invalid output files");

  char* frame_aspect_ratio = nullptr;
  match_per_stream_opt(o->frame_aspect_ratios, oc, st, frame_aspect_ratio);
  if (frame_aspect_ratio) {
    AVRational q{};
    // Accepts ratios up to 255, such as "16:9" giving 16/9. Zero or negative parts are rejected.
    if (av::av_parse_ratio(&q, frame_aspect_ratio, 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      FatalErrorFmt("Invalid aspect ratio: %s", frame_aspect_ratio);
    ost->frame_aspect_ratio = q;
  }
  TakeFilterTexts(*this, o, oc, ost);

  if (ost->stream_copy) {
    match_per_stream_opt(o->copy_initial_nonkeyframes, oc, st, ost->copy_initial_nonkeyframes);
    check_streamcopy_filters(o, oc, ost, AVMEDIA_TYPE_VIDEO);
    return ost;
  }

  char* frame_size = nullptr;
  match_per_stream_opt(o->frame_sizes, oc, st, frame_size);
  if (frame_size && av::av_parse_video_size(&video_enc->width, &video_enc->height, frame_size) < 0)
    FatalErrorFmt("Invalid frame size: %s.", frame_size);
  video_enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;

  char* frame_pix_fmt = nullptr;
  match_per_stream_opt(o->frame_pix_fmts, oc, st, frame_pix_fmt);
  // A leading '+' sets keep_pix_fmt. A bare "+" leaves no format to look up, while "+yuv420p"
  // keeps the flag and selects yuv420p.
  if (frame_pix_fmt && *frame_pix_fmt == '+') {
    ost->keep_pix_fmt = 1;
    if (!*++frame_pix_fmt) frame_pix_fmt = nullptr;
  }
  if (frame_pix_fmt && (video_enc->pix_fmt = av::av_get_pix_fmt(frame_pix_fmt)) == AV_PIX_FMT_NONE)
    FatalErrorFmt("Unknown pixel format requested: %s.", frame_pix_fmt);
  // Copies whatever aspect ratio the encoder context holds at this point.
  st->sample_aspect_ratio = video_enc->sample_aspect_ratio;
  // A GOP size of 0 makes every frame intra.
  if (Fintra_only) video_enc->gop_size = 0;

  // The three quantizer-matrix options share one loop: each pairs a list with its field in the
  // encoder context and the message used when allocation fails.
  struct {
    TSpecifierOptList* list;
    uint16_t** target;
    const char* alloc_error;
  } const matrices[] = {
      {&o->intra_matrices, &video_enc->intra_matrix, "Could not allocate memory for intra matrix."},
      {&o->chroma_intra_matrices, &video_enc->chroma_intra_matrix,
       "Could not allocate memory for intra matrix."},
      {&o->inter_matrices, &video_enc->inter_matrix, "Could not allocate memory for inter matrix."},
  };
  for (const auto& m : matrices) {
    char* text = nullptr;
    match_per_stream_opt(*m.list, oc, st, text);
    if (!text) continue;
    // A matrix always has 64 coefficients. An earlier matrix in the field is freed before it is
    // replaced.
    auto* matrix = static_cast<uint16_t*>(av::av_mallocz(sizeof(uint16_t) * 64));
    if (!matrix) FatalError(m.alloc_error);
    av::av_free(*m.target);
    *m.target = matrix;  // the codec context frees it
    parse_matrix_coeffs(matrix, text);
  }

  char* rc_override = nullptr;
  match_per_stream_opt(o->rc_overrides, oc, st, rc_override);
  // Entries are "start,end,q" separated by '/', and the array grows by one per entry. For example,
  // "0,100,-50/200,300,5" gives {0,100, qscale 0, factor 0.5} and {200,300, qscale 5, factor 1.0},
  // with a count of 2.
  for (int i = 0; rc_override; ++i) {
    int start = 0, end = 0, q = 0;
    if (std::sscanf(rc_override, "%d,%d,%d", &start, &end, &q) != 3)
      FatalError("error parsing rc_override");
    auto* grown = static_cast<RcOverride*>(
        av::av_realloc_array(video_enc->rc_override, i + 1, sizeof(RcOverride)));
    if (!grown) FatalError("Could not (re)allocate memory for rc_override.");
    video_enc->rc_override = grown;
    video_enc->rc_override[i].start_frame = start;
    video_enc->rc_override[i].end_frame = end;
    if (q > 0) {
      video_enc->rc_override[i].qscale = q;
      video_enc->rc_override[i].quality_factor = 1.0f;
    } else {
      video_enc->rc_override[i].qscale = 0;
      video_enc->rc_override[i].quality_factor = -q / 100.0f;
    }
    video_enc->rc_override_count = i + 1;
    rc_override = std::strchr(rc_override, '/');
    if (rc_override) ++rc_override;
  }

  if (Fdo_psnr) video_enc->flags |= AV_CODEC_FLAG_PSNR;
  int do_pass = 0;
  match_per_stream_opt(o->passes, oc, st, do_pass);
  // -pass is a bitmask: 1 selects pass 1, 2 selects pass 2, and 3 selects both. Each flag is set
  // on the context and also appended to encoder_opts.
  if (do_pass & 1) {
    video_enc->flags |= AV_CODEC_FLAG_PASS1;
    av::av_dict_set(&ost->encoder_opts, "flags", "+pass1", AV_DICT_APPEND);
  }
  if (do_pass & 2) {
    video_enc->flags |= AV_CODEC_FLAG_PASS2;
    av::av_dict_set(&ost->encoder_opts, "flags", "+pass2", AV_DICT_APPEND);
  }

  char* passlogfile = nullptr;
  match_per_stream_opt(o->passlogfiles, oc, st, passlogfile);
  if (passlogfile && !(ost->logfile_prefix = av::av_strdup(passlogfile)))
    FatalError("av_strdup() failed");
  char* forced_key_frames = nullptr;
  match_per_stream_opt(o->forced_key_frames, oc, st, forced_key_frames);
  if (forced_key_frames && !(ost->forced_keyframes = av::av_strdup(forced_key_frames)))
    FatalError("av_strdup() failed");
  match_per_stream_opt(o->force_fps, oc, st, ost->force_fps);
  // Stays -1 when no -top option matches.
  ost->top_field_first = -1;
  match_per_stream_opt(o->top_field_first, oc, st, ost->top_field_first);

  ost->avfilter = get_ost_filters(o, oc, ost);
  if (!ost->avfilter) FatalError("get_ost_filters() failed");
  return ost;
}

TOutputStream* TCustomFFmpegOpt::new_subtitle_stream(TOptionsContext* o, AVFormatContext* oc,
                                                     int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_SUBTITLE, source_index);
  ost->enc_ctx->codec_type = AVMEDIA_TYPE_SUBTITLE;
  // Read even for copied streams; the frame size applies only when encoding.
  match_per_stream_opt(o->copy_initial_nonkeyframes, oc, ost->st, ost->copy_initial_nonkeyframes);
  if (!ost->stream_copy) {
    char* frame_size = nullptr;
    match_per_stream_opt(o->frame_sizes, oc, ost->st, frame_size);
    if (frame_size &&
        av::av_parse_video_size(&ost->enc_ctx->width, &ost->enc_ctx->height, frame_size) < 0)
      FatalErrorFmt("Invalid frame size: %s.", frame_size);
  }
  return ost;
}

TOutputStream* TCustomFFmpegOpt::new_data_stream(TOptionsContext* o, AVFormatContext* oc,
                                                 int source_index) {
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_DATA, source_index);
  // Data streams can only be copied.
  if (!ost->stream_copy) FatalError("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream* TCustomFFmpegOpt::new_attachment_stream(TOptionsContext* o, AVFormatContext* oc,
                                                       int source_index) {
  // Attachments are always copied and marked finished from the start.
  TOutputStream* ost = new_output_stream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
  ost->stream_copy = 1;
  ost->finished = 1;
  return ost;
}

// Reads 64 comma-separated integers with atoi and truncates each to 16 bits; anything after the
// 64th is ignored. For example, "8,16" fills coefficients 0 and 1, finds no comma after the
// second, and stops with "at coeff 1".
void TCustomFFmpegOpt::parse_matrix_coeffs(uint16_t* dest, const char* str) {
  const char* p = str;
  for (int i = 0;; ++i) {
    dest[i] = static_cast<uint16_t>(std::atoi(p));
    if (i == 63) break;
    p = std::strchr(p, ',');
    if (!p) FatalErrorFmt("Syntax error in matrix \"%s\" at coeff %d", str, i);
    ++p;
  }
}
