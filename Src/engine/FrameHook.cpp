// Frame-hook modules: loading, configuring, calling and releasing them.
#include "Src/engine/FrameHook.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "Src/bindings/FFmpegApi.h"

namespace {

// The libraries loaded so far, by the name they were loaded with.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, void*>& Libraries() {
  // Names are never erased from this map, so a name once loaded keeps its handle for the rest of
  // the process.
  static auto* libs = new std::map<std::string, void*>();  // lives as long as the libraries
  return *libs;
}

void LogError(const char* fmt, const char* arg) {
  // While av::av_log is null, the message is dropped.
  if (av::av_log) av::av_log(nullptr, AV_LOG_ERROR, fmt, arg);
}

void* LoadLibrary(const char* name) {
  // The lookup and the dlopen run under one lock, so two threads loading the same name get one
  // handle and one map entry.
  std::lock_guard lock(LibraryLock());
  auto& libs = Libraries();
  if (auto it = libs.find(name); it != libs.end()) return it->second;
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    // dlerror can return null, so a fixed text stands in for the reason.
    LogError("%s\n", why ? why : "Cannot load the module");
    return nullptr;
  }
  libs.emplace(name, handle);
  return handle;
}

template <typename Fn>
Fn Lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

int frame_hook_add(PFrameHookEntry& head, int argc, char* argv[]) {
  if (argc < 1 || !argv || !argv[0]) return -2;
  void* handle = LoadLibrary(argv[0]);
  if (!handle) return -1;

  // Configure and Release may be absent, since dlsym then yields null; only Process is required.
  auto* fhe = new (std::nothrow) TFrameHookEntry();
  if (!fhe) return -12;
  fhe->Configure = Lookup<TFrameHookConfigureFn>(handle, "Configure");
  fhe->Process = Lookup<TFrameHookProcessFn>(handle, "Process");
  fhe->Release = Lookup<TFrameHookReleaseFn>(handle, "Release");

  if (!fhe->Process) {
    LogError("Failed to find Process entrypoint in %s\n", argv[0]);
    delete fhe;
    return -2;
  }
  // A module without Configure is accepted only when argv holds just its name: argc 1 passes, argc
  // 3 is refused.
  if (!fhe->Configure && argc > 1) {
    LogError("Failed to find Configure entrypoint in %s\n", argv[0]);
    delete fhe;
    return -2;
  }
  // Configure writes the module's context into ctx, which starts null; on failure the entry is
  // freed without calling Release.
  if (fhe->Configure && fhe->Configure(&fhe->ctx, argc, argv) != 0) {
    LogError("Failed to Configure %s\n", argv[0]);
    delete fhe;
    return -22;
  }

  // Walks to the last next pointer, so entries keep the order they were added in, which is the
  // order frame_hook_process calls them.
  PFrameHookEntry* tail = &head;
  while (*tail) tail = &(*tail)->next;
  *tail = fhe;
  return 0;
}

void frame_hook_process(PFrameHookEntry head, TAVPicture* picture, int pix_fmt, int width,
                        int height, int64_t pts) {
  for (PFrameHookEntry fhe = head; fhe; fhe = fhe->next)
    fhe->Process(fhe->ctx, picture, pix_fmt, width, height, pts);
}

void frame_hook_release(PFrameHookEntry& head) {
  while (head) {
    PFrameHookEntry fhe = head;
    head = fhe->next;
    // The library handle is not closed here and stays in the loaded map.
    if (fhe->Release) fhe->Release(fhe->ctx);
    delete fhe;
  }
}
