// The binder of libc.list.
#include "Src/bindings/LibcApi.h"
#include "Src/bindings/Binder.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Libc's binder: pointers in namespace libc, list libc.list, object LibcBinder, family "libc".
#define BIND_NAMESPACE libc
#define BIND_LIST "Src/bindings/libc.list"
#define BIND_BINDER LibcBinder
#define BIND_FAMILY "libc"
#include "Src/bindings/BinderDefine.inc"
