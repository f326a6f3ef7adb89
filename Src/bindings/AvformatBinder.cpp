// The binder of avformat.list.
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Settings for the avformat list: pointers in av, the object AvformatBinder, family "avformat".
#define BIND_NAMESPACE av
#define BIND_LIST "Src/bindings/avformat.list"
#define BIND_BINDER AvformatBinder
#define BIND_FAMILY "avformat"
#include "Src/bindings/BinderDefine.inc"
