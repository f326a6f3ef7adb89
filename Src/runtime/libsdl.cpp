/*
 * Binds an SDL library's functions into a loader object and keeps a lock-guarded, process-wide
 * list of the files that loaders hold, so a second loader asking for a held file is refused. Load
 * opens the library, binds it, makes sure the C-library binder is loaded for the environment
 * calls, and records the file only once all of that succeeded; any failure unloads again.
 * SetAudioDriver keeps its bookkeeping in the same shared record, so the value it takes back is
 * the one set by any loader.
 */
#include "Src/runtime/libsdl.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Src/bindings/DynLib.h"
#include "Src/bindings/LibcApi.h"
#include "Src/runtime/FFLoad.h"

namespace {

constexpr const char* kDriverVariable = "SDL_AUDIODRIVER";

// All fields are read and written only under Lock.
struct TLoadedList {
  platform::TCriticalSection Lock;
  std::vector<std::string> Files;
  // The SDL_AUDIODRIVER value this process set itself, so that only that one is taken back,
  // and what the environment held before, which taking it back restores.
  bool DriverSet = false;
  std::string DriverValue;
  bool HadBefore = false;
  std::string ValueBefore;
};

// Never destroyed: a loader in another unit's static may unload after this unit's statics.
TLoadedList& List() {
  static TLoadedList* list = new TLoadedList();
  return *list;
}

// Ignores ASCII case, so "libSDL.so" and "LIBSDL.SO" match.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::vector<std::string>::iterator FindFile(const std::string& file) {
  auto& files = List().Files;
  return std::find_if(files.begin(), files.end(),
                      [&](const std::string& f) { return SameName(f, file); });
}

// "/usr/lib" and "/usr/lib/" both give "/usr/lib/libSDL.so"; an empty path leaves the bare name
// for the linker's search.
std::string FullName(const std::string& path, const std::string& file) {
  if (path.empty()) return file;
  return path.back() == '/' ? path + file : path + '/' + file;
}

char* GetEnv(const char* name) {
  return libc::getenv && name ? libc::getenv(name) : nullptr;
}

// "NAME=" unsets NAME; no '=', an empty name or an unbound C library gives -1.
int PutEnv(const char* assignment) {
  if (!libc::setenv || !libc::unsetenv || !assignment) return -1;
  const char* eq = std::strchr(assignment, '=');
  if (!eq || eq == assignment) return -1;
  std::string name(assignment, eq);
  if (eq[1] == '\0') return libc::unsetenv(name.c_str());
  return libc::setenv(name.c_str(), eq + 1, 1);
}

}  // namespace

platform::TCriticalSection& TSDLLoader::ListLock() { return List().Lock; }

TSDLLoader::~TSDLLoader() { Unload(); }

bool TSDLLoader::Load(const std::string& APath, const std::string& AFile) {
  const std::string full = FullName(APath, AFile);
  // Exact comparison, so the same file named with other case goes on to the list check below.
  if (Loaded() && FLibFile == full) return true;

  platform::TLock lock(List().Lock);
  // Runs before this loader's own entry is dropped, so a name differing only in case from the file
  // it already holds is refused too.
  if (FindFile(full) != List().Files.end()) {
    FLastErrMsg = full + " alreay loaded in another instance.";
    return false;
  }
  InternalUnload();

  std::string error;
  FHandle = bindings::LoadDynLibrary(APath, AFile, error);
  if (!FHandle) {
    FLastErrMsg = "Load library " + full + " error: " + error;
    return false;
  }
  try {
    sdl::Fixup(*this, AFile, FHandle);
    // The environment calls come from the C library, which the FFmpeg set normally brings.
    if (!FFLoader.Loaded(myUtil) && !FFLoader.Load(myUtil))
      throw std::runtime_error(FFLoader.LastErrMsg());
    SDL_getenv = &GetEnv;
    SDL_putenv = &PutEnv;
    const SDL_version* version = SDL_Linked_Version();
    if (version) FSDLVersion = *version;
    FFixuped = true;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
  }
  // FFixuped is reached only when no step above threw.
  if (FFixuped) {
    FLibFile = full;
    List().Files.push_back(full);
  } else {
    // FLibFile was cleared at the earlier unload, so the list is left alone here.
    InternalUnload();
  }
  return FFixuped;
}

void TSDLLoader::Unload() {
  platform::TLock lock(List().Lock);
  InternalUnload();
}

// Callers hold the list lock; the destructor goes through Unload for that.
void TSDLLoader::InternalUnload() {
  FSDLVersion = SDL_version{0, 0, 0};
  // A failed bind may have left some fields set, so the table is cleared either way.
  static_cast<sdl::TSDLFunctions&>(*this) = sdl::TSDLFunctions{};
  SDL_getenv = nullptr;
  SDL_putenv = nullptr;
  FFixuped = false;
  if (FHandle) {
    bindings::FreeDynLibrary(FHandle);
    FHandle = nullptr;
  }
  if (!FLibFile.empty()) {
    auto it = FindFile(FLibFile);
    if (it != List().Files.end()) List().Files.erase(it);
    FLibFile.clear();
  }
}

bool TSDLLoader::SetAudioDriver(const char* AName) {
  if (!Loaded()) return false;
  TLoadedList& list = List();
  platform::TLock lock(list.Lock);
  const std::string assign = std::string(kDriverVariable) + "=";
  if (AName) {
    // Only the first set records the earlier value: after "alsa" in the environment, then "pulse",
    // then "dsp", clearing restores "alsa".
    if (!list.DriverSet) {
      const char* before = SDL_getenv(kDriverVariable);
      list.HadBefore = before != nullptr;
      list.ValueBefore = before ? before : "";
    }
    // On failure DriverSet keeps its old state.
    if (SDL_putenv((assign + AName).c_str()) != 0) return false;
    list.DriverSet = true;
    list.DriverValue = AName;
    return true;
  }
  if (list.DriverSet) {
    const char* current = SDL_getenv(kDriverVariable);
    // Someone else may have replaced our value since; theirs stays.
    if (current && list.DriverValue == current)
      SDL_putenv((assign + (list.HadBefore ? list.ValueBefore : "")).c_str());
    list.DriverSet = false;
    list.DriverValue.clear();
  }
  return true;
}
