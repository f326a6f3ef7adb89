// Opening one shared library and finding one function in it. A library is looked for in the
// given folder first and otherwise by its bare file name, so that the dynamic linker's search
// path decides; the process's current directory and PATH are never touched.
#pragma once

#include <string>

namespace bindings {

// The handle, or null with `error` set to the dynamic linker's text. Libraries are opened
// with local symbol scope: libavdevice pulls in SDL 2, whose symbols would otherwise shadow
// SDL 1.2's.
void* LoadDynLibrary(const std::string& path, const std::string& file, std::string& error);

// Looks up `funcName`; when it is missing and not optional, raises std::runtime_error
// "Load function %s@%s error: %s" with funcName, libName and the dynamic linker's text.
// A missing optional function leaves `proc` null.
void BindFunction(const std::string& libName, void* handle, const char* funcName,
                  bool optional, void*& proc);

void FreeDynLibrary(void* handle);

}  // namespace bindings
