// The C library functions that the ported command-line code uses for its file and text work,
// bound at run time from libc.so.6 like FFmpeg (libc::fopen(...)). Ordinary code of our own
// calls the C++ library directly.
#pragma once

#include <type_traits>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libc {
#define BIND_REQUIRED(n) extern decltype(&::n) n;
#define BIND_OPTIONAL(n) extern decltype(&::n) n;
#define BIND_REQUIRED_TYPED(n, T) extern std::type_identity_t<T> n;
#define BIND_OPTIONAL_TYPED(n, T) extern std::type_identity_t<T> n;
#include "Src/bindings/libc.list"
#undef BIND_REQUIRED
#undef BIND_OPTIONAL
#undef BIND_REQUIRED_TYPED
#undef BIND_OPTIONAL_TYPED
}  // namespace libc
