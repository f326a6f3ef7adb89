// What a save or a removal costs on a WAVE or AIFF file that holds thousands of small tag chunks
// with other chunks between them: the file is read and written in blocks, not a system call or
// two for each chunk it keeps. Counted by the kernel (the read and write calls of
// /proc/self/io), so that neither the machine's speed nor its load has a say. The files that
// come out are checked as any save's and removal's are: one tag chunk with the new title, or
// none, and every other chunk kept in its order.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"

using namespace ctest;

namespace {

// Read and write system calls this process has made so far (copy_file_range counts as both).
long long IoCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0, calls = 0;
  while (io >> key >> value)
    if (key == "syscr:" || key == "syscw:") calls += value;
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
    long long before = IoCalls();
    ASSERT_EQ(SaveTagToContainerFile(path, size, 4096, SerializerFor(title)), 0);
    EXPECT_LE(IoCalls() - before, bound) << "a save";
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
    EXPECT_LE(IoCalls() - before, bound) << "a removal";
    L = CheckChunks(ReadFileBytes(path));
    ASSERT_TRUE(L.Ok) << L.Error;
    order = {c.Form, c.Audio};
    order.insert(order.end(), junk.begin(), junk.end());
    EXPECT_EQ(ChunkOrder(L), order);
  }
}
