/*
 * Walks a binder's entries in list order, resolving each name in an opened library; Unfixup nulls
 * them again.
 */
#include "Src/bindings/Binder.h"

#include "Src/bindings/DynLib.h"

namespace bindings {

void Fixup(const TBinder& binder, const std::string& libName, void* handle) {
  for (size_t i = 0; i < binder.Count; ++i) {
    const TBinding& entry = binder.Entries[i];
    void* proc = nullptr;
    BindFunction(libName, handle, entry.Name, entry.Optional, proc);
    // Reached only when BindFunction did not throw, so here a missing function is always optional
    // and stores null.
    entry.Assign(proc);
  }
}

void Unfixup(const TBinder& binder) {
  for (size_t i = 0; i < binder.Count; ++i) binder.Entries[i].Assign(nullptr);
}

}  // namespace bindings
