// The tag and frame model: defaults, the frame list, flag codecs, identifiers, result texts.
#include <gtest/gtest.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// Clear empties the frame list and resets the version, padding, unsynchronisation flag and file
// name. ParseAudioAttributes and FooterPresent keep the values set before it, and both extended
// headers still exist afterwards.
TEST(ID3v2Model, ClearRestoresDefaultsButKeepsParseAudioAttributesAndFooterFlag) {
  TID3v2Tag tag;
  EXPECT_EQ(tag.MajorVersion, 3);
  EXPECT_EQ(tag.PaddingToWrite, 4096u);
  EXPECT_TRUE(tag.ParseAudioAttributes);
  tag.AddFrame("TIT2");
  tag.MajorVersion = 4;
  tag.PaddingToWrite = 10;
  tag.Unsynchronised = true;
  tag.FooterPresent = true;
  tag.ParseAudioAttributes = false;
  tag.FileName = "x.mp3";
  tag.Clear();
  EXPECT_EQ(tag.FrameCount, 0);
  EXPECT_TRUE(tag.Frames.empty());
  EXPECT_EQ(tag.MajorVersion, 3);
  EXPECT_EQ(tag.PaddingToWrite, 4096u);
  EXPECT_FALSE(tag.Unsynchronised);
  EXPECT_TRUE(tag.FileName.empty());
  EXPECT_FALSE(tag.ParseAudioAttributes);
  EXPECT_TRUE(tag.FooterPresent);
  ASSERT_TRUE(tag.ExtendedHeader3 && tag.ExtendedHeader4);
}

TEST(ID3v2Model, NewTagsTakeParseAudioAttributesDefault) {
  // The global is read when a tag is constructed. It is set back to true before the second tag, so
  // later tests see it as true.
  ParseAudioAttributesDefault = false;
  TID3v2Tag off;
  ParseAudioAttributesDefault = true;
  TID3v2Tag on;
  EXPECT_FALSE(off.ParseAudioAttributes);
  EXPECT_TRUE(on.ParseAudioAttributes);
}

// Text shorter than four characters is filled with 0x14 by StringToFrameID and with 0 by the raw
// form. Longer text is cut to four characters. An empty string gives all fill bytes.
TEST(ID3v2Model, StringToFrameIDFillsWith0x14AndRawFormWithZero) {
  struct Case {
    std::string text;
    TFrameID id, raw;
  } cases[] = {
      {"TIT2", {0x54, 0x49, 0x54, 0x32}, {0x54, 0x49, 0x54, 0x32}},
      {"TT2", {0x54, 0x54, 0x32, 0x14}, {0x54, 0x54, 0x32, 0}},
      {"XY", {0x58, 0x59, 0x14, 0x14}, {0x58, 0x59, 0, 0}},
      {"", {0x14, 0x14, 0x14, 0x14}, {0, 0, 0, 0}},
      {"TIT2XYZ", {0x54, 0x49, 0x54, 0x32}, {0x54, 0x49, 0x54, 0x32}},
      // A character's low byte, not its UTF-8 bytes: U+0154 gives 0x54.
      {"\xC5\x94IT2", {0x54, 0x49, 0x54, 0x32}, {0x54, 0x49, 0x54, 0x32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToFrameID(c.text), c.id) << c.text;
    EXPECT_EQ(StringToFrameIDRaw(c.text), c.raw) << c.text;
  }
}

// Each of the four bytes must be 'A' to 'Z' or '0' to '9', so lower case, a space, a zero fill
// byte and a 0x14 fill byte all fail. ValidFrameID22 accepts the raw three-letter form.
TEST(ID3v2Model, ValidFrameIDAcceptsOnlyUpperCaseLettersAndDigits) {
  EXPECT_TRUE(ValidFrameID(StringToFrameID("TIT2")));
  EXPECT_TRUE(ValidFrameID(StringToFrameID("0AZ9")));
  EXPECT_FALSE(ValidFrameID(StringToFrameID("tit2")));
  EXPECT_FALSE(ValidFrameID(StringToFrameID("TIT ")));
  EXPECT_FALSE(ValidFrameID(StringToFrameIDRaw("TIT")));
  EXPECT_FALSE(ValidFrameID(StringToFrameID("TT2")));  // the fill byte
  EXPECT_TRUE(ValidFrameID22(StringToFrameIDRaw("TT2")));
  EXPECT_FALSE(ValidFrameID22(StringToFrameIDRaw("Tt2")));
}

// Only the first four characters are compared. Longer text still matches, shorter text does not,
// and the comparison is case sensitive and uses whole code points.
TEST(ID3v2Model, FrameIDMatchesTextComparesFourCharactersAsCodes) {
  TFrameID apic = StringToFrameID("APIC");
  EXPECT_TRUE(FrameIDMatchesText(apic, "APIC"));
  EXPECT_TRUE(FrameIDMatchesText(apic, "APICS"));
  EXPECT_FALSE(FrameIDMatchesText(apic, "API"));
  EXPECT_FALSE(FrameIDMatchesText(apic, "APIc"));
  // U+0143 has the low byte 0x43 ('C') but is not 'C'.
  EXPECT_FALSE(FrameIDMatchesText(apic, "API\xC5\x83"));
}

// A position past the end is clamped to the end. The return value is the index actually used, and
// the frames from that index on move one place right.
TEST(ID3v2Model, InsertFrameClampsPositionAndShiftsTheRest) {
  TID3v2Tag tag;
  tag.AddFrame("TIT2");
  tag.AddFrame("TPE1");
  tag.AddFrame("TALB");
  EXPECT_EQ(tag.InsertFrame("TCON", 100), 3);
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "TPE1", "TALB", "TCON"}));
  EXPECT_EQ(tag.InsertFrame("TYER", 0), 0);
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TYER", "TIT2", "TPE1", "TALB", "TCON"}));
  EXPECT_EQ(tag.InsertFrame(StringToFrameID("TRCK"), 2), 2);
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TYER", "TIT2", "TRCK", "TPE1", "TALB", "TCON"}));
  EXPECT_EQ(tag.FrameCount, 6);
}

// The second APIC gets the body "x" so that it can be told apart from the other APIC frames after
// deletions. Out-of-range indexes return false and leave the count at 5, and CoverArtCount counts
// empty APIC frames too.
TEST(ID3v2Model, DeleteFrameByIndexAndByIdentifier) {
  TID3v2Tag tag;
  for (const char* id : {"APIC", "TIT2", "APIC", "TPE1", "APIC"}) tag.AddFrame(id);
  tag.Frames[2]->Stream.LoadFromBuffer("x", 1);
  EXPECT_FALSE(tag.DeleteFrame(-1));
  EXPECT_FALSE(tag.DeleteFrame(tag.FrameCount));
  EXPECT_EQ(tag.FrameCount, 5);
  EXPECT_EQ(tag.CoverArtCount(), 3);
  EXPECT_EQ(tag.FrameTypeCount("APIC"), 3);

  // Deleting by identifier removes only the first APIC, so the marked frame moves to index 1.
  EXPECT_TRUE(tag.DeleteFrame(std::string("APIC")));  // only the first
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "APIC", "TPE1", "APIC"}));
  EXPECT_EQ(Body(*tag.Frames[1]), S("x"));

  EXPECT_TRUE(tag.DeleteFrame(2));  // the middle one keeps the order of the others
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "APIC", "APIC"}));

  tag.DeleteAllCoverArts();
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2"}));
  EXPECT_FALSE(tag.DeleteFrame(std::string("APIC")));
  tag.DeleteAllFrames();
  EXPECT_EQ(tag.FrameCount, 0);
}

// Three-letter text finds a frame whose fourth byte is 0. AddFrame with the text "TT2" stores the
// 0x14 fill instead, so that frame is invalid. It can be found by the identical TFrameID but not
// by the text.
TEST(ID3v2Model, ThreeCharacterTextFindsUnconvertedFramesButAddsInvalidOnes) {
  TID3v2Tag tag;
  tag.AddFrame(StringToFrameIDRaw("XYZ"));  // as a 2.2 frame without a 2.3 name stays
  EXPECT_EQ(tag.FrameExists("XYZ"), 0);
  EXPECT_EQ(tag.FrameTypeCount("XYZ"), 1);
  int i = tag.AddFrame("TT2");
  EXPECT_FALSE(ValidFrameID(tag.Frames[i]->ID));
  EXPECT_EQ(tag.FrameExists(StringToFrameID("TT2")), i);
  EXPECT_EQ(tag.FrameExists("TT2"), -1);
}

TEST(ID3v2Model, FlagCodecsFollowTheirByteOrders) {
  TID3v2Frame f;
  // 2.4: the big-endian word of %0abc0000 %0h00kmnp.
  f.Flags = 0x4000;
  f.DecodeFlags4();
  EXPECT_TRUE(f.TagAlterPreservation);
  EXPECT_FALSE(f.FileAlterPreservation);
  f.EncodeFlags4();
  EXPECT_EQ(f.Flags, 0x4000);

  struct Bit4 {
    uint16_t word;
    bool TID3v2Frame::*field;
  } bits4[] = {{0x4000, &TID3v2Frame::TagAlterPreservation}, {0x2000, &TID3v2Frame::FileAlterPreservation},
               {0x1000, &TID3v2Frame::ReadOnly},             {0x0040, &TID3v2Frame::GroupingIdentity},
               {0x0008, &TID3v2Frame::Compressed},           {0x0004, &TID3v2Frame::Encrypted},
               {0x0002, &TID3v2Frame::Unsynchronised},       {0x0001, &TID3v2Frame::DataLengthIndicator}};
  for (const auto& b : bits4) {
    TID3v2Frame g;
    g.Flags = b.word;
    g.DecodeFlags4();
    EXPECT_TRUE(g.*b.field) << std::hex << b.word;
    int set = g.TagAlterPreservation + g.FileAlterPreservation + g.ReadOnly + g.GroupingIdentity +
              g.Compressed + g.Encrypted + g.Unsynchronised + g.DataLengthIndicator;
    EXPECT_EQ(set, 1) << std::hex << b.word;
    g.EncodeFlags4();
    EXPECT_EQ(g.Flags, b.word);
  }

  // 2.3: decoded from the big-endian word, encoded with the first file byte low.
  struct Bit3 {
    uint16_t decoded, encoded;
    bool TID3v2Frame::*field;
  } bits3[] = {{0x8000, 0x0080, &TID3v2Frame::TagAlterPreservation},
               {0x4000, 0x0040, &TID3v2Frame::FileAlterPreservation},
               {0x2000, 0x0020, &TID3v2Frame::ReadOnly},
               {0x0080, 0x8000, &TID3v2Frame::Compressed},
               {0x0040, 0x4000, &TID3v2Frame::Encrypted},
               {0x0020, 0x2000, &TID3v2Frame::GroupingIdentity}};
  for (const auto& b : bits3) {
    TID3v2Frame g;
    g.Flags = b.decoded;
    g.DecodeFlags3();
    EXPECT_TRUE(g.*b.field) << std::hex << b.decoded;
    g.EncodeFlags3();
    EXPECT_EQ(g.Flags, b.encoded);
  }
}

// Decoding a zero flag word does not lower an Unsynchronised value that is already set.
TEST(ID3v2Model, DecodeFlags4OnlyRaisesUnsynchronised) {
  TID3v2Frame f;
  f.Unsynchronised = true;
  f.Flags = 0;
  f.DecodeFlags4();
  EXPECT_TRUE(f.Unsynchronised);
}

// Codes 0 to 11 each have their own text, and 65535 has its own text, spelling included. Every
// other code, including 12, negative codes and 65534, gets "Unknown error code."
TEST(ID3v2Model, ResultCodeTexts) {
  const std::pair<int, const char*> table[] = {
      {0, "Success."},
      {1, "No ID3v2 tag found."},
      {2, "ID3v2 tag is empty."},
      {3, "ID3v2 tag contains only empty frames."},
      {4, "Error opening file."},
      {5, "Error reading file."},
      {6, "Error writing file."},
      {7, "Error: corrupt file."},
      {8, "Error: not supported ID3v2 version."},
      {9, "Error not supported file format."},
      {10, "Error: ID3v2 tag doesn't fit into the file."},
      {11, "Error: file is locked. Need exclusive access to write ID3v2 tag to this file."},
      {65535, "Unknown error occured."},
      {12, "Unknown error code."},
      {-1, "Unknown error code."},
      {65534, "Unknown error code."},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(ID3v2ErrorCodeToText(code), text) << code;
}

// The data length goes with the flag that announces it (a copy that kept the flag without the
// number would be saved announcing a wrong size); the coded size is worked out at the next save.
TEST(ID3v2Model, FrameAssignCopiesBodyFlagsAndTheDataLengthButNotTheCodedSize) {
  TID3v2Frame src;
  src.ID = StringToFrameID("TIT2");
  src.Stream.LoadFromBuffer("abc", 3);
  // Moving the source stream to its end checks that Assign copies the whole body regardless of the
  // stream position.
  src.Stream.Seek(0, soEnd);
  src.Size = 3;
  src.Compressed = src.GroupingIdentity = true;
  src.GroupIdentifier = 7;
  src.DataLengthIndicatorValue = 99;
  src.CodedSize = 5;
  TID3v2Frame dst;
  dst.DataLengthIndicatorValue = 11;
  EXPECT_TRUE(dst.Assign(&src));
  EXPECT_EQ(dst.ID, src.ID);
  EXPECT_EQ(Body(dst), S("abc"));
  EXPECT_TRUE(dst.Compressed && dst.GroupingIdentity);
  EXPECT_EQ(dst.GroupIdentifier, 7);
  EXPECT_EQ(dst.DataLengthIndicatorValue, 99u);
  // CodedSize is reset rather than copied. Assign(nullptr) returns false and empties the
  // destination body.
  EXPECT_EQ(dst.CodedSize, 0u);
  EXPECT_FALSE(dst.Assign(nullptr));
  EXPECT_EQ(dst.Stream.ByteCount(), 0u);
}

// Assign replaces the destination's frames, so OLD1 is gone. It copies the version, padding, file
// name, Loaded flag and BitRate. MPEGInfo is not copied, and ParseAudioAttributes keeps the
// destination's own value.
TEST(ID3v2Model, TagAssignCopiesFramesAndFileFields) {
  TID3v2Tag src;
  src.MajorVersion = 4;
  src.PaddingToWrite = 123;
  src.FileName = "a.mp3";
  src.Loaded = true;
  src.SetUnicodeText("TIT2", "Title");
  src.SetText("TALB", "Album");
  src.MPEGInfo.BitRate = 128;
  src.ParseAudioAttributes = false;
  src.BitRate = 320;
  // A TLEN value of 215000 becomes a play time of 215.0 in the copy.
  src.SetTLEN("TLEN", 215000);  // the play time comes through the source's PlayTime
  TID3v2Tag dst;
  dst.AddFrame("OLD1");
  dst.Assign(src);
  EXPECT_EQ(FrameIDs(dst), (std::vector<std::string>{"TIT2", "TALB", "TLEN"}));
  EXPECT_DOUBLE_EQ(dst.FPlayTime, 215.0);
  EXPECT_EQ(dst.GetUnicodeText("TIT2"), "Title");
  EXPECT_EQ(dst.MajorVersion, 4);
  EXPECT_EQ(dst.PaddingToWrite, 123u);
  EXPECT_EQ(dst.FileName, "a.mp3");
  EXPECT_TRUE(dst.Loaded);
  EXPECT_EQ(dst.BitRate, 320);
  EXPECT_EQ(dst.MPEGInfo.BitRate, 0u);  // not copied
  EXPECT_TRUE(dst.ParseAudioAttributes);
  // The copy is deep.
  src.SetUnicodeText("TIT2", "Changed");
  EXPECT_EQ(dst.GetUnicodeText("TIT2"), "Title");
}

// Flags 0x70 raise all three 2.4 extended flags and give 9 bytes of flag data; 0x20 alone gives 6
// bytes. For 2.3, the stored word 0x0080 is byte-swapped to 0x8000 by decoding, which sets
// CRCPresent.
TEST(ID3v2Model, ExtendedHeaderFlagDecoding) {
  TID3v2ExtendedHeader4 x4;
  x4.Flags = 0x70;
  x4.DecodeExtendedHeaderFlags();
  x4.CalculateExtendedFlagsDataSize();
  EXPECT_TRUE(x4.TagIsAnUpdate && x4.CRCPresent && x4.TagRestrictions);
  EXPECT_EQ(x4.ExtendedFlagsDataSize, 9u);
  x4.Flags = 0x20;
  x4.DecodeExtendedHeaderFlags();
  x4.CalculateExtendedFlagsDataSize();
  EXPECT_EQ(x4.ExtendedFlagsDataSize, 6u);

  TID3v2ExtendedHeader3 x3;
  x3.Flags = 0x0080;  // bytes 80 00 read into a little-endian word
  x3.DecodeExtendedHeaderFlags();
  EXPECT_TRUE(x3.CRCPresent);
  EXPECT_EQ(x3.Flags, 0x8000);
}

TEST(ID3v2Model, SmallHelpers) {
  EXPECT_EQ(SwapEndian16(0x1234), 0x3412);
  EXPECT_EQ(SwapEndian32(0x12345678u), 0x78563412u);
  // MakeInt64 takes the low half first and the high half second; Int64Lo and Int64Hi split the
  // value the same way.
  EXPECT_EQ(MakeInt64(0x89ABCDEFu, 0x01234567u), 0x0123456789ABCDEFll);
  EXPECT_EQ(Int64Lo(0x0123456789ABCDEFll), 0x89ABCDEFu);
  EXPECT_EQ(Int64Hi(0x0123456789ABCDEFll), 0x01234567u);
  TempDir dir;
  WriteFile(dir / "f", Bytes(1234, 7));
  EXPECT_EQ(FileSizeByName(dir / "f"), 1234);
  // A missing file gives -1 rather than 0.
  EXPECT_EQ(FileSizeByName(dir / "missing"), -1);
}

}  // namespace
