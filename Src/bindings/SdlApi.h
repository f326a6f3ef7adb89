// SDL 1.2 for the player's audio output: the headers for types and constants, and one
// process-wide pointer per function, in namespace sdl, bound when the SDL loader opens
// libSDL-1.2.so.0.
#pragma once

#include <type_traits>

#include <SDL/SDL.h>

namespace sdl {
#define BIND_DECLARE_LIST "Src/bindings/sdl.list"
#include "Src/bindings/BindDeclare.inc"
}  // namespace sdl
