// The binder of swresample.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Swresample settings: pointers in av alongside the other FFmpeg families, object
// SwresampleBinder, family "swresample".
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/swresample.list"
#define BIND_BINDER SwresampleBinder
#define BIND_FAMILY "swresample"
#include "Src/bindings/BinderDefine.inc"
