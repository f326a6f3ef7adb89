// Small helpers shared by the job's option sources: printf-style texts, error texts, and
// logging an option error the way every handler does.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLog.h"
#include "platform/Format.h"

struct TOptionsContext;

namespace ffmpegopt_detail {

using platform::Format;
using platform::FormatV;

// The error-text table's text for err, without a name.
std::string ErrorText(int err);

// LastOptionErrMsg := text, and the logger gets it at `level` from `sender`.
void OptionError(const void* sender, TLogLevel level, const std::string& text);

// A -tag value: the number when the whole text is one (any base), else its first four
// characters as a little-endian tag.
uint32_t CodecTag(const char* text);

// The codec options of `stripped` (a file's codec options without specifiers; freed here) that
// none of `taken` took and that belong to a codec rather than to a format, with their rows.
std::vector<std::pair<std::string, const AVOption*>> UnusedCodecOptions(
    AVDictionary* stripped, const std::vector<AVDictionary*>& taken);

// -vn, -an, -sn or -dn given for the media type.
bool TypeDisabled(const TOptionsContext* o, AVMediaType type);

// A failure of output opening that is reported as -1 with its text (not as FFmpegException).
struct TOpenFailure {
  std::string text;
};

// "" for nullptr, so that texts can be formatted safely.
inline const char* S(const char* p) { return p ? p : ""; }

// Calls an FFmpeg function pointer that may be unbound (library not loaded): freeing then
// has to be skipped, there is nothing to free with.
template <class F, class... A>
void CallIfBound(F fn, A... args) {
  if (fn) fn(args...);
}

// The per-stream codec options handed to avformat_find_stream_info, freed with the holder.
struct TStreamInfoOpts {
  AVDictionary** opts = nullptr;
  int count = 0;
  ~TStreamInfoOpts() {
    for (int i = 0; i < count; ++i) av::av_dict_free(&opts[i]);
    av::av_freep(&opts);
  }
};

}  // namespace ffmpegopt_detail
