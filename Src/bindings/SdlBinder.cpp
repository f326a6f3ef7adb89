// The binder of sdl.list into one loader's table.
#include "Src/bindings/SdlApi.h"
#include "Src/bindings/DynLib.h"

namespace sdl {

void Fixup(TSDLFunctions& functions, const std::string& libName, void* handle) {
  auto bind = [&](const char* name, auto& field) {
    void* proc = nullptr;
    bindings::BindFunction(libName, handle, name, false, proc);
    // The field's own pointer type comes from the reference, so one lambda serves every table
    // field.
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(proc);
  };
#define BIND_REQUIRED(n) bind(#n, functions.n);
// The export is looked up by its own name but stored under a different field name.
#define BIND_REQUIRED_AS(f, n) bind(#n, functions.f);
#include "Src/bindings/sdl.list"
#undef BIND_REQUIRED
#undef BIND_REQUIRED_AS
}

}  // namespace sdl
