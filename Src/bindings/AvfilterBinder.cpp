// The binder of avfilter.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Binds avfilter.list into namespace av as AvfilterBinder; the family text appears in
// TBinder.Family.
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/avfilter.list"
#define BIND_BINDER AvfilterBinder
#define BIND_FAMILY "avfilter"
#include "Src/bindings/BinderDefine.inc"
