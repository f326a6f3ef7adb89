// The file stream keeps the file's size instead of asking the file system on every call: the
// size it reports must follow every change made through it, for a file it opened and for a
// descriptor handed to it, and the status it kept from the open must stop being offered once
// the stream has changed the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "ID3v2TestUtil.h"
#include "tags/TagStream.h"

using namespace id3test;

namespace {

TEST(TagFileStream, SizeFollowsTheStreamsOwnChanges) {
  const struct {
    const char* Name;
    std::function<bool(TFileStream&)> Change;
    int64_t Size;
  } cases[] = {
      {"write inside", [](TFileStream& f) { return f.SetPosition(2) && f.WriteBuffer("ab", 2); }, 10},
      {"write across the end", [](TFileStream& f) { return f.SetPosition(8) && f.WriteBuffer("abcd", 4); }, 12},
      {"write past the end", [](TFileStream& f) { return f.SetPosition(20) && f.WriteBuffer("x", 1); }, 21},
      {"cut", [](TFileStream& f) { return f.SetSize(3); }, 3},
      {"extended", [](TFileStream& f) { return f.SetSize(4000); }, 4000},
      {"cut, then written after", [](TFileStream& f) { return f.SetSize(3) && f.SetPosition(5) && f.WriteBuffer("y", 1); }, 6},
  };
  for (const auto& c : cases) {
    for (const bool attached : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (attached ? ", attached descriptor" : ", opened"));
      TempDir dir;
      const std::string path = dir / "f.bin";
      WriteFile(path, Bytes(10, 7));
      TFileStream f;
      if (attached) {
        f.Attach(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_EQ(f.OpenedStatus(), nullptr);
      } else {
        ASSERT_TRUE(f.Open(path, O_RDWR));
        ASSERT_NE(f.OpenedStatus(), nullptr);
        EXPECT_EQ(f.OpenedStatus()->st_size, 10);
      }
      ASSERT_EQ(f.Size(), 10);
      ASSERT_TRUE(c.Change(f));
      EXPECT_EQ(f.Size(), c.Size);
      EXPECT_EQ(f.Seek(0, soEnd), c.Size);
      EXPECT_EQ(f.OpenedStatus(), nullptr);
      f.Close();
      EXPECT_EQ(static_cast<int64_t>(ReadFile(path).size()), c.Size);
    }
  }
}

TEST(TagFileStream, OpenLeavesTheDescriptorBlockingWithTheFlagsAskedFor) {
  TempDir dir;
  const std::string path = dir / "f.bin";
  WriteFile(path, Bytes(10, 7));
  for (const int flags : {O_RDONLY, O_RDWR, O_RDWR | O_APPEND}) {
    TFileStream f;
    ASSERT_TRUE(f.Open(path, flags));
    const int now = ::fcntl(f.Handle(), F_GETFL);
    EXPECT_EQ(now & O_NONBLOCK, 0) << flags;
    EXPECT_EQ(now & O_ACCMODE, flags & O_ACCMODE) << flags;
    EXPECT_EQ(now & O_APPEND, flags & O_APPEND) << flags;
  }
}

}  // namespace
