// The binder of swscale.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Swscale settings: namespace av, list swscale.list, object SwscaleBinder, family "swscale".
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/swscale.list"
#define BIND_BINDER SwscaleBinder
#define BIND_FAMILY "swscale"
#include "Src/bindings/BinderDefine.inc"
