// Which file a name or a descriptor stands for, told apart from any file that takes its place
// later. Device and inode number alone do not do that: ext4 hands a removed file's inode
// number to the next new file at once, so a file another program creates under the name right
// after ours was removed would look like ours. The inode's generation number, which the file
// system draws anew each time it hands out an inode (ext4, for example), tells the two apart,
// and so does the birth time where it is kept to the nanosecond (it may not be: two files
// made within one clock tick can share it). Where the file system keeps neither, device and
// inode are all there is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

struct TFileIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  // Birth time in nanoseconds since the epoch; 0 when the file system gives none.
  int64_t BirthNs = 0;
  // The inode's generation number, where the file system tells it for a regular file.
  uint32_t Generation = 0;
  bool HasGeneration = false;
  bool Valid = false;

  // The same file: same device and inode, and the same generation and birth time where both
  // sides know them.
  bool SameFile(const TFileIdentity& other) const;
  // The same device and inode, whatever the birth times: for two files open at one moment,
  // which cannot share an inode unless they are one file.
  bool SameInode(const TFileIdentity& other) const {
    return Valid && other.Valid && Dev == other.Dev && Ino == other.Ino;
  }
};

// The identity of the file at `path`, not following a final symbolic link; Valid is false
// when there is no such entry. `isRegular`, when given, says whether it is a regular file.
TFileIdentity IdentityOfPath(const std::string& path, bool* isRegular = nullptr);
// The identity of the file that `path` names, following symbolic links.
TFileIdentity IdentityOfTarget(const std::string& path);
// The identity of an open descriptor's file.
TFileIdentity IdentityOfDescriptor(int fd);

}  // namespace platform
