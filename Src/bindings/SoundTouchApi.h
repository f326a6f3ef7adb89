// SoundTouch's C interface (libSoundTouchDll.so.1) for the player's tempo change: one
// process-wide pointer per function, in namespace st, bound when the loader opens it.
#pragma once

#include <type_traits>

#include <SoundTouchDLL.h>

namespace st {
#define BIND_DECLARE_LIST "Src/bindings/soundtouch.list"
#include "Src/bindings/BindDeclare.inc"
}  // namespace st
