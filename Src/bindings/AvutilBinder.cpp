// The binder of avutil.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The avutil list's settings; all five FFmpeg binders shown here share namespace av.
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/avutil.list"
#define BIND_BINDER AvutilBinder
#define BIND_FAMILY "avutil"
#include "Src/bindings/BinderDefine.inc"
