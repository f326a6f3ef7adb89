// Helpers shared by the engine's running-side sources.
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFUtils.h"

namespace ffengine_detail {

// print_error fills text with the name and err's message.
std::string ErrorTextNamed(const std::string& name, int err) {
  std::string text;
  print_error(name, err, text);
  return text;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // Only a positive b can overflow upward, so b's sign picks the limit: INT64_MAX + 1 gives
  // INT64_MAX.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting a negative b overflows upward: 0 - INT64_MIN gives INT64_MAX.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

uint64_t AbsU64(int64_t v) {
  // Negation in unsigned arithmetic is defined: INT64_MIN gives 2^63.
  return v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

bool DiffExceeds(int64_t a, int64_t b, int64_t limit) {
  int64_t d;
  // A difference that overflows int64 exceeds every limit; a negative limit counts as 0.
  if (__builtin_sub_overflow(a, b, &d)) return true;
  return AbsU64(d) > static_cast<uint64_t>(limit < 0 ? 0 : limit);
}

std::string TsText(int64_t ts) {
  if (ts == AV_NOPTS_VALUE) return "NOPTS";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId64, ts);
  return buf;
}

std::string TsTimeText(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return "NOPTS";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", av_q2d(tb) * static_cast<double>(ts));
  return buf;
}

void CloseCodecContext(AVCodecContext*& ctx) {
  if (ctx) CallIfBound(av::avcodec_free_context, &ctx);
  // Cleared even when ctx was already null or nothing was freed.
  ctx = nullptr;
}

}  // namespace ffengine_detail
