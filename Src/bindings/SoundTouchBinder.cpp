// The binder of soundtouch.list.
#include "Src/bindings/SoundTouchApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// SoundTouch's binder settings: pointers in namespace st, soundtouch.list, object
// SoundTouchBinder, family "soundtouch".
#define BIND_NAMESPACE st
#define BIND_LIST "Src/bindings/soundtouch.list"
#define BIND_BINDER SoundTouchBinder
#define BIND_FAMILY "soundtouch"
#include "Src/bindings/BinderDefine.inc"
