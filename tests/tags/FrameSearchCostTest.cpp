// What the search for MPEG audio (behind junk, past further tags) costs in bytes read: a load, a
// save and a removal read each byte of the data a bounded number of times, whatever stands in
// it. Counted on the stream, so that neither the machine's speed nor its load has a say.
// Files built to make a search that starts over, or re-reads its window, read the data many
// times over: frame pairs that start no run of three, and tens of thousands of empty tags.
#include <gtest/gtest.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v1Library.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// A memory stream that counts the bytes read from it.
class TCountingStream : public TStream {
 public:
  explicit TCountingStream(const Bytes& Data) : FData(Data.data(), Data.size()) {}
  size_t Read(void* Buffer, size_t Count) override {
    const size_t n = FData.Read(Buffer, Count);
    FRead += static_cast<int64_t>(n);
    return n;
  }
  size_t Write(const void* Buffer, size_t Count) override { return FData.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FData.Seek(Offset, Origin); }
  int64_t Size() override { return FData.Size(); }
  bool SetSize(int64_t NewSize) override { return FData.SetSize(NewSize); }
  int64_t BytesRead() const { return FRead; }

 private:
  TMemoryStream FData;
  int64_t FRead = 0;
};

// An MPEG-1 Layer III frame header (128 kbit/s, 44.1 kHz: 417 bytes a frame) and its body.
Bytes Frame(uint8_t Fill) {
  Bytes f = B({0xFF, 0xFB, 0x90, 0x00});
  f.resize(417, Fill);
  return f;
}

// Two frames in a row and an ID3v1 mark after them, over and over: each pair is confirmed by
// the mark, and none starts a run of three.
Bytes FramePairs(size_t Size) {
  const Bytes pair = Cat({Frame(0x11), Frame(0x22), S("TAG")});
  Bytes out;
  while (out.size() < Size) out.insert(out.end(), pair.begin(), pair.end());
  return out;
}

Bytes EmptyTags(size_t Count) {
  const Bytes tag = Cat({S("ID3"), B({3, 0, 0, 0, 0, 0, 0})});
  Bytes out;
  for (size_t i = 0; i < Count; ++i) out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Bytes Record() { return Cat({S("TAGTitle"), Bytes(120, 0)}); }

struct CostCase {
  const char* Name;
  Bytes Data;
  bool Audio;  // the load finds MPEG audio
};

// Bytes read, for each byte of the data, at most.
constexpr int64_t kReadsPerByte = 8;

TEST(FrameSearchCost, EveryByteIsReadABoundedNumberOfTimes) {
  const Bytes audio = MpegAudio(8, 5);
  const Bytes tags = EmptyTags(90000);
  const CostCase cases[] = {
      {"frame pairs with ID3v1 marks between them", Cat({S("x"), FramePairs(281 * 1024), audio, Record()}), true},
      {"90,000 empty tags", Cat({tags, audio, Record()}), true},
      {"90,000 empty tags behind junk", Cat({S("junk!"), tags, audio, Record()}), true},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int64_t bound = kReadsPerByte * static_cast<int64_t>(c.Data.size());
    {
      TCountingStream s(c.Data);
      TID3v2Tag tag;
      tag.LoadFromStream(s);
      EXPECT_EQ(tag.SourceFileType() == sftMPEG, c.Audio);
      EXPECT_LE(s.BytesRead(), bound) << "load";
    }
    {
      TCountingStream s(c.Data);
      TID3v2Tag tag;
      ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
      tag.SaveToStream(s);
      EXPECT_LE(s.BytesRead(), bound) << "save";
    }
    {
      TCountingStream s(c.Data);
      RemoveID3v1Tag(s);
      EXPECT_LE(s.BytesRead(), bound) << "removal of the ID3v1 record";
    }
  }
}

}  // namespace
