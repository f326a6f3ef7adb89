// The case where a device and an inode number take another program's file for ours: the file
// system gives a removed file's inode number to the next new file (ext4 does so at once), so a
// file made under the removed file's name may have both.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileIdentity.h"

namespace test_files {

// Removes `path` and writes `bytes` to a new file under its name until the new file has the
// removed one's device and inode number. False when the file system never gave the number back,
// or keeps nothing (generation, birth time) that tells two such files apart: the caller skips.
inline bool ReplaceKeepingInode(const std::string& path, const std::string& bytes) {
  const platform::TFileIdentity old = platform::IdentityOfPath(path);
  if (!old.Valid || (!old.HasGeneration && old.BirthNs == 0)) return false;
  for (int i = 0; i < 64; ++i) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
    if (platform::IdentityOfPath(path).SameInode(old)) return true;
  }
  return false;
}

}  // namespace test_files
