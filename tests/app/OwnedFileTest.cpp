// A file that a task made is the program's by its full identity: one that another program
// puts under its name once ours is gone, even with our inode number, is never removed or
// renamed as ours; the file we made still is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/OwnedFile.h"
#include "tests/common/InodeReuse.h"
#include "tests/platform/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OwnedFile, AFileThatGotOurInodeNumberIsNotOurs) {
  const struct {
    const char* what;
    bool replaced;  // another program's file under the name, with our inode number
  } cases[] = {{"ours", false}, {"theirs with our inode number", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform_test::TempDir dir;
    const std::string made = (dir.path / "song.m4a").string();
    const std::string ringtone = (dir.path / "song.m4r").string();
    const std::string other = (dir.path / "other.m4a").string();
    for (const std::string& name : {made, other}) std::ofstream(name, std::ios::binary) << "ours";
    TOwnedFile discarded(made), renamed(other);
    ASSERT_TRUE(discarded.Held());
    ASSERT_TRUE(renamed.Held());
    if (c.replaced && (!test_files::ReplaceKeepingInode(made, "theirs") ||
                       !test_files::ReplaceKeepingInode(other, "theirs")))
      GTEST_SKIP() << "this file system gave no inode number back, or keeps nothing that tells "
                      "such files apart";
    EXPECT_TRUE(discarded.Discard());
    EXPECT_EQ(fs::exists(made), c.replaced);
    EXPECT_EQ(renamed.RenameTo(ringtone),
              c.replaced ? TOwnedFile::TRename::Replaced : TOwnedFile::TRename::Renamed);
    EXPECT_EQ(fs::exists(ringtone), !c.replaced);
    if (c.replaced) {
      EXPECT_EQ(Read(made), "theirs");
      EXPECT_EQ(Read(other), "theirs");
    }
  }
}

}  // namespace
