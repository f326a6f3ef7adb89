// Helpers shared by the engine's running-side sources: texts, error texts, overflow-free
// timestamp arithmetic and closing codec contexts.
#pragma once

#include <cstdint>
#include <string>

#include "Src/bindings/FFmpegApi.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/UnicodeProtocol.h"

namespace ffengine_detail {

using ffmpegopt_detail::CallIfBound;
using ffmpegopt_detail::ErrorText;
using ffmpegopt_detail::Format;
using ffmpegopt_detail::S;

inline constexpr const char* kCheckLogHint =
    "Please check error log message(reported by FFLogger) to find out more detail information.";

// "name: text" of an FFmpeg error, as the error table gives it.
std::string ErrorTextNamed(const std::string& name, int err);

// Timestamps from files can be anything: these never overflow (saturating at the int64
// limits) so that odd inputs cannot reach undefined behaviour.
int64_t SatAdd(int64_t a, int64_t b);
int64_t SatSub(int64_t a, int64_t b);
// |v| as an unsigned value, defined for INT64_MIN as well.
uint64_t AbsU64(int64_t v);
// True when |a - b| > limit, computed without overflow.
bool DiffExceeds(int64_t a, int64_t b, int64_t limit);

// "NOPTS" or the decimal value; the time as "%.6g" seconds or "NOPTS".
std::string TsText(int64_t ts);
std::string TsTimeText(int64_t ts, AVRational tb);

// Evaluates a -disposition text ("forced", "default+captions", "+dub", ...) into the
// disposition bits; a leading sign amends the bits given. FFmpeg's result code.
int eval_disposition(const char* text, int& disposition);

// Frees a codec context (5.1 closes a context only by freeing it); the pointer is cleared.
void CloseCodecContext(AVCodecContext*& ctx);

}  // namespace ffengine_detail
