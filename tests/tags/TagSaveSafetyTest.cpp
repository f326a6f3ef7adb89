// Saves racing other programs and saves that were killed: a file renamed onto the name or
// removed while a rebuild writes its copy is left alone, a killed rebuild's copy is cleaned up
// by the next save (and a live one is not), and a tag that fits its WAVE or AIFF chunk is
// written in place, keeping the file.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <functional>

#include "ID3v2TestUtil.h"
#include "tags/SafeFileWrite.h"

using namespace id3test;

namespace {

// Sets the writer's hook for one test and always takes it away again.
class HookScope {
 public:
  explicit HookScope(std::function<void(const std::string&)> Hook) {
    safefile::SetBeforeReplaceHook(std::move(Hook));
  }
  ~HookScope() { safefile::SetBeforeReplaceHook(nullptr); }
};

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Files whose saves must rebuild: MPEG audio whose tag grows past its padding, and a WAVE file
// that gets its first tag chunk.
struct RebuildCase {
  const char* Name;
  const char* FileName;
  Bytes Original;
};

std::vector<RebuildCase> RebuildCases() {
  return {
      {"MPEG", "song.mp3", Cat({Tag(3, 0, Frame23("TIT2", Text0("Old"))), MpegAudio(20, 5)})},
      {"WAVE", "song.wav", ctest::MakeWave(2, 8000, 16, 2000)},
  };
}

int SaveLongTitle(const std::string& path) {
  TID3v2Tag tag;
  tag.PaddingToWrite = 16;
  tag.SetUnicodeText("TIT2", std::string(600, 'n'));
  return tag.SaveToFile(path);
}

TEST(TagSaveSafety, FileRenamedOntoTheNameDuringASaveIsKept) {
  for (const auto& c : RebuildCases()) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / c.FileName;
    WriteFile(path, c.Original);
    const Bytes other = S("another program's new file");
    int calls = 0;
    HookScope hook([&](const std::string& copy) {
      ++calls;
      EXPECT_TRUE(Exists(copy));
      const std::string fresh = dir / "fresh";
      WriteFile(fresh, other);
      ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
    });
    EXPECT_EQ(SaveLongTitle(path), ID3V2LIBRARY_ERROR_WRITING_FILE);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadFile(path), other);
    EXPECT_EQ(dir.List(), std::vector<std::string>{c.FileName});
  }
}

TEST(TagSaveSafety, FileRemovedDuringASaveIsNotBroughtBack) {
  for (const auto& c : RebuildCases()) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / c.FileName;
    WriteFile(path, c.Original);
    HookScope hook([&](const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); });
    EXPECT_EQ(SaveLongTitle(path), ID3V2LIBRARY_ERROR_WRITING_FILE);
    EXPECT_TRUE(dir.List().empty());
  }
}

TEST(TagSaveSafety, RemovalRacingARenameKeepsTheNewFile) {
  TempDir dir;
  const std::string path = dir / "r.mp3";
  WriteFile(path, Cat({Tag(3, 0, Frame23("TIT2", Text0("Old"))), MpegAudio(5, 2)}));
  const Bytes other = S("replacement");
  HookScope hook([&](const std::string&) {
    WriteFile(dir / "fresh", other);
    ASSERT_EQ(::rename((dir / "fresh").c_str(), path.c_str()), 0);
  });
  EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_WRITING_FILE);
  EXPECT_EQ(ReadFile(path), other);
}

// A child process saves and dies at the rename, as a killed save would; its copy stays behind.
std::string LeaveDeadCopy(const TempDir& dir, const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    safefile::SetBeforeReplaceHook([](const std::string&) { ::_exit(0); });
    SaveLongTitle(path);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const auto& name : dir.List())
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".tagsave") == 0) return dir / name;
  return {};
}

TEST(TagSaveSafety, NextSaveRemovesAKilledSavesCopyOnly) {
  for (const auto& c : RebuildCases()) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / c.FileName;
    WriteFile(path, c.Original);
    const std::string dead = LeaveDeadCopy(dir, path);
    ASSERT_FALSE(dead.empty());
    EXPECT_GT(ReadFile(dead).size(), c.Original.size());  // a whole new file
    EXPECT_EQ(ReadFile(path), c.Original);

    // A copy whose writer still holds its lock, and files of other names, must stay.
    const std::string live = dir / ("." + std::string(c.FileName) + ".0123456789ab.tagsave");
    WriteFile(live, S("live"));
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> others = {
        "." + std::string(c.FileName) + ".tmp",
        "." + std::string(c.FileName) + ".0123456789a.tagsave",    // 11 digits
        ".other.mp3.0123456789ab.tagsave",                         // another file's copy
        std::string(c.FileName) + ".0123456789ab.tagsave",         // not hidden
    };
    for (const auto& name : others) WriteFile(dir / name, S("keep"));

    ASSERT_EQ(SaveLongTitle(path), 0);
    EXPECT_FALSE(Exists(dead));
    EXPECT_TRUE(Exists(live));
    for (const auto& name : others) EXPECT_TRUE(Exists(dir / name)) << name;
    ::close(held);
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(again.GetUnicodeText("TIT2"), std::string(600, 'n'));
  }
}

TEST(TagSaveSafety, TagThatFitsItsChunkIsWrittenInPlace) {
  const struct {
    const char* Name;
    const char* FileName;
    Bytes Original;
  } cases[] = {
      {"WAVE", "in.wav", ctest::MakeWave(2, 8000, 16, 4000)},
      {"AIFF", "in.aiff", ctest::MakeAiff(2, 8000, 16, 4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir / c.FileName;
    WriteFile(path, c.Original);
    TID3v2Tag first;
    ASSERT_TRUE(first.SetUnicodeText("TIT2", "First"));
    ASSERT_EQ(first.SaveToFile(path), 0);
    const ino_t inode = Inode(path);
    const Bytes before = ReadFile(path);

    int copies = 0;
    HookScope hook([&](const std::string&) { ++copies; });
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(path), 0);
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Second, a longer title"));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(Inode(path), inode);
    const Bytes after = ReadFile(path);
    ASSERT_EQ(after.size(), before.size());
    const ctest::ChunkLayout layout = ctest::CheckChunks(after);
    ASSERT_TRUE(layout.Ok) << layout.Error;
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(again.GetUnicodeText("TIT2"), "Second, a longer title");
    if (HaveMutagen()) EXPECT_EQ(ctest::MutagenTextFrames(path)["TIT2"], "Second, a longer title");

    // A tag that outgrows the chunk still goes through a new file.
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", std::string(9000, 'g')));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    EXPECT_EQ(copies, 1);
    EXPECT_NE(Inode(path), inode);
  }
}

TEST(TagSaveSafety, InPlaceContainerEditNeedsNoExclusiveAccess) {
  // Another reader holding a shared lock blocks a rebuild (11) but not an in-place write.
  TempDir dir;
  const std::string path = dir / "shared.wav";
  WriteFile(path, ctest::MakeWave(1, 8000, 16, 1000));
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "First"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  const Bytes before = ReadFile(path);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Other"));
  EXPECT_EQ(tag.SaveToFile(path), 0);
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", std::string(9000, 'g')));
  const Bytes fitted = ReadFile(path);
  EXPECT_EQ(tag.SaveToFile(path), ID3V2LIBRARY_ERROR_NEED_EXCLUSIVE_ACCESS);
  EXPECT_EQ(ReadFile(path), fitted);
  ::close(reader);
  EXPECT_EQ(fitted.size(), before.size());
}

}  // namespace
