#include "Src/runtime/FFLoad.h"

#include <algorithm>
#include <atomic>
#include <map>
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
  std::map<const void*, int> Holds;  // owner -> tasks and open files it holds
  // An unload has been decided and its caller is tearing its own state down: no new holder.
  bool Unloading = false;
  std::map<const void*, std::function<void()>> IdleStates;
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

bool IsOwn(const void* owner, const std::vector<const void*>& own) {
  return std::find(own.begin(), own.end(), owner) != own.end();
}

// The workers of a run call through the bound pointers until the run has ended, and a task or
// an open file frees its objects through them later: unloading under either ends the process
// sooner or later. Every caller is refused, since the set is the process's.
void CheckNotInUse(TLibraries libraries, const std::vector<const void*>& own = {}) {
  if ((libraries.Bits() & EncoderLibraries.Bits()) == 0) return;
  if (State().Users > 0) throw std::runtime_error("Cannot UnloadAVLib while working.");
  for (const auto& [owner, count] : State().Holds)
    if (count > 0 && !IsOwn(owner, own)) throw std::runtime_error(kHeldText);
}

void UnloadMembers(TLibraries libraries) {
  // Idle state goes while the functions that free it are still there.
  if ((libraries.Bits() & EncoderLibraries.Bits()) != 0)
    for (auto& [owner, release] : State().IdleStates) release();
  for (int i = 0; i < kLibraryCount; ++i)
    if (libraries.Contains(TLibrary(i))) UnloadUnchecked(TLibrary(i));
}

void RegisterLockManager() {
  if (!av::av_lockmgr_register) return;
  av::av_lockmgr_register(nullptr);
  av::av_lockmgr_register(&TFFLoader::LockManagerCallback);
}

}  // namespace

const char* const kHeldText =
    "Cannot UnloadAVLib while tasks or open files hold library objects; clear the tasks and "
    "close the files first.";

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
  UnloadMembers(libraries);
}

void TFFLoader::Unload(TLibraries libraries, const std::vector<const void*>& own,
                       const std::function<void()>& teardown) {
  AssertNotEmpty(libraries);
  {
    std::lock_guard lock(State().Lock);
    if (State().Unloading) throw std::runtime_error("Cannot UnloadAVLib while unloading.");
    CheckNotInUse(libraries, own);
    State().Unloading = true;
  }
  // The tear-down runs outside the lock: stopping a preview waits for threads that may ask
  // the loader something on their way out.
  struct TReopen {
    ~TReopen() {
      std::lock_guard lock(State().Lock);
      State().Unloading = false;
    }
  } reopen;
  if (teardown) teardown();
  std::lock_guard lock(State().Lock);
  // Only a holder that needed no admission can have come meanwhile (a context handed over);
  // a run that started meanwhile has no task, since every task is a hold.
  for (const auto& [owner, count] : State().Holds)
    if (count > 0) throw std::runtime_error(kHeldText);
  UnloadMembers(libraries);
}

void TFFLoader::AcquireUse() {
  std::lock_guard lock(State().Lock);
  ++State().Users;
}

void TFFLoader::ReleaseUse() {
  std::lock_guard lock(State().Lock);
  if (State().Users > 0) --State().Users;
}

bool TFFLoader::AcquireHold(const void* owner, bool AGated) {
  std::lock_guard lock(State().Lock);
  if (AGated && (State().Unloading || !Loaded(DecoderLibraries))) return false;
  ++State().Holds[owner];
  return true;
}

void TFFLoader::ReleaseHold(const void* owner) {
  std::lock_guard lock(State().Lock);
  auto it = State().Holds.find(owner);
  if (it == State().Holds.end()) return;
  if (--it->second <= 0) State().Holds.erase(it);
}

int TFFLoader::Holds(const void* owner) const {
  std::lock_guard lock(State().Lock);
  auto it = State().Holds.find(owner);
  return it == State().Holds.end() ? 0 : it->second;
}

void TFFLoader::AddIdleState(const void* owner, std::function<void()> release) {
  std::lock_guard lock(State().Lock);
  State().IdleStates[owner] = std::move(release);
}

void TFFLoader::RemoveIdleState(const void* owner) {
  std::lock_guard lock(State().Lock);
  State().IdleStates.erase(owner);
}

void TFFLoader::CheckUnload(TLibraries libraries) const {
  std::lock_guard lock(State().Lock);
  CheckNotInUse(libraries);
}

