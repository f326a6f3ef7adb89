/*
 * Checks the platform file helpers, each test inside a fresh temporary folder: temp files made
 * beside a target, replacing a file with its temp copy, renames that refuse to overwrite,
 * splitting paths, and sizes by name. Outcomes are read back with plain streams and
 * std::filesystem, not with the helpers under test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/FileUtil.h"
#include "tests/platform/TempDir.h"

namespace fs = std::filesystem;
using namespace platform;
using platform_test::TempDir;

namespace {

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(FileUtil, TemporaryFilesAreNewAndBesideTheTarget) {
  TempDir dir;
  fs::path target = dir.path / "song.wav";
  WriteText(target, "original");
  // Two calls for one target must give two different names in the target's own folder. Each must
  // be an empty new file, and the target must keep its text.
  std::string a = CreateTempFileBeside(target.string());
  std::string b = CreateTempFileBeside(target.string());
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), dir.path);
  EXPECT_EQ(FileSize(a), 0);
  EXPECT_EQ(ReadText(target), "original");
}

TEST(FileUtil, ReplaceFileSwapsContentsAndKeepsPermissions) {
  TempDir dir;
  fs::path target = dir.path / "song.mp3";
  WriteText(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int fd = -1;
  // Passing &fd also returns the open descriptor. The test writes through it, then reads 3 bytes
  // at offset 4: "new contents" from byte 4 gives "con".
  std::string temp = CreateTempFileBeside(target.string(), &fd);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "new contents", 12));
  char buf[3] = {};
  EXPECT_EQ(ReadAt(fd, buf, 3, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "con");
  ::close(fd);
  // The temp name must be gone afterwards. The target must keep the owner read/write, group read
  // mode set before the replace, not the temp file's own mode.
  ASSERT_TRUE(ReplaceFile(temp, target.string()));
  EXPECT_EQ(ReadText(target), "new contents");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(FileUtil, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  WriteText(dir.path / "a", "A");
  WriteText(dir.path / "b", "B");
  std::string error;
  // The rename to an existing name must fail, fill error and leave b's text as it was. The later
  // rename to the free name c must succeed.
  EXPECT_FALSE(RenameNoReplace((dir.path / "a").string(), (dir.path / "b").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadText(dir.path / "b"), "B");
  EXPECT_TRUE(RenameNoReplace((dir.path / "a").string(), (dir.path / "c").string()));
  EXPECT_EQ(ReadText(dir.path / "c"), "A");
}

// The extension comes only from the last dot of the final name. "/a.b/song" has none and
// "archive.tar.gz" gives ".gz", so ChangeFileExt swaps only that part. A bare name has an empty
// folder.
TEST(FileUtil, PathPieces) {
  struct Case {
    std::string path, dir, name, ext, changed;
  } cases[] = {
      {"/music/song.mp3", "/music", "song.mp3", ".mp3", "/music/song.wav"},
      {"song", "", "song", "", "song.wav"},
      {"/a.b/song", "/a.b", "song", "", "/a.b/song.wav"},
      {"/x/archive.tar.gz", "/x", "archive.tar.gz", ".gz", "/x/archive.tar.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileDir(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
    EXPECT_EQ(ChangeFileExt(c.path, ".wav"), c.changed) << c.path;
  }
}

TEST(FileUtil, FileSizeByNameGivesMinusOneForNothingAndZeroForAFolder) {
  TempDir dir;
  WriteText(dir.path / "five", "12345");
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(dir.path / "five", dir.path / "link");
  struct Case {
    std::string name;
    int64_t size;
  } cases[] = {
      {(dir.path / "five").string(), 5},
      {(dir.path / "link").string(), 5},  // the file it points to
      {(dir.path / "sub").string(), 0},
      {(dir.path / "missing").string(), -1},
      {(dir.path / "five" / "below").string(), -1},
      {"", -1},
  };
  // A link counts as the size of the file it points to and a folder as 0. A missing name, a path
  // below a regular file and an empty name all give -1.
  for (const Case& c : cases) EXPECT_EQ(FileSizeByName(c.name), c.size) << c.name;
}
