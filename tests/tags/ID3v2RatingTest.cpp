// Unique file identifiers, popularimeters and play counters: reading odd bodies, the bodies the
// setters write, finding by owner and e-mail, and a real file with a popularimeter.
#include <gtest/gtest.h>

#include <filesystem>

#include "ContainerTestSupport.h"
#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
using namespace frametest;

namespace {

TEST(UFIDFrames, ReadOwnerAndIdentifier) {
  TID3v2Tag tag;
  // The owner ends at the first zero byte. The rest is the identifier, whose own zero bytes are
  // dropped, so 'A', 0, 'B' reads as "AB".
  int i = AddRaw(tag, "UFID", B({'o', 'w', 'n', 0, 'A', 0, 'B'}));
  std::string owner = "stale";
  EXPECT_EQ(tag.GetUFID(i, owner), "AB");  // the 00 inside the identifier is left out
  EXPECT_EQ(owner, "own");
  // Bytes are taken as Latin-1 and returned as UTF-8, so each byte above 0x7F in owner or
  // identifier becomes two bytes.
  int latin = AddRaw(tag, "UFID", B({0xE9, 0, 0x80, 0xFF}));
  EXPECT_EQ(tag.GetUFID(latin, owner), "\xC2\x80\xC3\xBF");
  EXPECT_EQ(owner, "\xC3\xA9");
  // A body with no zero byte is all owner, and the identifier is empty.
  int ownerOnly = AddRaw(tag, "UFID", S("http://x"));
  EXPECT_EQ(tag.GetUFID(ownerOnly, owner), "");
  EXPECT_EQ(owner, "http://x");
  int empty = tag.AddFrame("UFID");
  owner = "stale";
  EXPECT_EQ(tag.GetUFID(empty, owner), "");
  // Both outputs are overwritten even when there is nothing to read, so a stale value never
  // survives.
  EXPECT_EQ(owner, "");
  TID3v2Tag none;
  owner = "stale";
  EXPECT_EQ(none.GetUFID("UFID", owner), "");
  EXPECT_EQ(owner, "");
  // Reading by name when there is no frame does not add one.
  EXPECT_EQ(none.FrameCount, 0);
}

TEST(UFIDFrames, WriteAndFindByOwner) {
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUFID("UFID", "http://musicbrainz.org", "1234-abcd"));
  // The body is the owner, one zero byte and the identifier, with no zero byte at the end.
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({S("http://musicbrainz.org"), B({0}), S("1234-abcd")}));
  ASSERT_TRUE(tag.SetUFIDByOwnerIdentifier("urn:other", "x"));
  ASSERT_EQ(tag.FrameCount, 2);
  std::string identifier = "stale";
  // Owners match without regard to ASCII case, and the index of the match is returned.
  EXPECT_EQ(tag.FindUFIDByOwnerIdentifier("HTTP://MusicBrainz.ORG", identifier), 0);
  EXPECT_EQ(identifier, "1234-abcd");
  EXPECT_EQ(tag.FindUFIDByOwnerIdentifier("none", identifier), -1);
  // When nothing matches, the result is −1 and the identifier is cleared.
  EXPECT_EQ(identifier, "");
  // An owner differing in ASCII case rewrites that frame with the caller's spelling.
  ASSERT_TRUE(tag.SetUFIDByOwnerIdentifier("URN:OTHER", "y"));
  ASSERT_EQ(tag.FrameCount, 2);
  std::string owner;
  EXPECT_EQ(tag.GetUFID(1, owner), "y");
  EXPECT_EQ(owner, "URN:OTHER");
  // With two frames, index 2 is out of range and the setter returns false.
  EXPECT_FALSE(tag.SetUFID(2, "o", "i"));
}

struct PopmCase {
  const char* name;
  Bytes body;
  bool ok;
  std::string email;
  int rating;
  uint32_t counter;
};

// Counters are big-endian of any length, so 1, 0, 0 gives 65536. Only the lowest 32 bits are kept,
// so 1, 0, 0, 0, 7 gives 7.
const PopmCase kPopmCases[] = {
    {"full", B({'a', 'b', 0, 0xFF, 0, 0, 1, 0}), true, "ab", 255, 256},
    {"noCounter", B({'a', 0, 0x80}), true, "a", 128, 0},
    {"emptyEmail", B({0, 1}), true, "", 1, 0},
    {"emailOnly", S("me@x"), true, "me@x", 0, 0},
    {"shortCounter", B({'a', 0, 5, 1, 0, 0}), true, "a", 5, 65536},
    // Counters may grow beyond four bytes; leading zeros change nothing, and a count beyond 32
    // bits keeps its lowest bits, as the play counter frame does.
    {"wideCounterWithLeadingZeros", B({'a', 0, 5, 0, 0, 0, 0, 0, 0, 1, 0}), true, "a", 5, 256},
    {"counterBeyond32Bits", B({'a', 0, 5, 1, 0, 0, 0, 7}), true, "a", 5, 7},
    {"latin1Email", B({0xE9, 0x80, 0, 9}), true, "\xC3\xA9\xC2\x80", 9, 0},
    {"emptyBody", {}, false, "", 0, 0},
};

class PopmRead : public ::testing::TestWithParam<PopmCase> {};

TEST_P(PopmRead, EmailRatingCounter) {
  const PopmCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "POPM", c.body);
  std::string email = "stale";
  // Starting from 77 shows that every output is written, including on the failing empty body.
  uint8_t rating = 77;
  uint32_t counter = 77;
  EXPECT_EQ(tag.GetPopularimeter(i, email, rating, counter), c.ok);
  EXPECT_EQ(email, c.email);
  EXPECT_EQ(rating, c.rating);
  EXPECT_EQ(counter, c.counter);
}

INSTANTIATE_TEST_SUITE_P(Bodies, PopmRead, ::testing::ValuesIn(kPopmCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PopmFrames, WriteFindAndUpdate) {
  TID3v2Tag tag;
  uint8_t rating = 42;
  uint32_t counter = 42;
  // Without any popularimeter the caller's values stay.
  EXPECT_EQ(tag.FindPopularimeter("a@b", rating, counter), -1);
  EXPECT_EQ(rating, 42);
  EXPECT_EQ(counter, 42u);
  ASSERT_TRUE(tag.SetPopularimeterByEmail("a@b", 200, 0));
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({S("a@b"), B({0, 200})}));  // a zero counter is not stored
  ASSERT_TRUE(tag.SetPopularimeterByEmail("c@d", 1, 0x01020304));
  // A non-zero counter follows the rating as four big-endian bytes.
  EXPECT_EQ(Body(*tag.Frames[1]), Cat({S("c@d"), B({0, 1, 1, 2, 3, 4})}));
  EXPECT_EQ(tag.FindPopularimeter("c@d", rating, counter), 1);
  EXPECT_EQ(rating, 1);
  EXPECT_EQ(counter, 0x01020304u);
  // E-mails compare exactly; frames examined without a match leave zeros.
  EXPECT_EQ(tag.FindPopularimeter("C@D", rating, counter), -1);
  EXPECT_EQ(rating, 0);
  EXPECT_EQ(counter, 0u);
  // Setting an e-mail that already has a frame rewrites that frame, and the frame count stays 2.
  ASSERT_TRUE(tag.SetPopularimeterByEmail("a@b", 255, 9));
  ASSERT_EQ(tag.FrameCount, 2);
  EXPECT_EQ(tag.FindPopularimeter("a@b", rating, counter), 0);
  EXPECT_EQ(rating, 255);
  EXPECT_EQ(counter, 9u);
  EXPECT_FALSE(tag.SetPopularimeter(2, "x", 1, 1));
}

struct CountCase {
  const char* name;
  Bytes body;
  uint32_t count;
};

// The play counter uses the same rule: 1, 2 gives 258, and for longer bodies only the lowest 32
// bits are kept.
const CountCase kCountCases[] = {
    {"fourBytes", B({0, 0, 1, 0}), 256},
    {"lowest32Bits", B({1, 0, 0, 0, 0}), 0},
    {"wide", B({0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}), 0xFFFFFFFEu},
    {"short", B({1, 2}), 258},
    {"emptyBody", {}, 0},
};

class PlayCountRead : public ::testing::TestWithParam<CountCase> {};

TEST_P(PlayCountRead, Counter) {
  TID3v2Tag tag;
  int i = AddRaw(tag, "PCNT", GetParam().body);
  EXPECT_EQ(tag.GetPlayCount(i), GetParam().count);
  // Reading by name must agree with reading by index.
  EXPECT_EQ(tag.GetPlayCount("PCNT"), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Bodies, PlayCountRead, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlayCountFrames, WriteAndMissingFrame) {
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  // Asking for a missing counter gives 0 and adds no frame.
  EXPECT_EQ(tag.GetPlayCount("PCNT"), 0u);
  EXPECT_EQ(tag.FrameCount, 1);
  ASSERT_TRUE(tag.SetPlayCount("PCNT", 0));
  // Unlike the popularimeter, a count of 0 is still stored, as four zero bytes.
  EXPECT_EQ(Body(*tag.Frames[1]), B({0, 0, 0, 0}));
  ASSERT_TRUE(tag.SetPlayCount(1, 0xDEADBEEF));
  EXPECT_EQ(Body(*tag.Frames[1]), B({0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(tag.GetPlayCount(1), 0xDEADBEEFu);
  EXPECT_FALSE(tag.SetPlayCount(2, 1));
  // An index past the last frame reads as 0.
  EXPECT_EQ(tag.GetPlayCount(2), 0u);
}

TEST(RatingCorpus, PopularimeterOfAMediaPlayer) {
  const std::string dir = ctest::CorpusDir();
  // The test is skipped rather than failed when the corpus folder or the file is absent.
  if (dir.empty()) GTEST_SKIP() << "tag corpus not found at " << CADENZO_CORPUS_DIR;
  const std::string path = dir + "/bad-POPM-frame.mp3";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing";
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  EXPECT_EQ(tag.MajorVersion, 4);
  uint8_t rating = 0;
  uint32_t counter = 0;
  // The e-mail field of this frame holds a player's name, and the lookup needs that exact string.
  const int i = tag.FindPopularimeter("Windows Media Player 9 Series", rating, counter);
  ASSERT_GE(i, 0);
  EXPECT_EQ(rating, 255);
  // The counter is above 2^31, so it must be read as unsigned.
  EXPECT_EQ(counter, 2709193061u);
  std::string email;
  EXPECT_TRUE(tag.GetPopularimeter(i, email, rating, counter));
  EXPECT_EQ(email, "Windows Media Player 9 Series");
}

}  // namespace
