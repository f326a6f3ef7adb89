// The process-wide loader of FFmpeg, the C library and SoundTouch: opens each library from
// the library folder (or the folder a caller names, else the dynamic linker's search path),
// binds its functions (Src/bindings), remembers what is loaded and unloads it again. Every
// media component loads through FFLoader; loads are not counted, so a library stays loaded
// until somebody unloads it or the process ends, except that nobody may unload the libraries
// while anything still holds objects made by them: a conversion run in progress (AcquireUse),
// a task of any conversion component, a file that a decoder or the player has open or that
// the player is opening (AcquireHold). Unloading them then would leave those objects pointing
// into code that is gone. A component's own unload (Unload with its own holders and a
// tear-down) first releases what that component holds itself; what others hold makes it
// refused. Loading and unloading are meant for the main thread; the loader still serialises
// them so that a stray call from another thread cannot corrupt its state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// The order is the load order of every set.
enum TLibrary : uint8_t {
  avCodec,
  avDevice,
  avFilter,
  avFormat,
  avUtil,
  swResample,
  swScale,
  myUtil,  // the C library, always from the search path
  libSoundTouch,
};

constexpr int kLibraryCount = 9;

// A set of libraries; bit n stands for the member with ordinal n.
class TLibraries {
 public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> members) {
    for (TLibrary lib : members) bits_ |= Bit(lib);
  }
  constexpr bool Contains(TLibrary lib) const { return (bits_ & Bit(lib)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint16_t Bits() const { return bits_; }
  constexpr TLibraries& operator+=(TLibrary lib) { bits_ |= Bit(lib); return *this; }
  constexpr bool operator==(const TLibraries&) const = default;

 private:
  static constexpr uint16_t Bit(TLibrary lib) { return uint16_t(1u << lib); }
  uint16_t bits_ = 0;
};

constexpr TLibraries AllLibraries{avCodec, avDevice, avFilter, avFormat, avUtil,
                                  swResample, swScale, myUtil, libSoundTouch};
constexpr TLibraries DecoderLibraries{avCodec, avFormat, avUtil, swResample, swScale, myUtil};
constexpr TLibraries EncoderLibraries{avCodec, avDevice, avFilter, avFormat,
                                      avUtil, swResample, swScale, myUtil};
constexpr TLibraries PlayerLibraries = EncoderLibraries;

class TFFLoader {
 public:
  constexpr TFFLoader() = default;
  TFFLoader(const TFFLoader&) = delete;
  TFFLoader& operator=(const TFFLoader&) = delete;

  // False with LastErrMsg set: "Load library %s error: %s" when the file cannot be opened,
  // "Load function %s@%s error: %s" when a required function is missing (the library is
  // freed again).
  bool Load(TLibrary library);
  // Loads the members in TLibrary order. When one fails, the members that this call loaded
  // are unloaded again and the result is False; members that were loaded before stay loaded.
  // An empty set raises std::logic_error("Assertion failure").
  bool Load(TLibraries libraries);

  // Answer at once, also while another thread is loading or unloading: a library counts once
  // all of its functions are bound. A window may ask while the libraries load on a worker.
  bool Loaded(TLibrary library) const;
  bool Loaded(TLibraries libraries) const;  // every member; an empty set raises
  // Raises std::runtime_error "Library %s not loaded." naming the first member that is not.
  void CheckLibAV(TLibraries libraries) const;

  // For a library of EncoderLibraries these raise std::runtime_error and unload nothing:
  // "Cannot UnloadAVLib while working." while a conversion run is in progress, and
  // kHeldText while anything holds library objects (AcquireHold).
  void Unload(TLibrary library);
  void Unload(TLibraries libraries);  // an empty set raises
  // A component's own unload: refused as above, except that the holds of `own` do not count;
  // otherwise `teardown` releases the caller's own state (it must end every hold of `own`)
  // and the libraries go. The decision is one step under the loader's lock: from the moment
  // it is taken no new holder is admitted (AcquireHold answers false), so a refusal has torn
  // nothing down and an accepted unload is never overtaken. A hold that appears anyway (one
  // taken with AGated false) during the tear-down still refuses the unload at the end.
  void Unload(TLibraries libraries, const std::vector<const void*>& own,
              const std::function<void()>& teardown);

  // A conversion run holds the libraries from its start until it has ended (its workers
  // call into them until then), whichever component unloads: counted, one per run.
  void AcquireUse();
  void ReleaseUse();
  // Counts one hold of `owner` (a task, an open file). Gated: false, and nothing counted,
  // when the libraries are not loaded or an unload has been decided; the caller then
  // answers "not loaded". Ungated: always counted (for a context that somebody else has
  // opened already and merely hands over).
  bool AcquireHold(const void* owner, bool AGated = true);
  void ReleaseHold(const void* owner);
  // What holds an owner has now (tests, diagnostics).
  int Holds(const void* owner) const;
  // Raises what Unload would raise for `libraries` now, and unloads nothing.
  void CheckUnload(TLibraries libraries) const;

  // State that a component can make again when it needs it (option dictionaries): released
  // by every accepted unload while the libraries are still there, so that nothing keeps an
  // object of a library that has gone. `release` runs under the loader's lock.
  void AddIdleState(const void* owner, std::function<void()> release);
  void RemoveIdleState(const void* owner);

  // The file name a library is loaded by: the one set with SetLibraryName, else
  // "lib" + base + ".so." + major version.
  std::string GetLibraryName(TLibrary library) const;
  // Unloads the library, then remembers `name`; a name with a folder is loaded from there
  // whatever LibraryPath says. An empty name restores the default.
  void SetLibraryName(TLibrary library, const std::string& name);
  // The folder for libraries named without one; the C library never comes from it.
  std::string GetLibraryPath() const;
  void SetLibraryPath(const std::string& path);
  std::string LastErrMsg() const;

  // The lock-manager callback that FFmpeg generations with av_lockmgr_register call to
  // create (0), obtain (1), release (2) and destroy (3) one of their mutexes. 5.1 locks
  // internally, so it is registered only where the library still offers the registration.
  static int LockManagerCallback(void** mutex, int op);

 private:
  bool FInstallLogger = true;
};

// The one loader of the process. All state is process-wide, so it has no data of its own
// besides the logger-installation switch.
extern TFFLoader FFLoader;

// The refusal of an unload while tasks or open files hold objects of the libraries.
extern const char* const kHeldText;

// The base name of a library ("avcodec"), as the texts name it.
std::string LibraryBaseName(TLibrary library);
