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
#define BIND_DECLARE_LIST "Src/bindings/libc.list"
#include "Src/bindings/BindDeclare.inc"
}  // namespace libc
