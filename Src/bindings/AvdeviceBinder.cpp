// The binder of avdevice.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Same four settings as the other binders, here for the avdevice list and AvdeviceBinder.
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/avdevice.list"
#define BIND_BINDER AvdeviceBinder
#define BIND_FAMILY "avdevice"
#include "Src/bindings/BinderDefine.inc"
