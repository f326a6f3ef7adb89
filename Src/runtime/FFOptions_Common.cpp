// The option layer's shared state and helpers: the last option error, FFmpeg log lines,
// array growth and time values.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"
#include "Src/runtime/FFUtils.h"

thread_local std::string LastOptionErrMsg;

namespace ffoptions_detail {

// The text goes through "%s", so a percent sign in it is printed as written and never read as a
// format directive.
void LogFF(int level, const std::string& text) {
  if (av::av_log) av::av_log(nullptr, level, "%s", text.c_str());
}

std::string ErrorText(int err) {
  std::string text;
  print_error("", err, text);
  return text;
}

void NeedLib(const void* fn, const char* base) {
  if (!fn) throw std::runtime_error(Format("Library %s not loaded.", base));
}

}  // namespace ffoptions_detail

using namespace ffoptions_detail;

// Only grows: with new_size at or below *size the array and *size come back unchanged. Example:
// *size 2, new_size 5, elem_size 16 gives a 80-byte block whose bytes 32 to 79 are zeroed, and
// *size becomes 5.
void* grow_array(void* array, int elem_size, int* size, int new_size) {
  if (elem_size <= 0 || !size) throw std::logic_error("grow_array: bad element size");
  // Refusing new_size at or above INT_MAX / elem_size keeps new_size * elem_size within an int.
  if (new_size >= INT_MAX / elem_size) throw std::runtime_error("Array too big.");
  if (*size < new_size) {
    NeedLib(reinterpret_cast<const void*>(av::av_realloc_array), "avutil");
    auto* grown = static_cast<uint8_t*>(av::av_realloc_array(array, new_size, elem_size));
    if (!grown) throw std::runtime_error("Could not alloc buffer.");
    // Only the added tail is cleared; the elements already there keep their bytes.
    std::memset(grown + static_cast<size_t>(*size) * elem_size, 0,
                static_cast<size_t>(new_size - *size) * elem_size);
    *size = new_size;
    return grown;
  }
  return array;
}

int64_t parse_time_or_die(const char* context, const char* timestr, bool is_duration) {
  NeedLib(reinterpret_cast<const void*>(av::av_parse_time), "avutil");
  int64_t us = 0;
  // A negative result from av_parse_time means the text is no time; the exception names the
  // context and says whether a duration or a date was expected.
  if (av::av_parse_time(&us, S(timestr), is_duration ? 1 : 0) < 0)
    throw std::runtime_error(Format("Invalid %s specification for \"%s\": \"%s\"",
                                    is_duration ? "duration" : "date", S(context), S(timestr)));
  return us;
}
