#include "app/OwnedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TOwnedFile::TOwnedFile(const std::string& path) : FPath(path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  FDev = st.st_dev;
  FIno = st.st_ino;
  FHeld = true;
}

bool TOwnedFile::Discard(std::string* error) {
  if (!FHeld) return true;
  FHeld = false;
  struct stat st {};
  if (::lstat(FPath.c_str(), &st) != 0 || st.st_dev != FDev || st.st_ino != FIno) return true;
  if (::unlink(FPath.c_str()) == 0 || errno == ENOENT) return true;
  if (error) *error = "Cannot remove \"" + FPath + "\": " + std::strerror(errno);
  return false;
}
