// Helpers shared by the option layer's sources: lines for FFmpeg's log, error texts, and the
// check that a library is loaded before its functions are called.
#pragma once

#include <string>

#include "platform/Format.h"

namespace ffoptions_detail {

using platform::Format;

// Writes text to FFmpeg's log (which reaches the logger through its callback); nothing when
// avutil is not loaded.
void LogFF(int level, const std::string& text);

// The error-text table's text for err, without a name.
std::string ErrorText(int err);

// Raises "Library <base> not loaded." when fn is null, instead of calling through it.
void NeedLib(const void* fn, const char* base);

// A C text for printf-style formatting: "" for nullptr.
inline const char* S(const char* p) { return p ? p : ""; }

}  // namespace ffoptions_detail
