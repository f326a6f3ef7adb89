// Saves racing other programs and saves that were killed: a file renamed onto the name, removed
// or written to while a rebuild writes its copy is left alone, a killed rebuild's copy is
// cleaned up by the next save (and a live one is not), the copy is the same whether the kernel
// or plain reads and writes make it, and a tag that fits its WAVE or AIFF chunk is written in
// place, keeping the file.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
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

TEST(TagSaveSafety, FileWrittenToDuringASaveKeepsWhatWasWritten) {
  // Another program changes the original after the copy began: the save must not drop it.
  const struct {
    const char* Name;
    std::function<void(const std::string& Path)> Change;
  } changes[] = {
      {"bytes appended",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "appended", 8), 8);
         ::close(fd);
       }},
      {"rewritten at the same size",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "XY", 2, 20), 2);
         // A coarse clock could give the write the time the file had; make it differ.
         const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ASSERT_EQ(::futimens(fd, later), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : RebuildCases()) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(c.Name) + ", " + change.Name);
      TempDir dir;
      const std::string path = dir / c.FileName;
      WriteFile(path, c.Original);
      Bytes changed;
      HookScope hook([&](const std::string&) {
        change.Change(path);
        changed = ReadFile(path);
      });
      EXPECT_EQ(SaveLongTitle(path), ID3V2LIBRARY_ERROR_WRITING_FILE);
      ASSERT_FALSE(changed.empty());
      EXPECT_NE(changed, c.Original);
      EXPECT_EQ(ReadFile(path), changed);
      EXPECT_EQ(dir.List(), std::vector<std::string>{c.FileName});
    }
  }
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

TEST(TagSaveSafety, KilledSavesCopiesGoAfterTheFolderWasRead) {
  // The folder is read by the first rebuild in it; a copy that a save kills later in another
  // process must still go with the next rebuild of its file, as must one the reading found.
  TempDir dir;
  const Bytes original = Cat({Tag(3, 0, Frame23("TIT2", Text0("Old"))), MpegAudio(20, 5)});
  const std::string first = dir / "a.mp3", second = dir / "b.mp3";
  WriteFile(first, original);
  WriteFile(second, original);
  const std::string found = dir / ".b.mp3.fedcba987654.tagsave";
  WriteFile(found, S("a dead copy from before"));
  ASSERT_EQ(SaveLongTitle(first), 0);
  EXPECT_TRUE(Exists(found));  // another file's copy

  const std::string dead = LeaveDeadCopy(dir, second);
  ASSERT_FALSE(dead.empty());
  ASSERT_NE(dead, found);
  ASSERT_EQ(SaveLongTitle(second), 0);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  TID3v2Tag again;
  ASSERT_EQ(again.LoadFromFile(second), 0);
  EXPECT_EQ(again.GetUnicodeText("TIT2"), std::string(600, 'n'));
  EXPECT_EQ(ReadFile(second).size(), ReadFile(first).size());
}

// A file with data, holes and a length that no single buffer holds.
void WriteSparse(const std::string& path, const Bytes& head, int64_t hole, const Bytes& tail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const int64_t at = static_cast<int64_t>(head.size()) + hole;
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(::ftruncate(fd, at + static_cast<int64_t>(tail.size()) + hole), 0);
  ::close(fd);
}

dev_t Device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(TagSaveSafety, CopyRangeGivesTheSameBytesWithOrWithoutTheKernelsCopy) {
  // From another file system (tmpfs) the kernel refuses its copy, and reads and writes do it.
  TempDir here;
  std::string shm = "/dev/shm/cadenzo-copy-XXXXXX";
  const bool haveShm = ::mkdtemp(shm.data()) != nullptr;
  const struct {
    const char* Name;
    std::string Folder;
  } sources[] = {{"same file system", here.Path()}, {"from tmpfs", haveShm ? shm : ""}};
  const Bytes head = MpegAudio(900, 3), tail = MpegAudio(700, 4);  // several hundred KB each
  for (const auto& source : sources) {
    SCOPED_TRACE(source.Name);
    if (source.Folder.empty() ||
        (source.Folder != here.Path() && Device(source.Folder) == Device(here.Path()))) {
      std::printf("skipped: no other file system at /dev/shm\n");
      continue;
    }
    const std::string from = source.Folder + "/src", to = here / "dst";
    WriteSparse(from, head, 1 << 20, tail);
    Bytes expected = ReadFile(from);
    const int64_t skip = 1000, length = static_cast<int64_t>(expected.size()) - skip - 17;
    const Bytes lead = S("lead");
    WriteFile(to, lead);
    const int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int dst = ::open(to.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(src, 0);
    ASSERT_GE(dst, 0);
    EXPECT_TRUE(safefile::CopyRange(src, skip, length, dst, 4));
    ASSERT_EQ(::ftruncate(dst, 4 + length), 0);
    ::close(dst);
    Bytes want = lead;
    want.insert(want.end(), expected.begin() + skip, expected.begin() + skip + length);
    const Bytes got = ReadFile(to);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // Asking for more than the source holds is an error, not a short copy: past its end in a
    // hole and past its end in data.
    const int scratch = ::open((here / "scratch").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(scratch, 0);
    const int64_t size = static_cast<int64_t>(expected.size());
    EXPECT_FALSE(safefile::CopyRange(src, size - 10, 100, scratch, 0));
    ::close(src);
    const std::string dense = source.Folder + "/dense";
    WriteFile(dense, head);
    const int plain = ::open(dense.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(safefile::CopyRange(plain, static_cast<int64_t>(head.size()) - 10, 100, scratch, 0));
    ::close(plain);
    ::close(scratch);
    ::unlink(dense.c_str());
    ::unlink(from.c_str());
  }
  if (haveShm) ::rmdir(shm.c_str());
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
    if (HaveMutagen()) {
      EXPECT_EQ(ctest::MutagenTextFrames(path)["TIT2"], "Second, a longer title");
    }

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
