// The SDL 1.2 loader of the player: opens libSDL-1.2.so.0 at run time (local symbol scope,
// so that the SDL 2 that libavdevice pulls in cannot shadow it) and binds its functions into
// the fields of this object, not into process-wide pointers. A process-wide list of the SDL
// files that loaders hold lets only one loader hold a given file at a time, because SDL keeps
// global state that two owners would tear down under each other.
//
// Errors: Load returns False with LastErrMsg set ("%s alreay loaded in another instance.",
// "Load library %s error: %s", "Load function %s@%s error: %s"); nothing raises.
// Threads: Load and Unload are meant for the owner's (main) thread; they serialise on the
// process-wide lock, which the player also holds around SDL's start-up (ListLock).
// Lifetime: the destructor unloads. Function fields are null while nothing is loaded.
#pragma once

#include <string>

#include "Src/bindings/SdlApi.h"
#include "platform/Sync.h"

// SDL 1.2's own names for the audio drivers the player offers on Linux: the sound server for
// the direct-sound choice, the kernel's sound interface for the wave-out choice. SDL 1.2 has
// no driver by the Core Audio name here, so asking for it makes SDL_Init fail.
inline constexpr const char* kSDLDriverDirectSound = "pulse";
inline constexpr const char* kSDLDriverWaveOut = "alsa";
inline constexpr const char* kSDLDriverCoreAudio = "coreaudio";

class TSDLLoader : public sdl::TSDLFunctions {
 public:
  TSDLLoader() = default;
  ~TSDLLoader();
  TSDLLoader(const TSDLLoader&) = delete;
  TSDLLoader& operator=(const TSDLLoader&) = delete;

  // Loads AFile from the folder APath (else by its bare name through the dynamic linker's
  // search path). True at once when this object already holds exactly that file; False
  // when another loader holds it (names compare without regard to case).
  bool Load(const std::string& APath, const std::string& AFile);
  bool Loaded() const { return FHandle != nullptr && FFixuped; }
  void Unload();

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  // Folder + file of the loaded library; empty when none.
  const std::string& LibFile() const { return FLibFile; }
  // What SDL_Linked_Version reported; 0.0.0 when nothing is loaded.
  SDL_version SDLVersion() const { return FSDLVersion; }

  // Names the audio driver SDL_Init will open, through the process environment variable
  // SDL_AUDIODRIVER. A null name asks for SDL's own choice: only a value that this process
  // set is taken back (restoring what the environment held before), so a value that the
  // user (or a test) put into the environment is kept. False when no SDL is loaded.
  bool SetAudioDriver(const char* AName);

  // The process-wide lock of the loaded-files list; SDL's start-up runs under it.
  static platform::TCriticalSection& ListLock();

  // Debian's SDL 1.2 exports no environment functions (its headers map them onto the C
  // library's), so these come from the C-library binder: getenv, and a putenv that takes
  // "NAME=value" and removes the variable for an empty value, as SDL's does on the platform
  // the player was first written for.
  char* (*SDL_getenv)(const char* name) = nullptr;
  int (*SDL_putenv)(const char* assignment) = nullptr;

 private:
  void InternalUnload();

  std::string FLibFile;
  void* FHandle = nullptr;
  bool FFixuped = false;
  SDL_version FSDLVersion{0, 0, 0};
  std::string FLastErrMsg;
};
