// SDL 1.2 for the player's audio output: the headers for types and constants, and the table
// of function pointers that an SDL loader binds from libSDL-1.2.so.0. Unlike FFmpeg's, these
// pointers are not process-wide: each loader object holds its own table, because the loader
// lets several objects hold different SDL files at once.
#pragma once

#include <string>
#include <type_traits>

#include <SDL/SDL.h>

// The headers map these names onto the C library and onto other exports; here they are the
// names of table fields, which the macros would otherwise rewrite.
#undef SDL_getenv
#undef SDL_putenv
#undef SDL_LockMutex
#undef SDL_UnlockMutex

namespace sdl {

// sdl.list lines are BIND_REQUIRED(export) or BIND_REQUIRED_AS(field, export) for an export
// bound under another field name.
struct TSDLFunctions {
#define BIND_REQUIRED(n) decltype(&::n) n = nullptr;
#define BIND_REQUIRED_AS(f, n) decltype(&::n) f = nullptr;
#include "Src/bindings/sdl.list"
#undef BIND_REQUIRED
#undef BIND_REQUIRED_AS
};

// Binds every function of the table in list order; the first one missing raises
// std::runtime_error "Load function <export>@<libName> error: <dlerror text>". The caller
// clears the table when that happens.
void Fixup(TSDLFunctions& functions, const std::string& libName, void* handle);

}  // namespace sdl
