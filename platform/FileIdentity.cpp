/*
 * Reads a file's device, inode and birth time with statx and, for a regular file only, adds the
 * inode generation through an ioctl. The three public entry points differ only in whether a final
 * link is followed and whether the file is named by path or by an already open descriptor. An
 * identity that could not be read stays with Valid false.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// The generation is asked of an open descriptor; a regular file is opened for it without
// blocking and without following a link, and only when it is the file that statx saw.
void AddGeneration(TFileIdentity& id, int fd) {
  int generation = 0;
  // A file system without this ioctl leaves HasGeneration false, so SameFile then skips the
  // generation check.
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return;
  id.Generation = static_cast<uint32_t>(generation);
  id.HasGeneration = true;
}

TFileIdentity FromStatx(int dirfd, const char* path, int flags, bool* isRegular,
                        bool openForGeneration) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    if (isRegular) *isRegular = false;
    return {};
  }
  TFileIdentity id;
  id.Dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.Ino = sx.stx_ino;
  // Birth time is only taken when statx reports it in the mask; otherwise BirthNs stays 0, which
  // SameFile treats as unknown.
  if (sx.stx_mask & STATX_BTIME)
    id.BirthNs = int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  id.Valid = true;
  if (isRegular) *isRegular = S_ISREG(sx.stx_mode);
  if (!S_ISREG(sx.stx_mode)) return id;
  if (!openForGeneration) {
    // Here dirfd is the file's own descriptor (AT_EMPTY_PATH), so the generation is asked of it
    // directly.
    AddGeneration(id, dirfd);
    return id;
  }
  const int openFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        ((flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0);
  const int fd = ::openat(dirfd, path, openFlags);
  if (fd < 0) return id;
  struct statx opened {};
  // The opened file must match the first statx on device and inode, so a file swapped in between
  // lends no generation.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &opened) == 0 && opened.stx_ino == sx.stx_ino &&
      opened.stx_dev_major == sx.stx_dev_major && opened.stx_dev_minor == sx.stx_dev_minor)
    AddGeneration(id, fd);
  ::close(fd);
  return id;
}

}  // namespace

bool TFileIdentity::SameFile(const TFileIdentity& other) const {
  if (!SameInode(other)) return false;
  if (HasGeneration && other.HasGeneration && Generation != other.Generation) return false;
  // A zero birth time on either side matches anything, e.g. 0 against 1700000000123456789 passes.
  return BirthNs == 0 || other.BirthNs == 0 || BirthNs == other.BirthNs;
}

TFileIdentity IdentityOfPath(const std::string& path, bool* isRegular) {
  // An empty path yields an invalid identity without calling statx.
  if (path.empty()) {
    if (isRegular) *isRegular = false;
    return {};
  }
  return FromStatx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, isRegular, true);
}

TFileIdentity IdentityOfTarget(const std::string& path) {
  if (path.empty()) return {};
  return FromStatx(AT_FDCWD, path.c_str(), 0, nullptr, true);
}

TFileIdentity IdentityOfDescriptor(int fd) {
  if (fd < 0) return {};
  return FromStatx(fd, "", AT_EMPTY_PATH, nullptr, false);
}

}  // namespace platform
