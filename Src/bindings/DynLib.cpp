/*
 * Wraps dlopen, dlsym and dlclose: LoadDynLibrary picks the name to open, BindFunction resolves
 * names against its handle, FreeDynLibrary closes it.
 */
#include "Src/bindings/DynLib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <stdexcept>

namespace bindings {
namespace {

int OpenFlags() {
#ifdef CADENZO_SANITIZE_BUILD
  // Leak reports are printed after the libraries are closed; keeping them mapped keeps the
  // symbols in the stack traces.
  return RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
  // RTLD_NOW resolves every symbol at open, so a broken dependency fails the load instead of a
  // later call.
  return RTLD_NOW | RTLD_LOCAL;
#endif
}

bool IsFile(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string LastDlError() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

void* LoadDynLibrary(const std::string& path, const std::string& file, std::string& error) {
  std::string name = file;
  if (!path.empty()) {
    std::string full = path;
    if (full.back() != '/') full += '/';
    full += file;
    // A missing file or a directory falls back to the bare name, leaving the search to the dynamic
    // linker.
    if (IsFile(full)) name = full;
  }
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), OpenFlags());
  if (!handle) error = LastDlError();
  return handle;
}

void BindFunction(const std::string& libName, void* handle, const char* funcName,
                  bool optional, void*& proc) {
  ::dlerror();
  // dlerror was cleared just before, so any text read on failure belongs to this lookup.
  proc = ::dlsym(handle, funcName);
  if (!proc && !optional) {
    throw std::runtime_error("Load function " + std::string(funcName) + "@" + libName +
                             " error: " + LastDlError());
  }
}

void FreeDynLibrary(void* handle) {
  if (handle) ::dlclose(handle);
}

}  // namespace bindings
