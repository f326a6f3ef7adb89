// Choosing the codec options that apply to one stream, by the stream's media type, its
// stream specifier and the options the codec understands.
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

// Picks the codec options that apply to one stream. filter_codec_opts walks a user dictionary. A
// key with ":spec" is kept only when the specifier matches the stream, and it loses the suffix. A
// key is then kept if the generic codec class or the codec's private class knows it for this
// direction and media type, or if stripping a leading v, a or s gives a known generic name.
// setup_find_stream_info_opts does this for each stream of a format context into one array.
const AVOption* opt_find(void* obj, const char* name, const char* unit, int opt_flags,
                         int search_flags) {
  NeedLib(reinterpret_cast<const void*>(av::av_opt_find), "avutil");
  const AVOption* o = av::av_opt_find(obj, name, unit, opt_flags, search_flags);
  // An option without flags of its own is no option the user can set.
  if (o && !o->flags) return nullptr;
  return o;
}

int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
  NeedLib(reinterpret_cast<const void*>(av::avformat_match_stream_specifier), "avformat");
  return av::avformat_match_stream_specifier(s, st, S(spec));
}

AVDictionary* filter_codec_opts(AVDictionary* opts, AVCodecID codec_id, AVFormatContext* s,
                                AVStream* st, const AVCodec* codec) {
  if (!s || !st || !st->codecpar) return nullptr;
  NeedLib(reinterpret_cast<const void*>(av::avcodec_get_class), "avcodec");
  NeedLib(reinterpret_cast<const void*>(av::av_dict_get), "avutil");

  // A context with an output format is a muxer, so encoder options are looked for; otherwise
  // decoder options are.
  const bool output = s->oformat != nullptr;
  int flags = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  if (!codec)
    codec = output ? av::avcodec_find_encoder(codec_id) : av::avcodec_find_decoder(codec_id);
  const AVClass* cc = av::avcodec_get_class();

  char prefix = 0;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    default:
      break;
  }

  AVDictionary* ret = nullptr;
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX visits every entry in turn, with t carrying the
  // position.
  while ((t = av::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    std::string key = t->key;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
      // The match gives 1, 0 or a negative error; for "b:v:0" on the first video stream it is 1
      // and the key stored is "b".
      const int match = check_stream_specifier(s, st, key.c_str() + colon + 1);
      if (match == 0) continue;
      if (match != 1) {
        av::av_dict_free(&ret);
        throw std::runtime_error("invalid stream specification");
      }
      key.resize(colon);
    }

    // With no codec found, every key passes unfiltered.
    if (av::av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
        (codec->priv_class &&
         av::av_opt_find(const_cast<const AVClass**>(&codec->priv_class), key.c_str(), nullptr,
                         flags, AV_OPT_SEARCH_FAKE_OBJ)))
      av::av_dict_set(&ret, key.c_str(), t->value, 0);
    else if (prefix && !key.empty() && key[0] == prefix &&
             av::av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      av::av_dict_set(&ret, key.c_str() + 1, t->value, 0);
  }
  return ret;
}

AVDictionary** setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts) {
  // Null both when there are no streams and when the allocation fails.
  if (!s || s->nb_streams == 0) return nullptr;
  NeedLib(reinterpret_cast<const void*>(av::av_calloc), "avutil");
  auto** opts = static_cast<AVDictionary**>(av::av_calloc(s->nb_streams, sizeof(AVDictionary*)));
  if (!opts) {
    LogFF(AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
    return nullptr;
  }
  unsigned i = 0;
  try {
    for (; i < s->nb_streams; ++i)
      opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s,
                                  s->streams[i], nullptr);
  } catch (...) {
    // Only the i dictionaries made before the throw are freed here; the failing call freed its own
    // partial dictionary before throwing.
    for (unsigned k = 0; k < i; ++k) av::av_dict_free(&opts[k]);
    av::av_free(opts);
    throw;
  }
  return opts;
}
