// Text information frames and the accessor conventions.
#include <gtest/gtest.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// Appends a frame holding exactly `body`.
int WithBody(TID3v2Tag& tag, const Bytes& body, const char* id = "TIT2") {
  // AddFrame returns the new frame's index, and the body is then loaded straight into its stream
  // with no setter involved, so malformed or unusual bodies reach the readers byte for byte.
  int i = tag.AddFrame(id);
  tag.Frames[i]->Stream.LoadFromBuffer(body.data(), body.size());
  return i;
}

// Each body starts with its encoding byte, and values are joined with CR LF: 00 'A' 00 'B' 00
// reads as "A\r\nB". The native column differs only for encoding 3. With the second argument true,
// the UTF-8 bytes are taken as 8-bit characters, so C3 A9 comes back as C3 83 C2 A9.
TEST(ID3v2TextFrames, ReadingBodies) {
  struct Case {
    const char* what;
    Bytes body;
    std::string text;
    // Expected result of GetUnicodeText(i, true).
    std::string native;  // with ReturnNativeText
  } cases[] = {
      {"latin", B({0, 'S', 'o', 'n', 'g', 0}), "Song", "Song"},
      {"latin two values", B({0, 'A', 0, 'B', 0}), "A\r\nB", "A\r\nB"},
      {"latin cp1252", B({0, 0x80, 0xE9}), "\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC\xC3\xA9"},
      {"utf16 LE", B({1, 0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0, 0, 0}), "A\r\nB", "A\r\nB"},
      {"utf16 BE mark", B({1, 0xFE, 0xFF, 0, 'A', 0, 0, 0, 'B', 0, 0}), "A\r\nB", "A\r\nB"},
      {"utf16 no mark", B({1, 0x12, 0x34, 'A', 0, 'B', 0}), "\xE3\x90\x92" "AB", "\xE3\x90\x92" "AB"},
      // A mark before every value, as most writers do it, is no part of the text.
      {"utf16 mark per value", B({1, 0xFF, 0xFE, 'A', 0, 0, 0, 0xFF, 0xFE, 0x71, 0x5C, 0, 0}),
       "A\r\n\xE5\xB1\xB1", "A\r\n\xE5\xB1\xB1"},
      {"utf16 big-endian value", B({1, 0xFF, 0xFE, 'A', 0, 0, 0, 0xFE, 0xFF, 0x5C, 0x71}),
       "A\r\n\xE5\xB1\xB1", "A\r\n\xE5\xB1\xB1"},
      {"utf16 mark inside a value", B({1, 0xFF, 0xFE, 'A', 0, 0xFF, 0xFE}), "A\xEF\xBB\xBF", "A\xEF\xBB\xBF"},
      {"utf16 odd tail", B({1, 0xFF, 0xFE, 'A', 0, 'B'}), "A", "A"},
      {"utf16 surrogates", B({1, 0xFF, 0xFE, 0x34, 0xD8, 0x1E, 0xDD, 0, 0}), "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
      // A high half before another unit, a low half alone, a high half at the end of a value.
      {"utf16 unpaired surrogates",
       B({1, 0xFF, 0xFE, 0x34, 0xD8, 'a', 0, 0x1E, 0xDD, 0, 0, 0x34, 0xD8, 0, 0, 'b', 0}),
       "\xEF\xBF\xBD" "a\xEF\xBF\xBD\r\n\xEF\xBF\xBD\r\nb", "\xEF\xBF\xBD" "a\xEF\xBF\xBD\r\n\xEF\xBF\xBD\r\nb"},
      {"latin cp1252 values", B({0, 0x80, 0, 'x', 0xE9, 0}), "\xE2\x82\xAC\r\nx\xC3\xA9", "\xE2\x82\xAC\r\nx\xC3\xA9"},
      {"utf8 values, one malformed", B({3, 'a', 0, 0xC3, 0}), "a\r\n\xEF\xBF\xBD", "a\r\n\xC3\x83"},
      {"utf16BE", B({2, 0x6C, 0x34, 0, 0, 0x5C, 0x71}), "\xE6\xB0\xB4\r\n\xE5\xB1\xB1", "\xE6\xB0\xB4\r\n\xE5\xB1\xB1"},
      {"bad encoding", B({5, 'A', 'B'}), "\x05" "AB", "\x05" "AB"},
      {"utf8", B({3, 0xC3, 0xA9}), "\xC3\xA9", "\xC3\x83\xC2\xA9"},
      {"utf8 malformed", B({3, 'a', 0xC3, 'b'}), "a\xEF\xBF\xBD" "b", "a\xC3\x83" "b"},
      {"encoding only", B({1}), "", ""},
      {"empty", Bytes(), "", ""},
      {"two terminators", B({0, 'A', 0, 0}), "A\r\n", "A\r\n"},
  };
  // Every case gets a fresh tag, so the lookup by "TIT2" can only find the frame just added. Both
  // the index form and the identifier form must agree.
  for (const auto& c : cases) {
    TID3v2Tag tag;
    int i = WithBody(tag, c.body);
    EXPECT_EQ(tag.GetUnicodeText(i), c.text) << c.what;
    EXPECT_EQ(tag.GetUnicodeText(i, true), c.native) << c.what;
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), c.text) << c.what;
  }
}

TEST(ID3v2TextFrames, MultipleValues) {
  TID3v2Tag tag;
  int i = WithBody(tag, B({0, 'A', 0, 'B', 0}));
  // The list starts non-empty to show that the getter replaces its contents rather than appending
  // to them.
  TStringList list{"stale"};
  EXPECT_TRUE(tag.GetUnicodeTextMultiple(i, list));
  EXPECT_EQ(list, (TStringList{"A", "B"}));
  // A missing frame returns false and leaves the list empty. An index past the single frame also
  // returns false.
  EXPECT_FALSE(tag.GetUnicodeTextMultiple("TPE1", list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(tag.GetUnicodeTextMultiple(7, list));

  // The middle value is empty and the last holds a character outside the 16-bit range, so the
  // writer must emit a surrogate pair.
  TStringList values{"\xE5\xB1\xB1\xE7\x94\xB0", "", "\xF0\x9F\x8E\xB5 x"};
  EXPECT_TRUE(tag.SetUnicodeTextMultiple("TPE1", values));
  // One FF FE mark opens the body, and every value, the empty one included, ends in 00 00. The
  // last value's first character becomes the pair 3C D8 B5 DF.
  Bytes expected = Cat({B({1, 0xFF, 0xFE, 0x71, 0x5C, 0x30, 0x75, 0, 0, 0, 0}),
                        B({0x3C, 0xD8, 0xB5, 0xDF, ' ', 0, 'x', 0, 0, 0})});
  EXPECT_EQ(Body(*tag.Frames[tag.FrameExists("TPE1")]), expected);
  EXPECT_TRUE(tag.GetUnicodeTextMultiple("TPE1", list));
  EXPECT_EQ(list, values);

  // An empty list still creates the frame, holding only the encoding byte and the mark.
  EXPECT_TRUE(tag.SetUnicodeTextMultiple("TCOM", TStringList{}));
  EXPECT_EQ(Body(*tag.Frames[tag.FrameExists("TCOM")]), B({1, 0xFF, 0xFE}));
  EXPECT_EQ(tag.GetUnicodeText("TCOM"), "");
  // False here means the frame holds no values, not only that it is missing.
  EXPECT_FALSE(tag.GetUnicodeTextMultiple("TCOM", list));
}

TEST(ID3v2TextFrames, Setters) {
  TID3v2Tag tag;
  // The identifier form creates the frame when none exists. Even an empty string gets encoding 1,
  // the mark and a 00 00 terminator.
  EXPECT_TRUE(tag.SetUnicodeText("TIT2", ""));
  ASSERT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(Body(*tag.Frames[0]), B({1, 0xFF, 0xFE, 0, 0}));

  struct Case {
    // All four setters share this signature, so one loop can drive them through member pointers.
    bool (TID3v2Tag::*set)(const std::string&, const std::string&);
    std::string text;
    Bytes body;
  } cases[] = {
      {&TID3v2Tag::SetUnicodeText, "A\xE2\x82\xAC", B({1, 0xFF, 0xFE, 'A', 0, 0xAC, 0x20, 0, 0})},
      {&TID3v2Tag::SetText, "Caf\xC3\xA9 \xE2\x82\xAC", B({0, 'C', 'a', 'f', 0xE9, ' ', 0x80, 0})},
      {&TID3v2Tag::SetRawText, "x\xE6\xB0\xB4", B({0, 'x', '?', 0})},
      {&TID3v2Tag::SetUTF8Text, "\xE6\xB0\xB4", B({3, 0xE6, 0xB0, 0xB4, 0})},
  };
  for (const auto& c : cases) {
    // Every call targets the same TALB frame, and each setter overwrites the body left by the one
    // before.
    EXPECT_TRUE((tag.*c.set)("TALB", c.text));
    EXPECT_EQ(Body(*tag.Frames[tag.FrameExists("TALB")]), c.body) << c.text;
  }
  EXPECT_EQ(tag.FrameTypeCount("TALB"), 1);  // setters reuse the first frame

  // SetTLEN writes the decimal digits under encoding 0 with no terminator. For -5 the body is 00
  // 2D 35, the minus sign and the digit.
  EXPECT_TRUE(tag.SetTLEN("TLEN", 215000));
  EXPECT_EQ(Body(*tag.Frames[tag.FrameExists("TLEN")]), Cat({B({0}), S("215000")}));
  EXPECT_TRUE(tag.SetTLEN("TLEN", -5));
  EXPECT_EQ(Body(*tag.Frames[tag.FrameExists("TLEN")]), B({0, 0x2D, 0x35}));
  EXPECT_EQ(tag.GetUnicodeText("TLEN"), "-5");
}

TEST(ID3v2TextFrames, IndexAndIdentifierForms) {
  TID3v2Tag tag;
  // The index forms refuse any index that names no frame, and they add nothing on the way.
  EXPECT_FALSE(tag.SetUnicodeText(0, "x"));
  EXPECT_FALSE(tag.SetText(-1, "x"));
  EXPECT_FALSE(tag.SetTLEN(3, 1));
  EXPECT_EQ(tag.FrameCount, 0);
  EXPECT_EQ(tag.GetUnicodeText(0), "");
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "");
  EXPECT_EQ(tag.FrameCount, 0);  // getters add nothing

  // "TX" becomes 54 58 14 14, which no ordinary frame carries.
  WithBody(tag, B({0, 'v', 0}), "TX");
  EXPECT_EQ(tag.GetUnicodeText("TX"), "v");
  // A second frame is added under the raw form of the same short identifier. The lookup by "TX"
  // still returns the first frame's "v", so the later frame does not shadow it.
  int plain = tag.AddFrame(StringToFrameIDRaw("TX"));
  tag.Frames[plain]->Stream.LoadFromBuffer("\0w", 2);
  EXPECT_EQ(tag.GetUnicodeText("TX"), "v");

  // Round trips through the setters in every encoding.
  const std::string text = "Ab \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9D\x84\x9E";
  // The UTF-16 and UTF-8 setters both keep the character that needs a surrogate pair. SetText is
  // given only text the code page can hold.
  EXPECT_TRUE(tag.SetUnicodeText("TIT2", text));
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), text);
  EXPECT_TRUE(tag.SetUTF8Text("TIT2", text));
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), text);
  EXPECT_TRUE(tag.SetText("TIT2", "Ab \xC3\xA9"));
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Ab \xC3\xA9");
}

TEST(ID3v2TextFrames, SettersReplaceTheBodyAndItsTransformFlags) {
  TID3v2Tag tag;
  tag.MajorVersion = 4;
  int i = tag.AddFrame("TIT2");
  TID3v2Frame& f = *tag.Frames[i];
  // The body ends in FF E0, which gives unsynchronisation something to change once compression has
  // run.
  Bytes old = B({0, 'o', 'l', 'd', ' ', 'b', 'o', 'd', 'y', 0xFF, 0xE0});
  f.Stream.LoadFromBuffer(old.data(), old.size());
  ASSERT_TRUE(f.Compress());
  ASSERT_TRUE(f.ApplyUnsynchronisation());
  f.Encrypted = true;
  f.EncryptionMethod = 0x80;
  f.GroupingIdentity = true;
  f.GroupIdentifier = 3;

  // A setter must throw away the compressed, unsynchronised and encrypted form along with its
  // flags. Otherwise the new plain bytes would be flagged as transformed.
  ASSERT_TRUE(tag.SetText(i, "new"));
  EXPECT_EQ(Body(f), B({0, 'n', 'e', 'w', 0}));
  EXPECT_FALSE(f.Compressed);
  EXPECT_FALSE(f.Encrypted);
  EXPECT_FALSE(f.Unsynchronised);
  EXPECT_FALSE(f.DataLengthIndicator);
  EXPECT_TRUE(f.GroupingIdentity);  // grouping says nothing about the bytes

  // What is written is what every reader takes as the plain text.
  TMemoryStream s;
  ASSERT_EQ(tag.SaveTagToStream(s, 0), 0);
  // The 0x40 format flag marks grouping, so the group identifier 3 is written before the body 00
  // 'n' 'e' 'w' 00. No data length field follows, because the indicator was cleared.
  EXPECT_EQ(s.Bytes(), Tag(4, 0, Frame24("TIT2", B({3, 0, 'n', 'e', 'w', 0}), 0x00, 0x40)));
  TID3v2Tag back;
  s.SetPosition(0);
  // LoadFromStream returns 0 on success, like SaveTagToStream.
  ASSERT_EQ(back.LoadFromStream(s), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "new");
}

}  // namespace
