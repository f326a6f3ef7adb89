#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/FileIdentity.h"
#include "tests/platform/TempDir.h"

namespace fs = std::filesystem;
using namespace platform;
using platform_test::TempDir;

// The file system gives a removed file's inode to the next new file; the new file under the
// old name is still another file.
TEST(FileIdentity, ANewFileUnderARemovedFilesNameAndInodeIsAnotherFile) {
  TempDir dir;
  const fs::path name = dir.path / "out.mp3";
  int reused = 0;
  for (int i = 0; i < 20; ++i) {
    std::ofstream(name) << "ours";
    const TFileIdentity ours = IdentityOfPath(name.string());
    ASSERT_TRUE(ours.Valid);
    if (!ours.HasGeneration && ours.BirthNs == 0)
      GTEST_SKIP() << "this file system keeps neither generation numbers nor birth times";
    fs::remove(name);
    std::ofstream(name) << "theirs";
    const TFileIdentity theirs = IdentityOfPath(name.string());
    reused += theirs.SameInode(ours);
    EXPECT_FALSE(ours.SameFile(theirs)) << "round " << i;
    fs::remove(name);
  }
  // Not asserted: whether the inode came back is the file system's business; the test only
  // says how often it met the case it is about.
  RecordProperty("InodeReused", reused);
}

TEST(FileIdentity, NameDescriptorAndLinkAgreeOnOneFile) {
  TempDir dir;
  const fs::path name = dir.path / "a.wav";
  std::ofstream(name) << "x";
  const fs::path link = dir.path / "link.wav";
  fs::create_symlink(name, link);
  const int fd = ::open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const TFileIdentity byName = IdentityOfPath(name.string());
  EXPECT_TRUE(byName.SameFile(IdentityOfDescriptor(fd)));
  EXPECT_TRUE(byName.SameFile(IdentityOfTarget(link.string())));
  bool regular = true;
  EXPECT_FALSE(byName.SameFile(IdentityOfPath(link.string(), &regular)));  // the link itself
  EXPECT_FALSE(regular);
  ::close(fd);
  EXPECT_FALSE(IdentityOfPath((dir.path / "none").string()).Valid);
  EXPECT_FALSE(IdentityOfPath("").Valid);
  EXPECT_FALSE(IdentityOfDescriptor(-1).Valid);
}
