// The per-file options context: preparing and releasing it, parsing one file's option string
// and preset text into it, and the lookups the opening code uses on it.
#include <cstring>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

void TCustomFFmpegOpt::init_options(TOptionsContext* o) {
  std::memset(static_cast<void*>(o), 0, sizeof *o);
  o->stop_time = INT64_MAX;
  o->recording_time = INT64_MAX;
  o->limit_filesize = INT64_MAX;
  o->chapters_input_file = INT32_MAX;
  o->mux_max_delay = 0.7f;
  o->start_time = AV_NOPTS_VALUE;
  o->accurate_seek = 1;
  FOptions->init_parse_context();
  o->g = &FOptions->Foctx.file_opts;
}

void TCustomFFmpegOpt::uninit_options(TOptionsContext* o) {
  // Several rows share one field ("c" and "codec", "t" and "t_microsecond"): the first of
  // them frees it and leaves it empty for the others.
  if (FOptionDef) {
    for (const TOptionDef* po = FOptionDef; po->name; ++po) {
      void* dst = reinterpret_cast<uint8_t*>(o) + po->u.off;
      if (po->flags & OPT_SPEC) {
        auto* list = static_cast<TSpecifierOptList*>(dst);
        for (int i = 0; i < list->nb_opt; ++i) {
          av::av_freep(&list->opt[i].specifier);
          if (po->flags & OPT_STRING) av::av_freep(&list->opt[i].u.str);
        }
        av::av_freep(&list->opt);
        list->nb_opt = 0;
      } else if ((po->flags & OPT_OFFSET) && (po->flags & OPT_STRING)) {
        av::av_freep(dst);
      }
    }
  }
  for (int i = 0; i < o->nb_stream_maps; ++i) av::av_freep(&o->stream_maps[i].linklabel);
  av::av_freep(&o->stream_maps);
  o->nb_stream_maps = 0;
  av::av_freep(&o->audio_channel_maps);
  o->nb_audio_channel_maps = 0;
  av::av_freep(&o->streamid_map);
  o->nb_streamid_map = 0;
  for (int i = 0; i < o->nb_attachments; ++i) av::av_freep(&o->attachments[i]);
  av::av_freep(&o->attachments);
  o->nb_attachments = 0;
  FOptions->uninit_parse_context();
  o->g = nullptr;
}

int TCustomFFmpegOpt::ParseOption(TOptionsContext* o, const std::string& opt,
                                  const std::string& arg) {
  return parse_option(o, opt.c_str(), arg.c_str(), FOptionDef);
}

int TCustomFFmpegOpt::ParseOptions(TOptionsContext* o, const std::string& AOptions,
                                   const std::string& APresets, const std::string& AGroup,
                                   const std::string& AFileName, int AFlags) {
  int ret;
  if (AOptions.empty()) {
    ret = ParsePresets(o, APresets, AGroup);
  } else {
    FFLogger().Log(this, llInfo, "ParseOptions for %s: %s", AGroup.c_str(), AOptions.c_str());
    TCommandLineArgs args(AOptions);  // freed however the parsing ends
    const int argc = args.argc();
    char** argv = args.argv();

    parse_loglevel(argc, argv, FOptionDef);
    LastOptionErrMsg.clear();
    ret = FOptions->parse_options(o, argc, argv, FOptionDef, AGroup, HaltOnInvalidOption);

    TOptionParseContext& octx = FOptions->Foctx;
    // Rows of the global group act on the job; they need no file context.
    if (ret >= 0 && !octx.global_opts.opts.empty())
      ret = parse_optgroup(nullptr, &octx.global_opts, "global", "", 0);
    // Presets come after what the option string gave FFmpeg directly and before the table's
    // own per-file rows, so that "-b:a" beats a preset's "b:a", and the preset beats a bare
    // codec option of the string.
    if (ret >= 0) ret = ParsePresets(o, APresets, AGroup);
    if (ret >= 0 && !octx.file_opts.opts.empty())
      ret = parse_optgroup(o, &octx.file_opts, AGroup.c_str(), AFileName.c_str(), AFlags);
  }

  if (ret < 0) {
    const std::string text = ErrorText(ret);
    FFLogger().Log(this, llFatal, text);
    if (HaltOnInvalidOption)
      FLastErrMsg = LastOptionErrMsg.empty() ? text : LastOptionErrMsg + "\r\n" + text;
  }
  return HaltOnInvalidOption ? ret : 0;
}

int TCustomFFmpegOpt::opt_default_new(TOptionsContext* o, const char* opt, const char* arg) {
  // Route into empty dictionaries of our own, then merge those into the file's, so that a
  // value replaces what the option string set instead of being appended to it.
  AVDictionary* savedCodec = FOptions->Fcodec_opts;
  AVDictionary* savedFormat = FOptions->Fformat_opts;
  AVDictionary* savedSwr = FOptions->Fswr_opts;
  SwsContext* savedSws = FOptions->Fsws_opts;
  FOptions->Fcodec_opts = nullptr;
  FOptions->Fformat_opts = nullptr;
  FOptions->Fswr_opts = nullptr;
  // Scaler options go straight into the file's scaler settings, made on demand once the
  // option string has handed the file its own; without a file group yet they land in the
  // job's own.
  const bool fileScaler = o->g && (o->g->sws_opts || o->g->finished);
  if (fileScaler) FOptions->Fsws_opts = o->g->sws_opts;

  // The option layer's own dictionaries come back as they were, also when routing throws.
  const auto restore = [&] {
    av::av_dict_free(&FOptions->Fcodec_opts);
    av::av_dict_free(&FOptions->Fformat_opts);
    av::av_dict_free(&FOptions->Fswr_opts);
    FOptions->Fcodec_opts = savedCodec;
    FOptions->Fformat_opts = savedFormat;
    FOptions->Fswr_opts = savedSwr;
    if (fileScaler) {
      o->g->sws_opts = FOptions->Fsws_opts;
      FOptions->Fsws_opts = savedSws;
    }
  };
  int ret;
  try {
    ret = FOptions->opt_default(opt, arg);
  } catch (...) {
    restore();
    throw;
  }
  if (o->g) {
    av::av_dict_copy(&o->g->codec_opts, FOptions->Fcodec_opts, 0);
    av::av_dict_copy(&o->g->format_opts, FOptions->Fformat_opts, 0);
    av::av_dict_copy(&o->g->swr_opts, FOptions->Fswr_opts, 0);
  }
  restore();
  return ret;
}

const char* TCustomFFmpegOpt::match_per_type_opt(TOptionsContext* o, const char* mediatype) {
  const char* codec_name = nullptr;
  for (int i = 0; i < o->codec_names.nb_opt; ++i)
    if (std::strcmp(o->codec_names.opt[i].specifier, mediatype) == 0)
      codec_name = o->codec_names.opt[i].u.str;
  return codec_name;
}

AVDictionary* TCustomFFmpegOpt::strip_specifiers(AVDictionary* d) {
  AVDictionary* out = nullptr;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const std::string key(e->key, std::strcspn(e->key, ":"));
    av::av_dict_set(&out, key.c_str(), e->value, 0);
  }
  return out;
}

namespace ffmpegopt_detail {

bool TypeDisabled(const TOptionsContext* o, AVMediaType type) {
  return (type == AVMEDIA_TYPE_VIDEO && o->video_disable) ||
         (type == AVMEDIA_TYPE_AUDIO && o->audio_disable) ||
         (type == AVMEDIA_TYPE_SUBTITLE && o->subtitle_disable) ||
         (type == AVMEDIA_TYPE_DATA && o->data_disable);
}

std::vector<std::pair<std::string, const AVOption*>> UnusedCodecOptions(
    AVDictionary* stripped, const std::vector<AVDictionary*>& taken) {
  AVDictionary* unused = stripped;
  const AVDictionaryEntry* e = nullptr;
  for (AVDictionary* d : taken) {
    e = nullptr;
    while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
      av::av_dict_set(&unused, e->key, nullptr, 0);
  }
  const AVClass* cc = av::avcodec_get_class();
  const AVClass* fc = av::avformat_get_class();
  std::vector<std::pair<std::string, const AVOption*>> result;
  e = nullptr;
  while ((e = av::av_dict_get(unused, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const AVOption* option =
        av::av_opt_find(&cc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    if (option &&
        !av::av_opt_find(&fc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))
      result.push_back({e->key, option});
  }
  av::av_dict_free(&unused);
  return result;
}

}  // namespace ffmpegopt_detail
