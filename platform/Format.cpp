#include "platform/Format.h"

#include <cstdio>

namespace platform {

std::string FormatV(const char* format, va_list args) {
  if (!format) return std::string();
  // Most texts are short: one pass into a stack buffer, the heap only for the long ones.
  char buffer[1024];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (needed < 0) return format;
  if (static_cast<size_t>(needed) < sizeof buffer) return std::string(buffer, needed);
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(needed));
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace platform
