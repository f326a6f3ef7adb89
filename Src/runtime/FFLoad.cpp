#include "Src/runtime/FFLoad.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "Src/bindings/Binder.h"
#include "Src/bindings/DynLib.h"
#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/UnicodeProtocol.h"

TFFLoader FFLoader;

namespace {

struct TLibraryRow {
  TLibrary Lib;
  const char* Name;
  bool NoPath;  // always from the system search path
  int Version;
  const bindings::TBinder* Binder;
};

const TLibraryRow LibraryTable[kLibraryCount] = {
    {avCodec, "avcodec", false, 59, &bindings::AvcodecBinder},
    {avDevice, "avdevice", false, 59, &bindings::AvdeviceBinder},
    {avFilter, "avfilter", false, 8, &bindings::AvfilterBinder},
    {avFormat, "avformat", false, 59, &bindings::AvformatBinder},
    {avUtil, "avutil", false, 57, &bindings::AvutilBinder},
    {swResample, "swresample", false, 4, &bindings::SwresampleBinder},
    {swScale, "swscale", false, 6, &bindings::SwscaleBinder},
    {myUtil, "c", true, 6, &bindings::LibcBinder},
    {libSoundTouch, "SoundTouchDll", false, 1, &bindings::SoundTouchBinder},
};

struct TLibraryStatus {
  std::string Name;  // set through SetLibraryName; empty = the default
  // Written under the lock; Loaded reads them without it, so that a window asking whether
  // the libraries are there gets its answer while another thread is loading them. Fixuped
  // is set once every function pointer of the library is bound.
  std::atomic<void*> Handle{nullptr};
  std::atomic<bool> Fixuped{false};
};

struct TLoaderState {
  std::recursive_mutex Lock;
  TLibraryStatus Status[kLibraryCount];
  std::string LastErrMsg;
  std::string LibraryPath;
  int Users = 0;  // conversion runs in progress (AcquireUse)
};

// Never destroyed: components may still unload while other units' statics go away.
TLoaderState& State() {
  static TLoaderState* state = new TLoaderState();
  return *state;
}

std::string FolderOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string FileOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void AssertNotEmpty(TLibraries libraries) {
  if (libraries.Empty()) throw std::logic_error("Assertion failure");
}

// Unloads without asking whether a run uses the library: for the loader's own undoing of a
// load that failed, whose libraries no run can have used.
void UnloadUnchecked(TLibrary library) {
  std::lock_guard lock(State().Lock);
  TLibraryStatus& status = State().Status[library];
  if (status.Fixuped) {
    // FFmpeg destroys its mutexes through the callback before the pointers go.
    if (library == avCodec && av::av_lockmgr_register) av::av_lockmgr_register(nullptr);
    bindings::Unfixup(*LibraryTable[library].Binder);
    status.Fixuped = false;
  }
  if (status.Handle) {
    bindings::FreeDynLibrary(status.Handle);
    status.Handle = nullptr;
  }
}

// The workers of a run call through the bound pointers until the run has ended: unloading
// under them ends the process. Every caller is refused, since the set is the process's.
void CheckNotInUse(TLibraries libraries) {
  if (State().Users > 0 && (libraries.Bits() & EncoderLibraries.Bits()) != 0)
    throw std::runtime_error("Cannot UnloadAVLib while working.");
}

void RegisterLockManager() {
  if (!av::av_lockmgr_register) return;
  av::av_lockmgr_register(nullptr);
  av::av_lockmgr_register(&TFFLoader::LockManagerCallback);
}

}  // namespace

std::string LibraryBaseName(TLibrary library) { return LibraryTable[library].Name; }

std::string TFFLoader::GetLibraryName(TLibrary library) const {
  std::lock_guard lock(State().Lock);
  const TLibraryStatus& status = State().Status[library];
  if (!status.Name.empty()) return status.Name;
  const TLibraryRow& row = LibraryTable[library];
  std::string name = std::string("lib") + row.Name + ".so";
  if (row.Version >= 0) name += "." + std::to_string(row.Version);
  return name;
}

void TFFLoader::SetLibraryName(TLibrary library, const std::string& name) {
  std::lock_guard lock(State().Lock);
  Unload(library);
  State().Status[library].Name = name;
}

std::string TFFLoader::GetLibraryPath() const {
  std::lock_guard lock(State().Lock);
  return State().LibraryPath;
}

void TFFLoader::SetLibraryPath(const std::string& path) {
  std::lock_guard lock(State().Lock);
  State().LibraryPath = path;
}

std::string TFFLoader::LastErrMsg() const {
  std::lock_guard lock(State().Lock);
  return State().LastErrMsg;
}

bool TFFLoader::Load(TLibrary library) {
  std::lock_guard lock(State().Lock);
  TLibraryStatus& status = State().Status[library];
  const TLibraryRow& row = LibraryTable[library];
  if (!status.Handle) {
    const std::string name = GetLibraryName(library);
    std::string folder = FolderOf(name);
    if (folder.empty() && !State().LibraryPath.empty() && !row.NoPath) {
      folder = State().LibraryPath;
      if (folder.back() != '/') folder += '/';
    }
    const std::string file = FileOf(name);
    std::string error;
    status.Handle = bindings::LoadDynLibrary(folder, file, error);
    if (!status.Handle) {
      State().LastErrMsg = "Load library " + folder + file + " error: " + error;
      return false;
    }
  }
  bool newlyBound = false;
  if (!status.Fixuped) {
    try {
      bindings::Fixup(*row.Binder, GetLibraryName(library), status.Handle);
      status.Fixuped = true;
      newlyBound = true;
    } catch (const std::exception& e) {
      State().LastErrMsg = e.what();
    }
  }
  if (!status.Fixuped) {
    // The binder may have filled some pointers before it failed.
    bindings::Unfixup(*row.Binder);
    UnloadUnchecked(library);
    return false;
  }
  switch (library) {
    case avCodec:
      // Registering again would destroy mutexes that another thread may hold, so only a
      // freshly bound avcodec gets the lock manager.
      if (newlyBound) RegisterLockManager();
      break;
    case avUtil:
      if (FInstallLogger) FFLogger().InstallAVLogCallback();
      break;
    case avFormat:
      RegisterUnicodeProtocol();
      break;
    default:
      break;
  }
  return true;
}

bool TFFLoader::Load(TLibraries libraries) {
  AssertNotEmpty(libraries);
  std::lock_guard lock(State().Lock);
  TLibraries loadedHere;
  for (int i = 0; i < kLibraryCount; ++i) {
    const TLibrary lib = TLibrary(i);
    if (!libraries.Contains(lib)) continue;
    const bool before = Loaded(lib);
    if (!Load(lib)) {
      // Only what this call brought in goes again: other components may rely on the rest.
      for (int j = 0; j < kLibraryCount; ++j)
        if (loadedHere.Contains(TLibrary(j))) UnloadUnchecked(TLibrary(j));
      return false;
    }
    if (!before) loadedHere += lib;
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary library) const {
  const TLibraryStatus& status = State().Status[library];
  return status.Handle.load() != nullptr && status.Fixuped.load();
}

bool TFFLoader::Loaded(TLibraries libraries) const {
  AssertNotEmpty(libraries);
  for (int i = 0; i < kLibraryCount; ++i)
    if (libraries.Contains(TLibrary(i)) && !Loaded(TLibrary(i))) return false;
  return true;
}

void TFFLoader::CheckLibAV(TLibraries libraries) const {
  for (int i = 0; i < kLibraryCount; ++i) {
    const TLibrary lib = TLibrary(i);
    if (libraries.Contains(lib) && !Loaded(lib))
      throw std::runtime_error("Library " + LibraryBaseName(lib) + " not loaded.");
  }
}

void TFFLoader::Unload(TLibrary library) {
  std::lock_guard lock(State().Lock);
  CheckNotInUse(TLibraries{library});
  UnloadUnchecked(library);
}

void TFFLoader::Unload(TLibraries libraries) {
  AssertNotEmpty(libraries);
  std::lock_guard lock(State().Lock);
  CheckNotInUse(libraries);
  for (int i = 0; i < kLibraryCount; ++i)
    if (libraries.Contains(TLibrary(i))) UnloadUnchecked(TLibrary(i));
}

void TFFLoader::AcquireUse() {
  std::lock_guard lock(State().Lock);
  ++State().Users;
}

void TFFLoader::ReleaseUse() {
  std::lock_guard lock(State().Lock);
  if (State().Users > 0) --State().Users;
}

void TFFLoader::CheckUnload(TLibraries libraries) const {
  std::lock_guard lock(State().Lock);
  CheckNotInUse(libraries);
}

