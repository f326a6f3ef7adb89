// printf-style formatting into a std::string, whatever the length. Every part of the program
// builds its messages and log lines through these two, so a long text is never cut short.
// When the C library cannot format the arguments (an encoding error), the format itself is
// returned: a message with its placeholders still says more than an empty one.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// `args` is left untouched, so the caller may use it again.
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform
