// Run-time binding of a shared library's functions to process-wide pointers. Each library has
// an X-macro list (avcodec.list, libc.list, ...) whose lines are
//   BIND_REQUIRED(name)                 bound when the library loads, or the load fails
//   BIND_OPTIONAL(name)                 stays null when the library lacks it
//   BIND_OPTIONAL_TYPED(name, type)     optional, for functions the current headers no longer
//                                       declare (the pointer type is spelled out)
//   BIND_REQUIRED_TYPED(name, type)     required, for names the headers overload (strchr)
// The pointers themselves are declared in FFmpegApi.h (namespace av), LibcApi.h (libc),
// and SoundTouchApi.h (st); SDL's are per loader object (SdlApi.h). The loader decides when
// a binder runs.
#pragma once

#include <cstddef>
#include <string>

namespace bindings {

struct TBinding {
  const char* Name;
  bool Optional;
  void (*Assign)(void* proc);  // stores proc (or null) in the pointer of that name
};

struct TBinder {
  const char* Family;  // "avcodec", "libc", ...
  const TBinding* Entries;
  size_t Count;
};

// Binds every entry in list order; the first required function missing raises
// std::runtime_error "Load function <name>@<libName> error: <dlerror text>". Entries bound
// before the failure keep their values: the caller unbinds when it frees the library.
void Fixup(const TBinder& binder, const std::string& libName, void* handle);
// Sets every pointer of the binder back to null.
void Unfixup(const TBinder& binder);

extern const TBinder AvcodecBinder;
extern const TBinder AvdeviceBinder;
extern const TBinder AvfilterBinder;
extern const TBinder AvformatBinder;
extern const TBinder AvutilBinder;
extern const TBinder SwresampleBinder;
extern const TBinder SwscaleBinder;
extern const TBinder LibcBinder;
extern const TBinder SoundTouchBinder;

}  // namespace bindings
