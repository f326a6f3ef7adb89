// A file that a task of the program creates and that is the program's until the task has
// finished: an output under its finished name (or a ringtone's ".m4a", renamed to ".m4r"
// afterwards). When the task fails or is stopped the file must go, so that no half-written
// file looks finished. It is known by its identity from the moment the task created it, so
// that taking it away never takes a file that somebody else has put under that name since,
// also one the file system gave our removed file's inode number to.
#pragma once

#include <string>

#include "platform/FileIdentity.h"

class TOwnedFile {
 public:
  TOwnedFile() = default;
  // The file now at `path` is ours (the task has just created it); nothing when none is there.
  explicit TOwnedFile(const std::string& path);

  bool Held() const { return FHeld; }
  const std::string& Path() const { return FPath; }
  // The file is the user's now (renamed into place): Discard leaves it alone.
  void Release() { FHeld = false; }
  enum class TRename { Renamed, Replaced, Gone, Failed };
  // Renames the claimed file to `to`, never over a file there, and releases it. Only the
  // claimed file moves: another file put under its name meanwhile stays where it is
  // (Replaced), as does nothing when the name is empty (Gone). Failed, with `error`, when
  // the rename itself fails (a file of that name exists); the file then stays under its name.
  TRename RenameTo(const std::string& to, std::string* error = nullptr);
  // Removes the file when it is still the one that was claimed. False with `error` only when
  // the removal itself fails.
  bool Discard(std::string* error = nullptr);

 private:
  // Whether the file under `path` is the claimed one.
  bool IsOurs(const std::string& path) const;

  std::string FPath;
  platform::TFileIdentity FIdentity;
  bool FHeld = false;
};
