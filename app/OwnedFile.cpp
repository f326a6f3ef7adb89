/*
 * Keeps the claimed file's path and its identity, and RenameTo and Discard each compare the
 * identity now under a path with it before touching anything, so a file that took the name
 * meanwhile stays. Both clear the held flag first, so each acts at most once and a later call
 * returns at once.
 */
#include "app/OwnedFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileUtil.h"

TOwnedFile::TOwnedFile(const std::string& path) : FPath(path) {
  bool regular = false;
  FIdentity = platform::IdentityOfPath(path, &regular);
  // Held only when the identity could be read and the path is a regular file; a missing path or a
  // directory leaves nothing held.
  FHeld = FIdentity.Valid && regular;
}

bool TOwnedFile::IsOurs(const std::string& path) const {
  return platform::IdentityOfPath(path).SameFile(FIdentity);
}

TOwnedFile::TRename TOwnedFile::RenameTo(const std::string& to, std::string* error) {
  if (!FHeld) return TRename::Gone;
  FHeld = false;
  // Replaced when another file now sits under the name, Gone when nothing does.
  if (!IsOurs(FPath)) return platform::FileExists(FPath) ? TRename::Replaced : TRename::Gone;
  if (!platform::RenameNoReplace(FPath, to, error)) return TRename::Failed;
  // Another file may have taken the name between the look and the rename: it goes back.
  if (IsOurs(to)) return TRename::Renamed;
  platform::RenameNoReplace(to, FPath);
  return TRename::Replaced;
}

bool TOwnedFile::Discard(std::string* error) {
  if (!FHeld) return true;
  FHeld = false;
  if (!IsOurs(FPath)) return true;
  // ENOENT counts as success: the file vanished after the identity check, which is the outcome
  // wanted.
  if (::unlink(FPath.c_str()) == 0 || errno == ENOENT) return true;
  if (error) *error = "Cannot remove \"" + FPath + "\": " + std::strerror(errno);
  return false;
}
