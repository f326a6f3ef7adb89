// SDL 1.2 for the player's audio output: the headers for types and constants, and one
// process-wide pointer per function, in namespace sdl, bound when the SDL loader opens
// libSDL-1.2.so.0.
#pragma once

#include <type_traits>

#include <SDL/SDL.h>

namespace sdl {
#define BIND_REQUIRED(n) extern decltype(&::n) n;
#define BIND_OPTIONAL(n) extern decltype(&::n) n;
#define BIND_REQUIRED_TYPED(n, T) extern std::type_identity_t<T> n;
#define BIND_OPTIONAL_TYPED(n, T) extern std::type_identity_t<T> n;
#include "Src/bindings/sdl.list"
#undef BIND_REQUIRED
#undef BIND_OPTIONAL
#undef BIND_REQUIRED_TYPED
#undef BIND_OPTIONAL_TYPED
}  // namespace sdl
