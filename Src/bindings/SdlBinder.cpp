// The binder of sdl.list.
#include "Src/bindings/SdlApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#define BIND_NAMESPACE sdl
#define BIND_LIST "Src/bindings/sdl.list"
#define BIND_BINDER SdlBinder
#define BIND_FAMILY "sdl"
#include "Src/bindings/BinderDefine.inc"
