// The binder of avcodec.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Names the pointers' namespace, the list, the TBinder object declared in Binder.h, and its Family
// text.
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/avcodec.list"
#define BIND_BINDER AvcodecBinder
#define BIND_FAMILY "avcodec"
#include "Src/bindings/BinderDefine.inc"
