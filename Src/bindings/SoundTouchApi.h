// SoundTouch's C interface (libSoundTouchDll.so.1) for the player's tempo change: one
// process-wide pointer per function, in namespace st, bound when the loader opens it.
#pragma once

#include <type_traits>

#include <SoundTouchDLL.h>

namespace st {
#define BIND_REQUIRED(n) extern decltype(&::n) n;
#define BIND_OPTIONAL(n) extern decltype(&::n) n;
#define BIND_REQUIRED_TYPED(n, T) extern std::type_identity_t<T> n;
#define BIND_OPTIONAL_TYPED(n, T) extern std::type_identity_t<T> n;
#include "Src/bindings/soundtouch.list"
#undef BIND_REQUIRED
#undef BIND_OPTIONAL
#undef BIND_REQUIRED_TYPED
#undef BIND_OPTIONAL_TYPED
}  // namespace st
