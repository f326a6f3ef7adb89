#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/FileIdentity.h"
#include "tests/common/InodeReuse.h"
#include "tests/platform/TempDir.h"

namespace fs = std::filesystem;
using namespace platform;
using platform_test::TempDir;

// The file system gives a removed file's inode number to the next new file (ext4 does so at
// once); the new file under the old name, with the old device and inode number, is still
// another file, told apart by the inode's generation number. Birth times alone may not tell
// them apart (two files made within one clock tick share one), so the generation is what is
// asked here, once the case has been met.
TEST(FileIdentity, ANewFileUnderARemovedFilesNameAndInodeIsAnotherFile) {
  TempDir dir;
  const std::string name = (dir.path / "out.mp3").string();
  std::ofstream(name) << "ours";
  const TFileIdentity ours = IdentityOfPath(name);
  ASSERT_TRUE(ours.Valid);
  if (!ours.HasGeneration) GTEST_SKIP() << "this file system tells no generation numbers";
  if (!test_files::ReplaceKeepingInode(name, "theirs"))
    GTEST_SKIP() << "this file system gave the removed file's inode number to none of the new "
                    "files made under its name";
  const TFileIdentity theirs = IdentityOfPath(name);
  ASSERT_TRUE(theirs.SameInode(ours));
  ASSERT_TRUE(theirs.HasGeneration);
  EXPECT_NE(theirs.Generation, ours.Generation);
  EXPECT_FALSE(ours.SameFile(theirs));
  EXPECT_FALSE(theirs.SameFile(ours));
  // The generation alone tells them apart, whatever the birth times say.
  TFileIdentity oursUnborn = ours, theirsUnborn = theirs;
  oursUnborn.BirthNs = theirsUnborn.BirthNs = 0;
  EXPECT_FALSE(oursUnborn.SameFile(theirsUnborn));
  theirsUnborn.Generation = ours.Generation;
  EXPECT_TRUE(oursUnborn.SameFile(theirsUnborn)) << "device, inode and generation agree";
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
