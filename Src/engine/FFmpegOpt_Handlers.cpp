// Handlers of the per-file rows that rewrite an old or shorthand option into the current one,
// or store a value that needs more than a plain row: bit rates, quality, profiles, the
// program's own start and length options, stream ids, time stamps, time codes and channel
// layouts.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

namespace {

// Handlers get the per-file option context as an untyped pointer; this casts it back.
TOptionsContext* Ctx(void* o) { return static_cast<TOptionsContext*>(o); }

// A whole decimal integer, or false. `out_of_range` tells a number too big for 64 bits from
// a text that is no number.
bool ParseDecimal(const std::string& s, int64_t& value, bool& out_of_range) {
  // Cleared first, so a false return never carries a flag from an earlier call.
  out_of_range = false;
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading white space and takes a sign, so " -7" gives -7 and callers must
  // range-check; "12x" fails because end stops at 'x'.
  if (end == s.c_str() || *end != '\0') return false;
  // On overflow strtoll clamps to LLONG_MAX or LLONG_MIN and the parse still succeeds, so callers
  // must test out_of_range rather than the value.
  if (errno == ERANGE) out_of_range = true;
  value = v;
  return true;
}

}  // namespace

// Each shorthand re-enters the row table under the stream-specified name, so "-vcodec x" is
// handled as "-codec:v x" would be.
int TCustomFFmpegOpt::opt_video_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:v", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_audio_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:a", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_subtitle_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:s", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_data_codec(void* o, const char*, const char* arg) {
  return parse_option(o, "codec:d", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_video_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:v", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_audio_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:a", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_data_frames(void* o, const char*, const char* arg) {
  return parse_option(o, "frames:d", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_video_filters(void* o, const char*, const char* arg) {
  return parse_option(o, "filter:v", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_audio_filters(void* o, const char*, const char* arg) {
  return parse_option(o, "filter:a", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_audio_qscale(void* o, const char*, const char* arg) {
  return parse_option(o, "q:a", arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_old2new(void* o, const char* opt, const char* arg) {
  // "atag" -> "tag:a", "vbsf" -> "bsf:v"
  const std::string name = S(opt);
  if (name.empty()) return AVERROR(EINVAL);
  const std::string rewritten = name.substr(1) + ":" + name[0];
  return parse_option(o, rewritten.c_str(), arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_attach(void* o, const char*, const char* arg) {
  TOptionsContext* c = Ctx(o);
  // The text is copied first; if grow_array throws, the copy is freed and the exception passes on,
  // and the new last slot is filled only after a successful grow.
  char* copy = av::av_strdup(S(arg));
  if (!copy) return AVERROR(ENOMEM);
  try {
    c->attachments = grow_array(c->attachments, &c->nb_attachments, c->nb_attachments + 1);
  } catch (...) {
    av::av_free(copy);
    throw;
  }
  c->attachments[c->nb_attachments - 1] = copy;
  return 0;
}

int TCustomFFmpegOpt::opt_bitrate(void* o, const char* opt, const char* arg) {
  TOptionsContext* c = Ctx(o);
  const std::string name = S(opt);
  // Values are stored as text in the group's codec dictionary, not parsed here: "-ab 128k" is
  // stored under "b:a", bare "-b" is taken as video, and a name already carrying a specifier keeps
  // it.
  if (name == "ab") {
    av::av_dict_set(&c->g->codec_opts, "b:a", S(arg), 0);
  } else if (name == "b") {
    FFLogger().Log(this, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    av::av_dict_set(&c->g->codec_opts, "b:v", S(arg), 0);
  } else {
    av::av_dict_set(&c->g->codec_opts, name.c_str(), S(arg), 0);
  }
  return 0;
}

int TCustomFFmpegOpt::opt_qscale(void* o, const char* opt, const char* arg) {
  const std::string name = S(opt);
  if (name == "qscale") {
    FFLogger().Log(this, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return parse_option(o, "q:v", arg, FOptionDef);
  }
  // Any other name is "qscale" plus a specifier, so dropping six characters turns "qscale:a" into
  // "q:a".
  return parse_option(o, ("q" + name.substr(6)).c_str(), arg, FOptionDef);
}

int TCustomFFmpegOpt::opt_profile(void* o, const char* opt, const char* arg) {
  TOptionsContext* c = Ctx(o);
  const std::string name = S(opt);
  if (name == "profile") {
    FFLogger().Log(this, llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    av::av_dict_set(&c->g->codec_opts, "profile:v", S(arg), 0);
  } else {
    av::av_dict_set(&c->g->codec_opts, name.c_str(), S(arg), 0);
  }
  return 0;
}

namespace {

// Seconds with a fraction, as the windows write them, into whole microseconds.
std::string SecondsToMicroseconds(const char* arg) {
  // Rounded to the nearest microsecond, e.g. "1.5" gives 1500000; the 9.2e18 bound stays below the
  // 64-bit limit, so llround cannot overflow.
  const double us = parse_number_double(arg) * 1000000.0;
  // "inf", "nan" or a count beyond 64 bits would round to an arbitrary number.
  if (!std::isfinite(us) || std::fabs(us) >= 9.2e18)
    throw EConvertError("'" + std::string(S(arg)) + "' is not a valid floating point value");
  return std::to_string(std::llround(us));
}

}  // namespace

int TCustomFFmpegOpt::opt_TimeStart(void* o, const char*, const char* arg) {
  // An invalid number throws EConvertError rather than returning an error code; "2.25" is passed
  // on as "2250000".
  return parse_option(o, "ss_microsecond", SecondsToMicroseconds(arg).c_str(), FOptionDef);
}

int TCustomFFmpegOpt::opt_TimeLength(void* o, const char*, const char* arg) {
  return parse_option(o, "t_microsecond", SecondsToMicroseconds(arg).c_str(), FOptionDef);
}

int TCustomFFmpegOpt::opt_streamid(void* o, const char* opt, const char* arg) {
  TOptionsContext* c = Ctx(o);
  const std::string text = S(arg);
  const size_t colon = text.find(':');
  int64_t index = 0, value = 0;
  bool indexHuge = false, valueHuge = false;
  // The text splits at its first colon, so "3:", "x:5" and "3:5:7" (whose second half is "5:7")
  // all give the syntax error.
  if (colon == std::string::npos || !ParseDecimal(text.substr(0, colon), index, indexHuge) ||
      !ParseDecimal(text.substr(colon + 1), value, valueHuge)) {
    OptionError(this, llError,
                Format("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"",
                       text.c_str(), S(opt)));
    return AVERROR(EINVAL);
  }
  // An overflowed half is refused along with out-of-range ones, and both ranges keep the values
  // within int.
  if (indexHuge || index < 0 || index > 1023) {
    OptionError(this, llError,
                Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                       text.substr(0, colon).c_str(), 0, 1023));
    return AVERROR(EINVAL);
  }
  if (valueHuge || value < 0 || value > INT32_MAX) {
    OptionError(this, llError,
                Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                       text.substr(colon + 1).c_str(), 0, INT32_MAX));
    return AVERROR(EINVAL);
  }
  const int idx = static_cast<int>(index);
  // For "3:256" the map is asked for idx + 1 = 4 entries and slot 3 gets 256; a later "3:300"
  // overwrites the same slot.
  c->streamid_map = grow_array(c->streamid_map, &c->nb_streamid_map, idx + 1);
  c->streamid_map[idx] = static_cast<int>(value);
  return 0;
}

int TCustomFFmpegOpt::opt_recording_timestamp(void* o, const char* opt, const char* arg) {
  const int64_t t = parse_time_or_die(opt, arg, false);
  // The parsed time is taken as microseconds and rounded to whole seconds, so 1600000 becomes 2;
  // the tag always carries ".000000Z" as its fraction.
  const time_t seconds = static_cast<time_t>(std::llround(static_cast<double>(t) / 1000000.0));
  // FFmpeg's muxers read "creation_time" back with their own time parser, which takes
  // ISO 8601 in UTC; a local time with a zone name after it would be dropped.
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc)) {
    OptionError(this, llError,
                Format("Invalid date specification for \"%s\": \"%s\"", S(opt), S(arg)));
    return AVERROR(EINVAL);
  }
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  const std::string text = std::string("creation_time=") + when + ".000000Z";
  // The deprecation warning is logged whether or not storing the tag succeeded.
  const int ret = parse_option(o, "metadata", text.c_str(), FOptionDef);
  FFLogger().Log(this, llWarning,
                 "%s is deprecated, set the \"creation_time\" metadata tag instead.", S(opt));
  return ret;
}

int TCustomFFmpegOpt::opt_timecode(void* o, const char*, const char* arg) {
  TOptionsContext* c = Ctx(o);
  const std::string text = std::string("timecode=") + S(arg);
  // gop_timecode gets the raw text only when the global metadata row accepted it.
  if (parse_option(o, "metadata:g", text.c_str(), FOptionDef) >= 0)
    av::av_dict_set(&c->g->codec_opts, "gop_timecode", S(arg), 0);
  return 0;
}

int TCustomFFmpegOpt::opt_channel_layout(void* o, const char* opt, const char* arg) {
  TOptionsContext* c = Ctx(o);
  AVChannelLayout layout{};
  uint64_t mask = 0;
  // Only a native-order layout has a bit mask; a parse failure or another order leaves mask at
  // zero and counts as unknown.
  if (av::av_channel_layout_from_string(&layout, S(arg)) == 0 &&
      layout.order == AV_CHANNEL_ORDER_NATIVE)
    mask = layout.u.mask;
  // The count is read before av_channel_layout_uninit releases the layout.
  const int channels = layout.nb_channels;
  av::av_channel_layout_uninit(&layout);
  if (!mask) {
    OptionError(this, llError, Format("Unknown channel layout: %s", S(arg)));
    return AVERROR(EINVAL);
  }
  // The mask is passed as decimal text under the same option name; only if that succeeds does the
  // count set "ac", e.g. "-channel_layout:a 5.1" gives "ac:a" 6, and no specifier gives plain
  // "ac".
  const int ret = opt_default_new(c, opt, std::to_string(mask).c_str());
  if (ret < 0) return ret;

  // "channel_layout:a" also sets "ac:a".
  const char* spec = std::strchr(S(opt), ':');
  const std::string ac = std::string("ac") + (spec ? spec : "");
  return parse_option(o, ac.c_str(), std::to_string(channels).c_str(), FOptionDef);
}
