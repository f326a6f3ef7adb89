// Opening one input of a job: its options, the demuxer, probing, the -ss seek, the input
// file and stream records, decoder choice and attachment dumps.
#include <cstdlib>
#include <cstring>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/URLTargets.h"
#include "Src/runtime/UnicodeProtocol.h"

using namespace ffmpegopt_detail;

namespace {

// FFmpeg's codec-tag text: a number when it is all digits (any base), else four characters.
uint32_t CodecTagFromText(const char* text) {
  // Example: "0x10" is all number, so the tag is 16. "avc1" is not a number, so it packs 'a' into
  // the low byte, then 'v', 'c', '1'. An empty text fails the `*text` test and falls to the
  // packing loop, which gives 0.
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 0);
  if (*text && end && !*end) return static_cast<uint32_t>(n);
  uint32_t tag = 0;
  for (int i = 0; i < 4 && text[i]; ++i) tag |= uint32_t(uint8_t(text[i])) << (8 * i);
  return tag;
}

// The last value given by an option that takes one value per occurrence ("-ar 8000 -ar
// 16000": 16000).
template <class T>
bool LastValue(const TSpecifierOptList& list, T& value) {
  // Stream specifiers are ignored here, because the value only goes to demuxer-wide options. Only
  // int and char* targets are handled.
  if (list.nb_opt <= 0) return false;
  const auto& e = list.opt[list.nb_opt - 1];
  if constexpr (std::is_same_v<T, int>)
    value = e.u.i;
  else
    value = e.u.str;
  return true;
}

}  // namespace

namespace ffmpegopt_detail {
uint32_t CodecTag(const char* text) { return CodecTagFromText(text); }
}  // namespace ffmpegopt_detail

// Looks the codec up by its own name, then by codec descriptor name through the default codec for
// that id. An unknown name or a codec of the wrong media type throws FFmpegException through
// FatalErrorFmt, so the result is never null.
const AVCodec* TCustomFFmpegOpt::find_codec_or_die(const char* name, AVMediaType type,
                                                   bool encoder) {
  const char* kind = encoder ? "encoder" : "decoder";
  const AVCodec* codec = encoder ? av::avcodec_find_encoder_by_name(name)
                                 : av::avcodec_find_decoder_by_name(name);
  if (!codec) {
    if (const AVCodecDescriptor* desc = av::avcodec_descriptor_get_by_name(name)) {
      codec = encoder ? av::avcodec_find_encoder(desc->id) : av::avcodec_find_decoder(desc->id);
      if (codec)
        FFLogger().Log(this, llVerbose, "Matched %s \"%s\" for codec \"%s\".", kind, codec->name,
                       desc->name);
    }
  }
  if (!codec) FatalErrorFmt("Unknown %s \"%s\"", kind, name);
  if (codec->type != type) FatalErrorFmt("Invalid %s type \"%s\"", kind, name);
  return codec;
}

// A forced codec name also rewrites codecpar->codec_id, so later lookups by id find the same
// codec. Without one, the default decoder for the id is returned, which can be null.
const AVCodec* TCustomFFmpegOpt::choose_decoder(TOptionsContext* o, AVFormatContext* s,
                                                AVStream* st) {
  char* codec_name = nullptr;
  match_per_stream_opt(o->codec_names, s, st, codec_name);
  if (codec_name) {
    const AVCodec* codec = find_codec_or_die(codec_name, st->codecpar->codec_type, false);
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  return av::avcodec_find_decoder(st->codecpar->codec_id);
}

// Appends one input-stream record per stream of `ic`, in stream order. file_index is the current
// count of files because open_input_file pushes the file record only afterwards. Every failure
// throws through FatalError.
void TCustomFFmpegOpt::add_input_streams(TOptionsContext* o, AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream* st = ic->streams[i];
    AVCodecParameters* par = st->codecpar;
    Finput_streams.push_back(std::make_unique<TInputStream>());
    TInputStream* ist = Finput_streams.back().get();
    ist->st = st;
    ist->file_index = static_cast<int>(Finput_files.size());
    // An output that takes the stream clears `discard` and puts back user_set_discard (as in the
    // join code's TakeSource).
    ist->discard = 1;
    // Nothing of the stream is demuxed until an output takes it.
    st->discard = AVDISCARD_ALL;
    ist->ts_scale = 1.0;
    match_per_stream_opt(o->ts_scale, ic, st, ist->ts_scale);

    char* codec_tag = nullptr;
    match_per_stream_opt(o->codec_tags, ic, st, codec_tag);
    if (codec_tag) par->codec_tag = CodecTagFromText(codec_tag);

    ist->avdec = choose_decoder(o, ic, st);
    // These per-stream decoder options are checked later in open_input_file for codec options that
    // no stream took.
    ist->decoder_opts = filter_codec_opts(o->g->codec_opts, par->codec_id, ic, st, ist->avdec);

    ist->reinit_filters = -1;
    match_per_stream_opt(o->reinit_filters, ic, st, ist->reinit_filters);

    ist->filter_in_rescale_delta_last = AV_NOPTS_VALUE;
    // The decoder context is allocated even when no decoder was found, because avdec may be null
    // here.
    ist->dec_ctx = av::avcodec_alloc_context3(ist->avdec);
    if (!ist->dec_ctx) FatalError("Error allocating the decoder context.");
    if (av::avcodec_parameters_to_context(ist->dec_ctx, par) < 0)
      FatalError("Error initializing the decoder context.");
    ist->dec_ctx->pkt_timebase = st->time_base;

    char* discard_str = nullptr;
    match_per_stream_opt(o->discard, ic, st, discard_str);
    ist->user_set_discard = AVDISCARD_NONE;
    if (discard_str) {
      // The decoder's "skip_frame" option knows the discard levels by name.
      const AVOption* discard_opt = av::av_opt_find(ist->dec_ctx, "skip_frame", nullptr, 0, 0);
      if (!discard_opt ||
          av::av_opt_eval_int(ist->dec_ctx, discard_opt, discard_str, &ist->user_set_discard) < 0)
        FatalErrorFmt("Error parsing discard %s.", discard_str);
    }

    switch (par->codec_type) {
      case AVMEDIA_TYPE_VIDEO: {
        if (!ist->avdec) ist->avdec = av::avcodec_find_decoder(par->codec_id);
        ist->resample_height = ist->dec_ctx->height;
        ist->resample_width = ist->dec_ctx->width;
        ist->resample_pix_fmt = ist->dec_ctx->pix_fmt;
        char* framerate = nullptr;
        match_per_stream_opt(o->frame_rates, ic, st, framerate);
        if (framerate && av::av_parse_video_rate(&ist->framerate, framerate) < 0)
          FatalErrorFmt("Error parsing framerate %s.", framerate);
        ist->top_field_first = -1;
        match_per_stream_opt(o->top_field_first, ic, st, ist->top_field_first);
        char* hwaccel = nullptr;
        match_per_stream_opt(o->hwaccels, ic, st, hwaccel);
        if (hwaccel) {
          // Only "none" and "auto" are accepted; any other name is fatal.
          if (!std::strcmp(hwaccel, "none"))
            ist->hwaccel_id = HWACCEL_NONE;
          else if (!std::strcmp(hwaccel, "auto"))
            ist->hwaccel_id = HWACCEL_AUTO;
          else  // the engine knows no hardware decoder by name
            FatalErrorFmt("Unrecognized hwaccel: %s.\r\nSupported hwaccels:", hwaccel);
        }
        char* hwaccel_device = nullptr;
        match_per_stream_opt(o->hwaccel_devices, ic, st, hwaccel_device);
        if (hwaccel_device) {
          // The device name is copied with av_strdup and kept by the stream record.
          ist->hwaccel_device = av::av_strdup(hwaccel_device);
          if (!ist->hwaccel_device) FatalError("av_strdup() failed");
        }
        ist->hwaccel_pix_fmt = AV_PIX_FMT_NONE;
        break;
      }
      case AVMEDIA_TYPE_AUDIO:
        // The default INT32_MAX lets a layout be guessed for any channel count. The resample_*
        // fields then record the decoder's audio format after that guess.
        ist->guess_layout_max = INT32_MAX;
        match_per_stream_opt(o->guess_layout_max, ic, st, ist->guess_layout_max);
        guess_input_channel_layout(ist);
        ist->resample_sample_fmt = ist->dec_ctx->sample_fmt;
        ist->resample_sample_rate = ist->dec_ctx->sample_rate;
        ist->resample_channels = ist->dec_ctx->ch_layout.nb_channels;
        av::av_channel_layout_uninit(&ist->resample_channel_layout);
        av::av_channel_layout_copy(&ist->resample_channel_layout, &ist->dec_ctx->ch_layout);
        break;
      case AVMEDIA_TYPE_DATA:
      case AVMEDIA_TYPE_SUBTITLE: {
        if (!ist->avdec) ist->avdec = av::avcodec_find_decoder(par->codec_id);
        match_per_stream_opt(o->fix_sub_duration, ic, st, ist->fix_sub_duration);
        char* canvas_size = nullptr;
        match_per_stream_opt(o->canvas_sizes, ic, st, canvas_size);
        // The canvas size overwrites the decoder context's width and height.
        if (canvas_size && av::av_parse_video_size(&ist->dec_ctx->width, &ist->dec_ctx->height,
                                                   canvas_size) < 0)
          FatalErrorFmt("Invalid canvas size: %s.", canvas_size);
        break;
      }
      case AVMEDIA_TYPE_ATTACHMENT:
      case AVMEDIA_TYPE_UNKNOWN:
        break;
      default:
        FatalError("Never occur");
    }
  }
}

// Returns false, with the text in FLastErrMsg, only when -y was not given and the target is an
// existing local file. Other protocols are always allowed, and giving both -y and -n is fatal.
bool TCustomFFmpegOpt::assert_file_overwrite(const char* filename) {
  if (Ffile_overwrite && Fno_file_overwrite) FatalError("Error, both -y and -n supplied.");
  if (!Ffile_overwrite) {
    const char* proto = av::avio_find_protocol_name(filename);
    if (proto && !std::strcmp(proto, "file") && av::avio_check(filename, 0) == 0) {
      FLastErrMsg = Format("File \"%s\" already exists. Ignore.", filename);
      FFLogger().Log(this, llWarning, FLastErrMsg);
      return false;
    }
  }
  return true;
}

// Writes a stream's extradata to a file. The name is the given one, or else the stream's
// "filename" tag. Each failure only logs and returns, so one failed attachment never stops opening
// the input.
void TCustomFFmpegOpt::dump_attachment(AVStream* st, const char* filename) {
  const int file_index = static_cast<int>(Finput_files.size());
  if (!st->codecpar->extradata_size) {
    FFLogger().Log(this, llWarning, "No extradata to dump in stream #%d:%d.", file_index,
                   st->index);
    return;
  }
  if (!*filename) {
    const AVDictionaryEntry* e = av::av_dict_get(st->metadata, "filename", nullptr, 0);
    if (e) filename = e->value;
  }
  if (!*filename) {
    FFLogger().Log(this, llError, "No filename specified and no \"filename\" tag in stream #%d:%d.",
                   file_index, st->index);
    return;
  }
  if (!assert_file_overwrite(filename)) return;
  AVIOContext* out = nullptr;
  // Arms the write time-out for the open and arms it again before the write, so each step gets the
  // full time-out.
  FLastWrite = av::av_gettime_relative();
  if (av::avio_open2(&out, filename, AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    FFLogger().Log(this, llError, "Could not open file %s for writing.", filename);
    return;
  }
  FLastWrite = av::av_gettime_relative();
  av::avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  av::avio_flush(out);
  av::avio_closep(&out);
}

namespace {

// Undoes a partly opened input: the records added from `files` and `streams` on, and a
// format context that no record holds yet.
struct TInputRollback {
  // While armed, the destructor undoes a failed open. Streams are cut back first because they
  // point into the context. If a file record was added, that record closes the context and `ic` is
  // cleared; otherwise the bare context is closed here.
  TCustomFFmpegOpt& job;
  size_t files, streams;
  AVFormatContext** ic;
  bool armed = true;
  ~TInputRollback() {
    if (!armed) return;
    // Streams point into the file's context: drop them first.
    job.Finput_streams.resize(streams);
    if (job.Finput_files.size() > files) {
      job.Finput_files.resize(files);  // closes the context it holds
      *ic = nullptr;
    }
    if (*ic) CloseUnicodeInput(ic);
  }
};

}  // namespace

// Returns the new file's index, or a negative value with FLastErrMsg set. Once `ic` exists, every
// early return is undone by TInputRollback, so a failed open leaves the input lists as they were.
int TCustomFFmpegOpt::open_input_file(TOptionsContext* o, const std::string& AOptions,
                                      const std::string& AFileName,
                                      const std::string& APresets) {
  // A join lays out one segment per input when its output is opened; a later input would
  // have no segment to be switched to.
  if (FJoinMode) {
    FLastErrMsg = "Cannot add an input after the output of a join.";
    return -1;
  }
  const std::string name = FileNameToFFmpeg(AFileName);
  int ret;
  {
    // Fopening_input holds the file name only while the options are parsed; the destructor clears
    // it on both return and throw.
    struct TOpening {
      std::string& input;
      ~TOpening() { input.clear(); }
    } opening{Fopening_input = AFileName};
    ret = ParseOptions(o, AOptions, APresets, "input file", name, OPT_INPUT);
  }
  if (ret < 0) return ret;

  const AVInputFormat* file_iformat = nullptr;
  if (o->format) {
    file_iformat = av::av_find_input_format(o->format);
    if (!file_iformat) {
      FLastErrMsg = Format("Unknown input format: \"%s\"", o->format);
      FFLogger().Log(this, llFatal, FLastErrMsg);
      return AVERROR(EINVAL);
    }
  }

  AVFormatContext* ic = av::avformat_alloc_context();
  if (!ic) {
    FLastErrMsg = "avformat_alloc_context() failed";
    FFLogger().Log(this, llFatal, FLastErrMsg);
    return AVERROR(ENOMEM);
  }
  // From here on, any return before the disarm at the end closes `ic` and removes the records
  // added for this file.
  TInputRollback rollback{*this, Finput_files.size(), Finput_streams.size(), &ic};
  // How the file is opened and probed, kept to do it again the same way after a wait.
  auto reopen = std::make_unique<TInputReopen>();
  reopen->name = name;
  reopen->file = AFileName;
  reopen->format = file_iformat;

  AVDictionary** format_opts = &o->g->format_opts;
  int ival = 0;
  char* sval = nullptr;
  // Example: "-ar 8000 -ar 16000" passes sample_rate 16000 to the demuxer. video_size and
  // pixel_format are always passed, and a demuxer that does not use them leaves them for
  // assert_avoptions to report.
  if (LastValue(o->audio_sample_rate, ival))
    av::av_dict_set_int(format_opts, "sample_rate", ival, 0);
  // Raw demuxers take these as private options; others would refuse them.
  const AVClass* priv = file_iformat ? file_iformat->priv_class : nullptr;
  if (LastValue(o->audio_channels, ival) && priv &&
      av::av_opt_find(&priv, "channels", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    av::av_dict_set_int(format_opts, "channels", ival, 0);
  if (LastValue(o->frame_rates, sval) && priv &&
      av::av_opt_find(&priv, "framerate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    av::av_dict_set(format_opts, "framerate", sval, 0);
  if (LastValue(o->frame_sizes, sval)) av::av_dict_set(format_opts, "video_size", sval, 0);
  if (LastValue(o->frame_pix_fmts, sval)) av::av_dict_set(format_opts, "pixel_format", sval, 0);

  // Per-type codec names are put on the context as both id and codec, so the demuxer uses them.
  // The values, or AV_CODEC_ID_NONE, are stored for reopening by their position in this table
  // (0–3).
  struct {
    const char* letter;
    AVMediaType type;
    AVCodecID* id;
    const AVCodec** codec;
  } const forced[] = {
      {"v", AVMEDIA_TYPE_VIDEO, &ic->video_codec_id, &ic->video_codec},
      {"a", AVMEDIA_TYPE_AUDIO, &ic->audio_codec_id, &ic->audio_codec},
      {"s", AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec_id, &ic->subtitle_codec},
      {"d", AVMEDIA_TYPE_DATA, &ic->data_codec_id, &ic->data_codec},
  };
  for (const auto& f : forced) {
    const char* codec_name = match_per_type_opt(o, f.letter);
    if (codec_name) {
      const AVCodec* codec = find_codec_or_die(codec_name, f.type, false);
      *f.id = codec->id;
      *f.codec = codec;
    } else {
      *f.id = AV_CODEC_ID_NONE;
    }
    reopen->forced_ids[&f - forced] = *f.id;
    reopen->forced_codecs[&f - forced] = *f.codec;
  }

  // The non-blocking flag and the read callback let ReadInterruptCallback abort a connect or read
  // that is cancelled or runs past its time-out.
  ic->flags |= AVFMT_FLAG_NONBLOCK;
  ic->interrupt_callback = FReadCallback;

  // scan_all_pmts defaults to 1 only when the user did not set it. It is removed after the open so
  // that it is not reported as an unused option.
  bool scan_all_pmts_set = false;
  if (!av::av_dict_get(*format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av::av_dict_set(format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  // The copy for reopening is taken before the open, which is given format_opts; its leftovers are
  // then checked.
  if (*format_opts && av::av_dict_copy(&reopen->format_opts, *format_opts, 0) < 0)
    FatalError("av_dict_copy() failed");
  FLastRead = av::av_gettime_relative();
  ret = OpenUnicodeInput(&ic, name.c_str(), file_iformat, format_opts);
  if (ret < 0) {
    print_error(AFileName, ret, FLastErrMsg);
    FLastErrMsg = WithFileRefusal(FLastErrMsg);
    FFLogger().Log(this, llFatal, FLastErrMsg);
    return ret;  // ic is null again: the open freed it
  }
  if (scan_all_pmts_set) av::av_dict_set(format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // Codec options can be passed to the demuxer too. They are removed from the leftovers so that
  // only true demuxer options are reported as not found.
  remove_avoptions(format_opts, o->g->codec_opts);
  assert_avoptions(*format_opts);

  // Called for its effect: a forced codec name rewrites the stream's codec_id before probing, and
  // the ids are kept for reopening.
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    choose_decoder(o, ic, ic->streams[i]);
    reopen->stream_ids.push_back(ic->streams[i]->codecpar->codec_id);
  }
  if (o->g->codec_opts && av::av_dict_copy(&reopen->codec_opts, o->g->codec_opts, 0) < 0)
    FatalError("av_dict_copy() failed");

  // The holder frees the per-stream dictionaries on every exit; `count` is the number of streams
  // at the moment they are passed to probing.
  TStreamInfoOpts info;
  info.opts = setup_find_stream_info_opts(ic, o->g->codec_opts);
  info.count = static_cast<int>(ic->nb_streams);

  if (FOnBeforeFindStreamInfo) FOnBeforeFindStreamInfo(this, ic);

  FLastRead = av::av_gettime_relative();
  ret = av::avformat_find_stream_info(ic, info.opts);
  // A failed probe is logged but ends the open only when there are no streams at all; otherwise
  // the open goes on with what is known.
  if (ret < 0) {
    FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
    FFLogger().Log(this, llFatal, FLastErrMsg);
    if (ic->nb_streams == 0) return ret;  // the rollback closes ic
  }

  // Example: -ss 5 s with a 60 s input raises FInputDuration to at least 55 s. A start_time of 1 s
  // then moves the seek target to 6,000,000 µs.
  int64_t timestamp = (o->start_time == AV_NOPTS_VALUE) ? 0 : o->start_time;
  if (ic->duration != AV_NOPTS_VALUE && ic->duration - timestamp > FInputDuration)
    FInputDuration = ic->duration - timestamp;
  if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;

  // The seek happens only when -ss was given, and a failed seek is only a warning. The target is
  // kept so that a reopen can seek to it again.
  if (o->start_time != AV_NOPTS_VALUE) {
    reopen->seek = true;
    reopen->seek_ts = timestamp;
    FLastRead = av::av_gettime_relative();
    if (av::avformat_seek_file(ic, -1, INT64_MIN, timestamp, timestamp, 0) < 0)
      FFLogger().Log(this, llWarning, "%s: could not seek to position %0.3f", AFileName.c_str(),
                     double(timestamp) / AV_TIME_BASE);
  }

  // Streams are added before the file record, which is why ist_index is the stream count minus
  // nb_streams.
  add_input_streams(o, ic);
  av::av_dump_format(ic, static_cast<int>(Finput_files.size()), name.c_str(), 0);

  Finput_files.push_back(std::make_unique<TInputFile>());
  TInputFile* f = Finput_files.back().get();
  f->ctx = ic;
  f->ist_index = static_cast<int>(Finput_streams.size() - ic->nb_streams);
  f->start_time = o->start_time;
  f->recording_time = o->recording_time;
  f->input_ts_offset = o->input_ts_offset;
  // Without -copyts the seek target is subtracted, so the output starts near 0: with -itsoffset 0
  // and a 6 s target, ts_offset is -6,000,000. With -copyts only start_time is subtracted, and
  // only under -start_at_zero.
  f->ts_offset = o->input_ts_offset -
                 (Fcopy_ts ? (Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0)
                           : timestamp);
  f->nb_streams = static_cast<int>(ic->nb_streams);
  f->rate_emu = o->rate_emu;
  f->accurate_seek = o->accurate_seek;
  const int file_index = static_cast<int>(Finput_files.size()) - 1;

  // Codec options that no stream took.
  std::vector<AVDictionary*> taken;
  for (size_t i = f->ist_index; i < Finput_streams.size(); ++i)
    taken.push_back(Finput_streams[i]->decoder_opts);
  // A codec option that no stream took is an error when it is not a decoding option, and only a
  // warning when it is one.
  for (const auto& [key, option] : UnusedCodecOptions(strip_specifiers(o->g->codec_opts), taken)) {
    if (!(option->flags & AV_OPT_FLAG_DECODING_PARAM)) {
      FLastErrMsg = Format("Codec AVOption %s (%s) specified for input file #%d (%s) is not a "
                           "decoding option.",
                           key.c_str(), S(option->help), file_index, AFileName.c_str());
      FFLogger().Log(this, llError, FLastErrMsg);
      return AVERROR(EINVAL);  // the rollback takes the file and its streams away again
    }
    FFLogger().Log(this, llWarning,
                   "Codec AVOption %s (%s) specified for input file #%d (%s) has not been used "
                   "for any stream. The most likely reason is either wrong type (e.g. a video "
                   "option with no video streams) or that it is a private option of some "
                   "decoder which was not actually used for any stream.",
                   key.c_str(), S(option->help), file_index, AFileName.c_str());
  }

  // A non-empty text from the check callback refuses the file.
  if (FCheckInputFile)
    if (std::string refused = FCheckInputFile(ic); !refused.empty()) {
      FLastErrMsg = refused;
      FFLogger().Log(this, llError, FLastErrMsg);
      return -1;  // the rollback closes the file again
    }

  // An attachment is written at once: never over a file that a job reads.
  for (int i = 0; i < o->dump_attachment.nb_opt; ++i)
    for (unsigned j = 0; j < ic->nb_streams; ++j)
      if (check_stream_specifier(ic, ic->streams[j], o->dump_attachment.opt[i].specifier) == 1) {
        // Each target is named the way dump_attachment will name it, and all targets are checked
        // before any is written. A refusal therefore leaves no attachment on disk, and an empty
        // name is left for dump_attachment to report.
        std::string dump = S(o->dump_attachment.opt[i].u.str);
        const AVDictionaryEntry* tag = av::av_dict_get(ic->streams[j]->metadata, "filename", nullptr, 0);
        if (dump.empty() && tag) dump = S(tag->value);
        const TNamedFile file{dump, "-dump_attachment", URLTargets(dump, true)};
        std::string refused = dump.empty() ? "" : NamedFilesClash(file);
        if (refused.empty() && !dump.empty() && FCheckNamedFiles) refused = FCheckNamedFiles(&file, false);
        if (!refused.empty()) {
          FLastErrMsg = refused;
          FFLogger().Log(this, llError, FLastErrMsg);
          return -1;  // the rollback closes the file again
        }
      }
  // Each target is written only after every target passed the checks above.
  for (int i = 0; i < o->dump_attachment.nb_opt; ++i) {
    for (unsigned j = 0; j < ic->nb_streams; ++j) {
      if (check_stream_specifier(ic, ic->streams[j], o->dump_attachment.opt[i].specifier) == 1)
        dump_attachment(ic->streams[j], S(o->dump_attachment.opt[i].u.str));
    }
  }

  // From here the file record owns `ic`, and the records stay.
  rollback.armed = false;
  // The reopen data is kept only for inputs that can be read again and whose identity is valid;
  // otherwise it is freed when this function returns.
  if (CanReadAgain(ic)) {
    reopen->identity = platform::IdentityOfTarget(AFileName);
    if (reopen->identity.Valid) f->reopen = std::move(reopen);
  }
  // A job waiting for its turn holds no descriptor: the file reopens on its next read.
  ParkOwnedFiles(FileOwnerKey());
  return file_index;
}
