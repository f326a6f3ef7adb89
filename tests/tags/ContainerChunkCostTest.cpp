// What a save or a removal costs on a WAVE or AIFF file that holds thousands of small tag chunks
// with other chunks between them: the file is read and written in blocks, not a system call or
// two for each chunk it keeps. Counted by the kernel (the read and write calls of
// /proc/self/io), so that neither the machine's speed nor its load has a say. The files that
// come out are checked as any save's and removal's are: one tag chunk with the new title, or
// none, and every other chunk kept in its order.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"
#include "tags/ID3v2Library.h"

using namespace ctest;

namespace {

// Read and write system calls this process has made so far (copy_file_range counts as both);
// none when the kernel does not tell them (no task I/O accounting, or /proc hidden).
std::optional<long long> IoCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0, calls = 0;
  int found = 0;
  while (io >> key >> value) {
    if (key != "syscr:" && key != "syscw:") continue;
    calls += value;
    ++found;
  }
  if (found != 2) return std::nullopt;
  return calls;
}

constexpr int kTagChunks = 10000;

// A tag chunk holding a title, then a small chunk of another kind, kTagChunks times.
std::vector<std::pair<std::string, Bytes>> ManyTagChunks(const char* TagID) {
  std::vector<std::pair<std::string, Bytes>> chunks;
  for (int i = 0; i < kTagChunks; ++i) {
    chunks.push_back({TagID, BuildTag({{"TIT2", std::to_string(i)}}, 0)});
    chunks.push_back({"junk", Bytes(2, 'j')});
  }
  return chunks;
}

std::vector<std::string> ChunkOrder(const ChunkLayout& L) {
  std::vector<std::string> ids;
  for (const ChunkEntry& c : L.Chunks) ids.push_back(c.ID);
  return ids;
}

}  // namespace

TEST(ContainerChunkCost, ThousandsOfTagChunksCostCallsByTheFileSizeNotByTheChunk) {
  const struct {
    const char* Name;
    const char* TagID;
    Bytes File;
    const char* Form;  // the chunks in front of the tag chunks
    const char* Audio;
  } cases[] = {
      {"WAVE", "id3 ", MakeWave(1, 8000, 16, 4000, ManyTagChunks("id3 ")), "fmt ", "data"},
      {"AIFF", "ID3 ", MakeAiff(1, 8000, 16, 4000, false, ManyTagChunks("ID3 ")), "COMM", "SSND"},
  };
  // Without the kernel's counts the files are still checked, and the test then says that the
  // cost went unmeasured instead of passing.
  const bool counted = IoCalls().has_value();
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A block of 4 KB or more for each read or write, and a few calls besides.
    const long long bound = 32 + static_cast<long long>(c.File.size()) / 4096;
    const std::vector<std::string> junk(kTagChunks, "junk");
    const std::string path = dir / (std::string("many.") + c.Name);

    WriteFileBytes(path, c.File);
    const std::vector<TextFrame> title = {{"TIT2", "Title"}};
    const uint32_t size = static_cast<uint32_t>(BuildTag(title, 0).size());
    std::optional<long long> before = IoCalls();
    ASSERT_EQ(SaveTagToContainerFile(path, size, 4096, SerializerFor(title)), 0);
    if (counted) {
      EXPECT_LE(IoCalls().value() - before.value(), bound) << "a save";
    }
    Bytes now = ReadFileBytes(path);
    ChunkLayout L = CheckChunks(now);
    ASSERT_TRUE(L.Ok) << L.Error;
    // The first tag chunk takes the tag; the others go, the chunks between them stay.
    std::vector<std::string> order = {c.Form, c.Audio, c.TagID};
    order.insert(order.end(), junk.begin(), junk.end());
    EXPECT_EQ(ChunkOrder(L), order);
    const ChunkEntry* tag = L.Find(c.TagID);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(ParseTextFrames(now.data() + tag->Offset + 8, tag->Size)["TIT2"], "Title");

    WriteFileBytes(path, c.File);
    before = IoCalls();
    ASSERT_EQ(RemoveTagFromContainerFile(path), 0);
    if (counted) {
      EXPECT_LE(IoCalls().value() - before.value(), bound) << "a removal";
    }
    L = CheckChunks(ReadFileBytes(path));
    ASSERT_TRUE(L.Ok) << L.Error;
    order = {c.Form, c.Audio};
    order.insert(order.end(), junk.begin(), junk.end());
    EXPECT_EQ(ChunkOrder(L), order);
  }
  if (!counted)
    GTEST_SKIP() << "/proc/self/io gives no read and write call counts here (a kernel without "
                    "task I/O accounting, or /proc hidden): the files were checked, their cost "
                    "was not";
}

// Working out the new file: each tag chunk that goes is left out as the old bytes are laid into
// the plan, not searched for among the pieces laid before it, which cost the square of the
// chunks. Counted as the pieces that the plan's searches look at, so that neither the machine's
// speed nor its load has a say.
TEST(ContainerChunkCost, ThePlanDoesNotSearchItsPiecesOnceForEveryChunkThatGoes) {
  const struct {
    const char* Name;
    Bytes File;
  } files[] = {
      {"WAVE", MakeWave(1, 8000, 16, 400, ManyTagChunks("id3 "))},
      {"AIFF", MakeAiff(1, 8000, 16, 400, false, ManyTagChunks("ID3 "))},
  };
  const std::vector<TextFrame> title = {{"TIT2", "Title"}};
  const uint32_t size = static_cast<uint32_t>(BuildTag(title, 0).size());
  for (const auto& f : files) {
    for (bool removal : {false, true}) {
      SCOPED_TRACE(std::string(f.Name) + (removal ? " removal" : " save"));
      TMemoryStream s(f.File.data(), f.File.size());
      id3container::TSavePlan plan;
      const int r = removal ? id3container::PlanContainerRemoval(s, plan)
                            : id3container::PlanContainerSave(s, size, 4096,
                                                              SerializerFor(title), plan);
      ASSERT_EQ(r, 0);
      // A piece for each run of kept chunks between two that go.
      ASSERT_GE(plan.Pieces().size(), static_cast<size_t>(kTagChunks) - 1);
      // The container's size fields are found by a search or two, never one for each chunk.
      EXPECT_LE(plan.PiecesSearched(), 2 * plan.Pieces().size());
    }
  }
}
