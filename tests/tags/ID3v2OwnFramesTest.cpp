// The library's own frames (bit rate, frame count, sample cache, album colours) and the tag's
// play time from the loader, the length frame, the VBR header or the file's size.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
using namespace frametest;

namespace {

// 128 as an 80-bit extended float: integer bit set, exponent 16383 + 7, little-endian.
const Bytes kExtended128 = B({0, 0, 0, 0, 0, 0, 0, 0x80, 0x06, 0x40});

// One hand-made SEBR body with the number and the text the getters must return for it.
struct SEBRCase {
  const char* name;
  Bytes body;
  long double value;
  std::string text;
};

// Each body is a 10-byte value, then text. A zero value with text opening in '~' takes the number
// after it, so ~192 gives 192; plain text, or a '~' before letters, gives 0. Zero bytes in the
// text are skipped, and the byte 0xE9 comes back as two UTF-8 bytes.
const SEBRCase kSEBRCases[] = {
    {"valueAndText", Cat({kExtended128, S("128")}), 128, "128"},
    {"approximateText", Cat({Bytes(10, 0), S("~192")}), 192, "~192"},
    {"plainTextWithoutValue", Cat({Bytes(10, 0), S("192")}), 0, "192"},
    {"approximateTextNotANumber", Cat({Bytes(10, 0), S("~fast")}), 0, "~fast"},
    {"zerosInTextLeftOut", Cat({kExtended128, B({'1', 0, '2', 0xE9})}), 128, "12\xC3\xA9"},
    // A body shorter than the value: the missing bytes count as zeros.
    {"shortBody", B({0, 0, 0, 0, 0}), 0, ""},
    {"negativeHalf", B({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0xBF}), -0.5L, ""},
    {"infinityIsNoBitRate", B({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}), 0, ""},
};

class SEBRRead : public ::testing::TestWithParam<SEBRCase> {};

TEST_P(SEBRRead, ValueAndText) {
  const SEBRCase& c = GetParam();
  TID3v2Tag tag;
  // AddRaw appends a frame with exactly this body, and this only SEBR frame is read both by index
  // and by ID.
  int i = AddRaw(tag, "SEBR", c.body);
  EXPECT_EQ(tag.GetSEBR(i), c.value);
  EXPECT_EQ(tag.GetSEBR("SEBR"), c.value);
  EXPECT_EQ(tag.GetSEBRString(i), c.text);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SEBRRead, ::testing::ValuesIn(kSEBRCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFrames, BitRateFromANumber) {
  TID3v2Tag tag;
  // Reading by ID from an empty tag gives 0 and appends no frame.
  EXPECT_EQ(tag.GetSEBR("SEBR"), 0);
  EXPECT_EQ(tag.FrameCount, 0);
  // Setting by ID appends the missing frame as frame 0, holding the value bytes followed by their
  // text.
  ASSERT_TRUE(tag.SetSEBR("SEBR", 128.0L));
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({kExtended128, S("128")}));
  EXPECT_EQ(tag.GetSEBR(0), 128);
  for (long double value : {0.5L, 1411.2L, 320.0L, 1e-3L, 96000.125L, 12345678.9L}) {
    ASSERT_TRUE(tag.SetSEBR(0, value));
    EXPECT_EQ(tag.GetSEBR(0), value);
    // A 64-bit mantissa means the x87 format, so the value's first 10 bytes in memory are compared
    // with the frame's first 10.
    if (std::numeric_limits<long double>::digits == 64) {
      // Where long double is the x87 format, its bytes are an independent check of ours.
      uint8_t native[sizeof(long double)] = {};
      std::memcpy(native, &value, sizeof value);
      const Bytes body = Body(*tag.Frames[0]);
      EXPECT_EQ(Bytes(body.begin(), body.begin() + 10), Bytes(native, native + 10));
    }
  }
  ASSERT_TRUE(tag.SetSEBR(0, 1411.2L));
  EXPECT_EQ(tag.GetSEBRString(0), "1411.2");
  // The tag has one frame, so index 1 is out of range and the set fails.
  EXPECT_FALSE(tag.SetSEBR(1, 128.0L));
}

TEST(OwnFrames, BitRateFromATextKeepsAllOfIt) {
  TID3v2Tag tag;
  // Setting from '~192' keeps the whole text and also stores 192 in the value bytes.
  ASSERT_TRUE(tag.SetSEBR("SEBR", std::string("~192")));
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({B({0, 0, 0, 0, 0, 0, 0, 0xC0, 0x06, 0x40}), S("~192")}));
  EXPECT_EQ(tag.GetSEBRString(0), "~192");
  EXPECT_EQ(tag.GetSEBR(0), 192);
  // The value of an approximate text is stored too, so readers that only look at the number
  // see it.
  tag.Frames[0]->Stream.SetSize(10);
  EXPECT_EQ(tag.GetSEBR(0), 192);
  // Text without a leading '~' gives no number, so the value bytes are zeros and read back as 0.
  ASSERT_TRUE(tag.SetSEBR(0, std::string("VBR 160")));
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({Bytes(10, 0), S("VBR 160")}));
  EXPECT_EQ(tag.GetSEBR(0), 0);
}

// A locale that writes numbers with a decimal comma, for as long as the object lives.
class CommaLocale {
 public:
  CommaLocale() {
    // A null name only queries the locale, and the result is copied before the next setlocale call
    // can overwrite it.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = old ? old : "C";
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  // The saved name is restored even after an early return or a skip, so later tests keep their
  // decimal point.
  ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

TEST(OwnFrames, BitRateTextFollowsTheLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no de_DE.UTF-8 locale on this system";
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetSEBR("SEBR", 128.5L));
  EXPECT_EQ(tag.GetSEBRString(0), "128,5");
  // Reading accepts the locale's comma and also a point.
  int i = AddRaw(tag, "SEBR", Cat({Bytes(10, 0), S("~128,5")}));
  EXPECT_EQ(tag.GetSEBR(i), 128.5L);
  i = AddRaw(tag, "SEBR", Cat({Bytes(10, 0), S("~128.5")}));
  EXPECT_EQ(tag.GetSEBR(i), 128.5L);
}

struct SEFCCase {
  const char* name;
  Bytes body;
  int64_t count;
};

// The first byte must be 1, followed by decimal text. Any other first byte, or an empty body,
// gives -1. No digits, a letter, or a number too large for 32 bits gives 0. A minus sign is kept.
const SEFCCase kSEFCCases[] = {
    {"digits", B({1, '1', '2', '3'}), 123},
    {"otherMark", B({0, '1', '2', '3'}), -1},
    {"beyond32Bits", Cat({B({1}), S("99999999999")}), 0},
    {"notANumber", Cat({B({1}), S("12a")}), 0},
    {"negative", Cat({B({1}), S("-42")}), -42},
    {"markOnly", B({1}), 0},
    {"emptyBody", {}, -1},
};

class SEFCRead : public ::testing::TestWithParam<SEFCCase> {};

TEST_P(SEFCRead, Count) {
  TID3v2Tag tag;
  int i = AddRaw(tag, "SEFC", GetParam().body);
  EXPECT_EQ(tag.GetSEFC(i), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SEFCRead, ::testing::ValuesIn(kSEFCCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFrames, FrameCountReadsBackWhatWasWritten) {
  TID3v2Tag tag;
  int i = tag.AddFrame("SEFC");
  // A new frame has an empty body, so it reads as -1.
  EXPECT_EQ(tag.GetSEFC(i), -1);
  for (int64_t count : {int64_t(0), int64_t(11025), int64_t(2147483647), int64_t(-3)}) {
    ASSERT_TRUE(tag.SetSEFC(i, count));
    EXPECT_EQ(tag.GetSEFC(i), count);
  }
  // The body holds the last count written, -3, as a 1 followed by its text.
  EXPECT_EQ(Body(*tag.Frames[i]), Cat({B({1}), S("-3")}));
  // Index 1 does not exist, so setting fails and reading gives -1.
  EXPECT_FALSE(tag.SetSEFC(1, 5));
  EXPECT_EQ(tag.GetSEFC(1), -1);
}

// Each byte is (k*7 + k/13) cut to 8 bits. For example, byte 40 is 280 + 3 = 283, which is cut to
// 27.
TID3v2SampleCache Pattern(size_t n) {
  TID3v2SampleCache bytes(n);
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>((k * 7 + k / 13) & 0xFF);
  return bytes;
}

TEST(OwnFrames, SampleCacheIsStoredCompressedAndReadBack) {
  const TID3v2SampleCache cache = Pattern(1000);
  for (int channels : {1, 2}) {
    TID3v2Tag tag;
    int i = tag.AddFrame("SESC");
    ASSERT_TRUE(tag.SetSampleCache(i, cache, channels));
    EXPECT_TRUE(tag.Frames[i]->Compressed);
    EXPECT_LT(tag.Frames[i]->Stream.ByteCount(), cache.size());
    uint8_t version = 0;
    int got = 0;
    // Reading decompresses the body in place and clears the flag, then reports version 2 and the
    // channel count that was given.
    EXPECT_EQ(tag.GetSampleCache(i, false, version, got), cache);
    EXPECT_EQ(version, 2);
    EXPECT_EQ(got, channels);
    EXPECT_FALSE(tag.Frames[i]->Compressed);
    // The header is a four-byte marker, version 2, a little-endian length of 4, and then the
    // channel count in four little-endian bytes.
    Bytes header = B({0x55, 0x55, 0x55, 0x55, 2, 4, 0, 0, 0, channels, 0, 0, 0});
    const Bytes body = Body(*tag.Frames[i]);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 13), header);
    // A second read finds the body already decompressed.
    EXPECT_EQ(tag.GetSampleCache(i, false, version, got), cache);
  }
}

TEST(OwnFrames, SampleCacheSurvivesASavedFile) {
  const TID3v2SampleCache cache = Pattern(5000);
  for (int version : {3, 4}) {
    TempDir dir;
    const std::string file = dir / "cache.mp3";
    WriteFile(file, MpegAudio(5, 3));
    TID3v2Tag tag;
    tag.MajorVersion = static_cast<uint8_t>(version);
    ASSERT_TRUE(tag.SetSampleCache(tag.AddFrame("SESC"), cache, 1));
    ASSERT_EQ(tag.SaveToFile(file), 0);
    TID3v2Tag back;
    ASSERT_EQ(back.LoadFromFile(file), 0);
    int i = back.FrameExists("SESC");
    ASSERT_GE(i, 0);
    uint8_t v = 0;
    int channels = 0;
    EXPECT_EQ(back.GetSampleCache(i, false, v, channels), cache) << version;
    EXPECT_EQ(channels, 1);
  }
}

struct CacheCase {
  const char* name;
  Bytes body;
  uint8_t version;
  int channels;
  Bytes data;
};

// Without the full marker, the whole body is data and the version is 1. In version 2 the length
// counts the bytes after it, so 6 skips the channels and two more bytes. A length past the body,
// or a cut header, gives no data. Channels that are not read come back as 2.
const CacheCase kCacheCases[] = {
    {"noMarkerIsVersion1", B({1, 2, 3, 4, 5}), 1, 2, B({1, 2, 3, 4, 5})},
    {"shortBody", B({0x55, 0x55}), 1, 2, B({0x55, 0x55})},
    {"longerHeaderSkipped", B({0x55, 0x55, 0x55, 0x55, 2, 6, 0, 0, 0, 4, 0, 0, 0, 0xAA, 0xBB, 9}), 2, 4,
     B({9})},
    {"otherVersionHasNoChannels", B({0x55, 0x55, 0x55, 0x55, 3, 4, 0, 0, 0, 7, 8}), 3, 2, B({7, 8})},
    {"headerLongerThanBody", B({0x55, 0x55, 0x55, 0x55, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 5}), 2,
     1, {}},
    {"truncatedLength", B({0x55, 0x55, 0x55, 0x55, 2, 4}), 2, 2, {}},
    {"truncatedChannels", B({0x55, 0x55, 0x55, 0x55, 2, 4, 0, 0, 0, 1, 0}), 2, 2, {}},
};

class SampleCacheRead : public ::testing::TestWithParam<CacheCase> {};

TEST_P(SampleCacheRead, HeaderAndData) {
  const CacheCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "SESC", c.body);
  uint8_t version = 0;
  int channels = 0;
  EXPECT_EQ(tag.GetSampleCache(i, false, version, channels), c.data);
  EXPECT_EQ(version, c.version);
  EXPECT_EQ(channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SampleCacheRead, ::testing::ValuesIn(kCacheCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFrames, SampleCacheOddFrames) {
  TID3v2Tag tag;
  uint8_t version = 9;
  int channels = 9;
  // Empty body or bad index: the caller's values stay.
  int empty = tag.AddFrame("SESC");
  // An empty body or a bad index gives empty data, even when decompression is forced, and version
  // and channels stay as they were.
  EXPECT_TRUE(tag.GetSampleCache(empty, false, version, channels).empty());
  EXPECT_TRUE(tag.GetSampleCache(7, true, version, channels).empty());
  EXPECT_EQ(version, 9);
  EXPECT_EQ(channels, 9);
  // Marked compressed but not zlib data: nothing comes out, nothing breaks.
  int broken = AddRaw(tag, "SESC", Bytes(64, 0x55));
  tag.Frames[broken]->Compressed = true;
  EXPECT_TRUE(tag.GetSampleCache(broken, false, version, channels).empty());
  // An unsynchronised, compressed body is restored in the right order.
  const TID3v2SampleCache cache(300, 0xFF);
  int i = tag.AddFrame("SESC");
  ASSERT_TRUE(tag.SetSampleCache(i, cache, 2));
  // The read must undo unsynchronisation before decompressing, and it clears that flag.
  ASSERT_TRUE(tag.Frames[i]->ApplyUnsynchronisation());
  EXPECT_EQ(tag.GetSampleCache(i, false, version, channels), cache);
  EXPECT_FALSE(tag.Frames[i]->Unsynchronised);
  // Forced decompression of a body that was stored compressed without the flag.
  int forced = tag.AddFrame("SESC");
  ASSERT_TRUE(tag.SetSampleCache(forced, cache, 1));
  tag.Frames[forced]->Compressed = false;
  // Without the flag or forcing, the stored bytes are not decompressed.
  EXPECT_TRUE(tag.GetSampleCache(forced, false, version, channels) != cache);
  // The frame is rewritten so the forced read starts from a freshly compressed body.
  ASSERT_TRUE(tag.SetSampleCache(forced, cache, 1));
  tag.Frames[forced]->Compressed = false;
  EXPECT_EQ(tag.GetSampleCache(forced, true, version, channels), cache);
  EXPECT_EQ(channels, 1);
}

TEST(OwnFrames, AlbumColours) {
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  uint32_t title = 1, text = 2;
  // Reading by ID when no SECL frame exists fails and appends nothing.
  EXPECT_FALSE(tag.GetAlbumColors("SECL", title, text));
  EXPECT_EQ(tag.FrameCount, 1);
  for (auto [a, b] : {std::pair<uint32_t, uint32_t>{0, 0xFFFFFFFFu}, {0x12345678u, 0x9ABCDEF0u}}) {
    // The first set by ID appends SECL at index 1, and the second set rewrites that frame.
    ASSERT_TRUE(tag.SetAlbumColors("SECL", a, b));
    ASSERT_TRUE(tag.GetAlbumColors("SECL", title, text));
    EXPECT_EQ(title, a);
    EXPECT_EQ(text, b);
  }
  // The title colour comes first, then the text colour, each as four little-endian bytes.
  EXPECT_EQ(Body(*tag.Frames[1]), B({0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A}));
  // Half a pair is no pair: the caller's colours stay.
  int shortOne = AddRaw(tag, "SECL", B({1, 2, 3, 4, 5}));
  EXPECT_FALSE(tag.GetAlbumColors(shortOne, title, text));
  EXPECT_EQ(title, 0x12345678u);
  // An empty body holds no colours either.
  EXPECT_FALSE(tag.GetAlbumColors(tag.AddFrame("SECL"), title, text));
  EXPECT_FALSE(tag.SetAlbumColors(99, 1, 2));
}

}  // namespace
