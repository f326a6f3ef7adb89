// User-defined text frames and list frames: every encoding with one and several values, the
// bodies the setters write, finding by description, and key=value lists.
#include <gtest/gtest.h>

#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
using namespace frametest;

namespace {

// One TXXX body, starting with its encoding byte, and the UTF-8 description and text the getters
// must give; several values come back joined by "\r\n".
struct UserTextCase {
  const char* name;
  Bytes body;
  std::string description, text;
};

// Encoding bytes follow ID3v2: 0 Latin-1, 1 UTF-16 with byte order marks, 2 big-endian UTF-16
// without marks, 3 UTF-8. An unknown byte such as 4 yields an empty description and text, like a
// body that is cut short.
const UserTextCase kUserTextCases[] = {
    {"latin1", B({0, 'a', 0, '1', 0, '2', 0}), "a", "1\r\n2"},
    {"utf16LittleEndian",
     Cat({B({1, 0xFF, 0xFE}), LE("a"), B({0, 0, 0xFF, 0xFE}), LE("1"), B({0, 0}), LE("2"), B({0, 0})}),
     "a", "1\r\n2"},
    {"utf16BigEndian",
     Cat({B({1, 0xFE, 0xFF}), BE("a"), B({0, 0, 0xFE, 0xFF}), BE("1"), B({0, 0}), BE("2"), B({0, 0})}),
     "a", "1\r\n2"},
    // Most writers give every value its own mark, which may change the order.
    {"utf16MarkBeforeEveryValue",
     Cat({B({1, 0xFF, 0xFE}), LE("a"), B({0, 0, 0xFF, 0xFE}), LE("1"), B({0, 0, 0xFE, 0xFF}), BE("2"),
          B({0, 0})}),
     "a", "1\r\n2"},
    {"utf16BigEndianWithoutMarks", Cat({B({2}), BE("a"), B({0, 0}), BE("1"), B({0, 0}), BE("2")}), "a",
     "1\r\n2"},
    {"utf8", Cat({B({3}), S("\xC3\xA9"), B({0}), S("\xE5\xB1\xB1"), B({0}), S("2"), B({0})}),
     "\xC3\xA9", "\xE5\xB1\xB1\r\n2"},
    // One character per byte, whatever the user's code page says of 0x80.
    {"latin1IsIso88591", B({0, 0xE9, 0, 0x80}), "\xC3\xA9", "\xC2\x80"},
    {"valuesMissing", B({0, 'd'}), "d", ""},
    {"unknownEncoding", B({4, 'd', 0, 'v'}), "", ""},
    {"encodingOnly", B({1}), "", ""},
    {"emptyBody", {}, "", ""},
};

class UserTextRead : public ::testing::TestWithParam<UserTextCase> {};

// Reads the same frame by index as one string and by ID as a list. The "stale" values check that
// each getter overwrites its output even when it finds nothing. In "valuesMissing", for example,
// the description becomes "d" while the getter returns false and the list is emptied.
TEST_P(UserTextRead, ValuesJoinedAndAsList) {
  const UserTextCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "TXXX", c.body);
  std::string description = "stale";
  EXPECT_EQ(tag.GetUnicodeUserDefinedTextInformation(i, description), c.text);
  EXPECT_EQ(description, c.description);
  TStringList list{"stale"};
  description = "stale";
  EXPECT_EQ(tag.GetUnicodeUserDefinedTextInformationMultiple("TXXX", description, list),
            !c.text.empty());
  EXPECT_EQ(description, c.description);
  TStringList expected;
  // Splits the two joined cases at "\r\n" to get the list; other non-empty text is one value, and
  // empty text gives an empty list.
  if (c.text == "1\r\n2") expected = {"1", "2"};
  else if (c.text == "\xE5\xB1\xB1\r\n2") expected = {"\xE5\xB1\xB1", "2"};
  else if (!c.text.empty()) expected = {c.text};
  EXPECT_EQ(list, expected);
}

// The case name becomes the test name suffix, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Bodies, UserTextRead, ::testing::ValuesIn(kUserTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// When no TXXX frame exists at all, the description is left untouched, unlike a frame that is
// present but empty. The list is still cleared. Setting by an index that does not exist fails and
// creates no frame.
TEST(UserTextFrames, MissingFrameLeavesTheDescriptionAndAddsNothing) {
  TID3v2Tag tag;
  std::string description = "kept";
  TStringList list{"stale"};
  EXPECT_FALSE(tag.GetUnicodeUserDefinedTextInformationMultiple("TXXX", description, list));
  EXPECT_EQ(description, "kept");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(tag.FrameCount, 0);
  EXPECT_FALSE(tag.SetUnicodeTXXX(0, "d", "t"));
  EXPECT_EQ(tag.FrameCount, 0);
}

// Each setter rewrites frame 0 in place, so FrameCount stays 1 throughout.
TEST(UserTextFrames, SettersWriteTheirBodies) {
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUserDefinedTextInformation("TXXX", "d\xC3\xA9", "v\xE2\x82\xAC"));
  // 8-bit: the low byte of each character, no closing terminator (U+20AC gives AC).
  EXPECT_EQ(Body(*tag.Frames[0]), B({0, 'd', 0xE9, 0, 'v', 0xAC}));
  // In UTF-8 (encoding 3), a zero byte closes both the description and the value.
  ASSERT_TRUE(tag.SetUTF8UserDefinedTextInformation("TXXX", "d", "\xE2\x82\xAC"));
  EXPECT_EQ(Body(*tag.Frames[0]), B({3, 'd', 0, 0xE2, 0x82, 0xAC, 0}));
  // The Unicode setter writes encoding 1, puts an FF FE (little-endian) mark before each string,
  // and ends each string with two zero bytes.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedTextInformation("TXXX", "d", "v"));
  const Bytes unicode = Cat({B({1, 0xFF, 0xFE}), LE("d"), B({0, 0, 0xFF, 0xFE}), LE("v"), B({0, 0})});
  EXPECT_EQ(Body(*tag.Frames[0]), unicode);
  // Writing "x" and then "d" through the index setter ends in the same bytes as the ID setter, so
  // both paths encode alike.
  ASSERT_TRUE(tag.SetUnicodeTXXX(0, "x", "y"));
  ASSERT_TRUE(tag.SetUnicodeTXXX(0, "d", "v"));
  EXPECT_EQ(Body(*tag.Frames[0]), unicode);
  // An empty list still writes a mark for the value, but no terminator after it.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedTextInformationMultiple(0, "d", {}));
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({B({1, 0xFF, 0xFE}), LE("d"), B({0, 0, 0xFF, 0xFE})}));
  EXPECT_EQ(tag.FrameCount, 1);
}

// A four-byte UTF-8 character, which needs a surrogate pair in UTF-16, and an empty value both
// survive. Joining gives "\r\n\r\n" around the empty value.
TEST(UserTextFrames, MultipleValuesRoundTrip) {
  const TStringList values{"x", "\xF0\x9D\x84\x9E y", "", "z"};
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeUserDefinedTextInformationMultiple("TXXX", "Artists", values));
  std::string description;
  TStringList list;
  ASSERT_TRUE(tag.GetUnicodeUserDefinedTextInformationMultiple("TXXX", description, list));
  EXPECT_EQ(description, "Artists");
  EXPECT_EQ(list, values);
  EXPECT_EQ(tag.GetUnicodeUserDefinedTextInformation(0, description), "x\r\n\xF0\x9D\x84\x9E y\r\n\r\nz");
}

// FindTXXXByDescription ignores ASCII case and returns the frame index. FindCustomFrame compares
// exactly and also checks the frame ID.
TEST(UserTextFrames, FindByDescription) {
  TID3v2Tag tag;
  AddRaw(tag, "TXXX", Cat({B({0}), S("replaygain_track_gain"), B({0}), S("-6.5 dB")}));
  ASSERT_TRUE(tag.SetUnicodeUserDefinedTextInformationMultiple(tag.AddFrame("TXXX"), "MusicBrainz", {"a", "b"}));
  // The single byte E4 is Latin-1 and reads as U+00E4.
  AddRaw(tag, "TXXX", Cat({B({0}), S("\xE4rger"), B({0}), S("v")}));  // "ärger"
  std::string text = "stale";
  EXPECT_EQ(tag.FindTXXXByDescription("REPLAYGAIN_TRACK_GAIN", text), 0);
  EXPECT_EQ(text, "-6.5 dB");
  EXPECT_EQ(tag.FindCustomFrame("TXXX", "REPLAYGAIN_TRACK_GAIN"), -1);
  EXPECT_EQ(tag.FindCustomFrame("TXXX", "replaygain_track_gain"), 0);
  EXPECT_EQ(tag.FindCustomFrame("TIT2", "replaygain_track_gain"), -1);
  // Case is not folded beyond ASCII, so "ÄRGER" misses, and a miss empties the text. "äRGER"
  // matches at index 2.
  EXPECT_EQ(tag.FindTXXXByDescription("\xC3\x84RGER", text), -1);  // "ÄRGER"
  EXPECT_EQ(text, "");
  EXPECT_EQ(tag.FindTXXXByDescription("\xC3\xA4RGER", text), 2);
  TStringList list{"stale"};
  // Returns the index and fills the list. A miss returns -1 and empties the list.
  EXPECT_EQ(tag.FindTXXXByDescriptionMultiple("musicbrainz", list), 1);
  EXPECT_EQ(list, (TStringList{"a", "b"}));
  EXPECT_EQ(tag.FindTXXXByDescriptionMultiple("none", list), -1);
  EXPECT_TRUE(list.empty());
}

// The description setters update the first TXXX whose description matches regardless of case,
// storing the new spelling ("MOOD"). A description that matches nothing appends a new frame. The
// TIT2 at index 0 keeps the TXXX frames at 1 and 2.
TEST(UserTextFrames, SetByDescriptionUpdatesTheMatchOrAppends) {
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescription("Mood", "calm"));
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescription("MOOD", "loud"));
  ASSERT_EQ(tag.FrameCount, 2);
  std::string description;
  EXPECT_EQ(tag.GetUnicodeUserDefinedTextInformation(1, description), "loud");
  EXPECT_EQ(description, "MOOD");
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescriptionMultiple("mood", {"a", "b"}));
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescriptionMultiple("Tempo", {"slow"}));
  ASSERT_EQ(tag.FrameCount, 3);
  TStringList list;
  EXPECT_EQ(tag.FindTXXXByDescriptionMultiple("MOOD", list), 1);
  EXPECT_EQ(list, (TStringList{"a", "b"}));
  EXPECT_EQ(tag.FindTXXXByDescriptionMultiple("tempo", list), 2);
  EXPECT_EQ(list, (TStringList{"slow"}));
}

// One TIPL body and the "key=value" lines expected from reading it.
struct ListCase {
  const char* name;
  Bytes body;
  TStringList lines;
};

// Strings are taken in pairs. An unpaired last key gives "lone=". A stray odd byte after UTF-16
// pairs gives an empty pair "=". Encoding 1 without a mark reads as little-endian.
const ListCase kListCases[] = {
    {"latin1", Cat({B({0}), S("producer"), B({0}), S("Ann"), B({0})}), {"producer=Ann"}},
    {"latin1IsIso88591", B({0, 0x80, 0, 0xE9, 0}), {"\xC2\x80=\xC3\xA9"}},
    {"utf16BigEndianMark",
     Cat({B({1, 0xFE, 0xFF}), BE("a"), B({0, 0}), BE("b"), B({0, 0}), BE("c"), B({0, 0}), BE("d")}),
     {"a=b", "c=d"}},
    {"utf16MarkBeforeEveryString",
     Cat({B({1, 0xFF, 0xFE}), LE("producer"), B({0, 0, 0xFF, 0xFE}), LE("Ann"), B({0, 0, 0xFE, 0xFF}),
          BE("mix"), B({0, 0, 0xFF, 0xFE}), LE("Bob"), B({0, 0})}),
     {"producer=Ann", "mix=Bob"}},
    {"utf16NoMarkIsLittleEndian", Cat({B({1}), LE("k"), B({0, 0}), LE("v"), B({0, 0})}), {"k=v"}},
    {"utf16BigEndianWithoutMark", Cat({B({2}), BE("k"), B({0, 0}), BE("v"), B({0, 0})}), {"k=v"}},
    {"utf8", Cat({B({3}), S("\xE5\xB1\xB1"), B({0}), S("v"), B({0})}), {"\xE5\xB1\xB1=v"}},
    {"lastKeyWithoutValue", Cat({B({0}), S("k"), B({0}), S("v"), B({0}), S("lone")}), {"k=v", "lone="}},
    {"oddTrailingByte", Cat({B({1, 0xFF, 0xFE}), LE("k"), B({0, 0}), LE("v"), B({0, 0, 'x'})}), {"k=v", "="}},
    {"encodingOnly", B({0}), {}},
    {"unknownEncoding", B({9, 'k', 0, 'v', 0}), {}},
};

class ListRead : public ::testing::TestWithParam<ListCase> {};

// The index and ID getters must agree. Each replaces the list and returns true only when at least
// one line results.
TEST_P(ListRead, LinesOfKeyAndValue) {
  const ListCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "TIPL", c.body);
  TStringList list{"stale"};
  EXPECT_EQ(tag.GetUnicodeListFrame(i, list), !c.lines.empty());
  EXPECT_EQ(list, c.lines);
  list = {"stale"};
  EXPECT_EQ(tag.GetUnicodeListFrame("TIPL", list), !c.lines.empty());
  EXPECT_EQ(list, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ListRead, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading a missing IPLS clears the list and creates no frame.
TEST(ListFrames, WriteAndReadBack) {
  TID3v2Tag tag;
  TStringList list{"stale"};
  EXPECT_FALSE(tag.GetUnicodeListFrame("IPLS", list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(tag.FrameCount, 0);
  // Only the first string carries a mark. "c", which has no "=", is written as an empty key and an
  // empty value, so it reads back as "=".
  ASSERT_TRUE(tag.SetUnicodeListFrame("IPLS", {"a=b", "c"}));
  ASSERT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(Body(*tag.Frames[0]),
            Cat({B({1, 0xFF, 0xFE}), LE("a"), B({0, 0}), LE("b"), B({0, 0, 0, 0, 0, 0})}));
  ASSERT_TRUE(tag.GetUnicodeListFrame(0, list));
  EXPECT_EQ(list, (TStringList{"a=b", "="}));
  // The split happens at the first "=", so a value may contain "=" and a key may be empty.
  const TStringList credits{"guitar=J\xC3\xB6rg", "mix=a=b", "=\xE5\xB1\xB1"};
  ASSERT_TRUE(tag.SetUnicodeListFrame(0, credits));
  ASSERT_TRUE(tag.GetUnicodeListFrame(0, list));
  EXPECT_EQ(list, credits);
  // Index 3 names no frame, so the setter fails.
  EXPECT_FALSE(tag.SetUnicodeListFrame(3, credits));
}

}  // namespace
