// Reading tags of versions 2.2, 2.3 and 2.4 and serialising them again.
#include <gtest/gtest.h>
#include <zlib.h>

#include <tuple>

#include "ID3v2TestUtil.h"
#include "platform/TextConv.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// Loads a tag from an in-memory copy of the bytes and returns LoadFromStream's status, 0 on
// success. ParseAudioAttributes is switched off before every load made through this helper.
int Load(TID3v2Tag& tag, const Bytes& data) {
  TMemoryStream s(data.data(), data.size());
  tag.ParseAudioAttributes = false;
  return tag.LoadFromStream(s);
}

// Serialises the tag into a new memory stream with the requested padding. A nonzero status fails
// the test, but the bytes written so far are still returned.
Bytes Save(TID3v2Tag& tag, int padding) {
  TMemoryStream s;
  EXPECT_EQ(tag.SaveTagToStream(s, padding), 0);
  return s.Bytes();
}

TEST(ID3v2Read, HeaderResults) {
  // The cases map headers to statuses: no signature or no data gives 1, major version 5 or 1 gives
  // 8 even with a frame behind it, and data that ends before the size bytes gives 65535.
  struct Case {
    const char* what;
    Bytes data;
    int result;
  } cases[] = {
      {"no tag", S("RIFX...."), 1},
      {"empty", Bytes(), 1},
      {"version 5", Cat({S("ID3"), B({5, 0, 0, 0, 0, 0, 10}), Frame23("TIT2", Text0("x"))}), 8},
      {"version 1", Cat({S("ID3"), B({1, 0})}), 8},
      {"signature only", S("ID3"), 65535},
      {"no size", Cat({S("ID3"), B({3, 0, 0, 0})}), 65535},
      {"empty 2.3 tag", Tag(3, 0, Bytes()), 0},
  };
  // Each case loads into a fresh tag. Whatever the status, no frame is kept, and Loaded is true
  // only for status 0.
  for (const auto& c : cases) {
    TID3v2Tag tag;
    EXPECT_EQ(Load(tag, c.data), c.result) << c.what;
    EXPECT_EQ(tag.FrameCount, 0) << c.what;
    EXPECT_EQ(tag.Loaded, c.result == 0) << c.what;
  }
}

TEST(ID3v2Read, FramesAndHeaderFieldsOfA23Tag) {
  Bytes frames = Cat({Frame23("TIT2", Text0("Song"), 0x80, 0x00), Frame23("TPE1", Text0("Artist")),
                      Frame23("PRIV", S("owner\0data"), 0x00, 0x00)});
  // The header's size covers the frames plus 1000 bytes of padding, and MPEG audio follows the
  // tag.
  Bytes data = Cat({Tag(3, 0x20, frames, 1000), MpegAudio(2, 1)});
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  EXPECT_TRUE(tag.Loaded);
  EXPECT_EQ(tag.MajorVersion, 3);
  EXPECT_TRUE(tag.Experimental);
  // Size includes the 10-byte tag header as well as the frames and the 1000 padding bytes.
  EXPECT_EQ(tag.Size, frames.size() + 1000 + 10);
  EXPECT_EQ(tag.Position(), 0);
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "TPE1", "PRIV"}));
  // TIT2 was built with 0x80 in its first flag byte, which the loader reports as
  // TagAlterPreservation.
  EXPECT_TRUE(tag.Frames[0]->TagAlterPreservation);
  // A frame's Size counts only its body, 6 bytes here, not the 10-byte frame header.
  EXPECT_EQ(tag.Frames[0]->Size, 6u);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Song");
  EXPECT_EQ(tag.GetUnicodeText("TPE1"), "Artist");
}

TEST(ID3v2Read, FrameListStopsAtTheEndOfTheTag) {
  // The audio after the tag begins with bytes that look like a frame.
  Bytes data = Cat({Tag(3, 0, Frame23("TIT2", Text0("x"))), Frame23("TPE1", Text0("audio")), MpegAudio(1, 2)});
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  // Reading is bounded by the header's size, so the TPE1 frame lying in the audio is not taken.
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2"}));
}

TEST(ID3v2Read, TagAtAStreamPosition) {
  Bytes tagBytes = Tag(4, 0, Frame24("TIT2", Text0("Mid")));
  Bytes data = Cat({Bytes(100, 0x55), tagBytes});
  TMemoryStream s(data.data(), data.size());
  // The tag starts 100 bytes into the stream, and the load begins from the stream's current
  // position.
  s.SetPosition(100);
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  ASSERT_EQ(tag.LoadFromStream(s), 0);
  // Position() reports where the tag started, not the start of the stream.
  EXPECT_EQ(tag.Position(), 100);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Mid");
  // After the load the stream stands past the tag, where no signature is found, so the size reads
  // 0.
  EXPECT_EQ(GetID3v2SizeFromStream(s), 0u);  // the stream stands after the tag now
  s.SetPosition(100);
  // The size counts header and frames. The call leaves the stream where it found it, as the next
  // check shows.
  EXPECT_EQ(GetID3v2SizeFromStream(s), tagBytes.size());
  EXPECT_EQ(s.Position(), 100);
}

TEST(ID3v2Read, BadFramesDoNotFailTheLoad) {
  // A frame claiming more than the tag holds stays empty and reading goes on after its header.
  Bytes oversized = Cat({S("TALB"), BE32(0x00FFFFFF), B({0, 0})});
  // Beside the oversized TALB, a TCON with an empty body, a valid TIT2 and trailing junk with a
  // lowercase name follow, with 10 bytes of padding.
  Bytes zero = Frame23("TCON", Bytes());
  Bytes data = Tag(3, 0, Cat({oversized, zero, Frame23("TIT2", Text0("ok")), S("tit2junk")}), 10);
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  // Both bad frames stay in the list in their order. The lowercase junk is not taken as a frame.
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TALB", "TCON", "TIT2"}));
  EXPECT_EQ(tag.Frames[0]->Stream.ByteCount(), 0u);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "ok");

  // A tag cut short inside its only frame: the cut frame is not taken.
  Bytes full = Tag(3, 0, Frame23("TIT2", Text0("abcdefgh")));
  // Dropping the last 4 bytes cuts into the only frame's body. That frame is refused, while the
  // load still returns 0 with Loaded set.
  Bytes cut(full.begin(), full.end() - 4);
  TID3v2Tag t2;
  EXPECT_EQ(Load(t2, cut), 0);
  EXPECT_EQ(t2.FrameCount, 0);
  EXPECT_TRUE(t2.Loaded);
}

TEST(ID3v2Read, Version22IdentifiersAndPictureAreConverted) {
  Bytes jpeg = B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0xFF, 0xD9});
  // The 2.2 PIC body holds encoding 0, the three-letter format, picture type 3, the description
  // "Front" with its terminator, then the picture bytes.
  Bytes pic = Cat({B({0}), S("JPG"), B({3}), S("Front"), B({0}), jpeg});
  Bytes frames = Cat({Frame22("TT2", Text0("Title")), Frame22("TP1", Text0("Artist")),
                      Frame22("PIC", pic), Frame22("XYZ", S("keep"))});
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, Tag(2, 0, frames, 20)), 0);
  EXPECT_EQ(tag.MajorVersion, 2);
  ASSERT_EQ(tag.FrameCount, 4);
  // Three-character names are mapped to four-character ones, and XYZ, which has no mapping, keeps
  // its own name.
  EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "TPE1", "APIC", "XYZ"}));
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Title");
  // APIC body: encoding 1, MIME type, 00, type, description in UTF-16LE with its mark, 00 00.
  Bytes expected = Cat({B({1}), S("image/jpeg"), B({0, 3, 0xFF, 0xFE}),
                        S(std::string("F\0r\0o\0n\0t\0", 10)), B({0, 0}), jpeg});
  // After conversion the format JPG has become the MIME type image/jpeg, and the Latin-1
  // description has been re-encoded as UTF-16LE with encoding byte 1.
  EXPECT_EQ(Body(*tag.Frames[2]), expected);

  // Written as 2.3; the frame without a 2.3 name is left out.
  Bytes out = Save(tag, 0);
  // Saving changes the tag object itself: MajorVersion goes from 2 to 3, and 3 is written as the
  // version byte.
  EXPECT_EQ(tag.MajorVersion, 3);
  EXPECT_EQ(out[3], 3);
  TID3v2Tag again;
  ASSERT_EQ(Load(again, out), 0);
  EXPECT_EQ(FrameIDs(again), (std::vector<std::string>{"TIT2", "TPE1", "APIC"}));
  EXPECT_EQ(Body(*again.Frames[2]), expected);
}

TEST(ID3v2Read, Version22PictureFormatsAndDescriptions) {
  struct Case {
    std::string format, mime;
    Bytes description;  // encoding byte first
    std::string text;
  } cases[] = {
      {"PNG", "image/png", Cat({B({0}), S("d\xE9"), B({0})}), "d\xC3\xA9"},
      {"gif", "image/gif", Cat({B({1, 0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0})}), "ab"},
      {"BMP", "image/bmp", Cat({B({1, 0xFE, 0xFF, 0, 'a', 0, 'b', 0, 0})}), "ab"},
      {"TIF", "TIF", Cat({B({2, 0, 'x', 0, 0})}), "x"},
      {"JPG", "image/jpeg", Cat({B({3}), S("\xE2\x82\xAC"), B({0})}), "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // Each PIC body is the description's encoding byte, the format, picture type 0, the rest of
    // the description, and one picture byte 0x42.
    Bytes body = Cat({B({c.description[0]}), S(c.format), B({0})});
    body.insert(body.end(), c.description.begin() + 1, c.description.end());
    body.push_back(0x42);  // the picture
    TID3v2Tag tag;
    ASSERT_EQ(Load(tag, Tag(2, 0, Frame22("PIC", body))), 0) << c.format;
    ASSERT_EQ(tag.FrameCount, 1);
    // The description always comes out as encoding 1 with an FF FE mark. Latin-1 E9 becomes é, a
    // big-endian description is byte-swapped, and "gif" maps to image/gif in lower case. TIF has
    // no MIME mapping and is copied unchanged.
    std::string desc16 = platform::Utf8ToUtf16Bytes(c.text, false);
    Bytes expected = Cat({B({1}), S(c.mime), B({0, 0, 0xFF, 0xFE}), S(desc16), B({0, 0, 0x42})});
    EXPECT_EQ(Body(*tag.Frames[0]), expected) << c.format;
  }
}

TEST(ID3v2Read, UnsynchronisedVersion23TagIsDecodedAsAWholeBeforeFramesAreCut) {
  // Sizes in a 2.3 tag count the plain bytes; the unsynchronisation of the whole body adds
  // bytes that no frame size knows about.
  Bytes apicBody = Cat({B({0}), S("image/png"), B({0, 3, 0}), B({0xFF, 0xE0, 0xFF, 0x00, 0xFF, 0xFB})});
  // The APIC body holds FF E0, FF 00 and FF FB pairs, each of which unsynchronisation lengthens.
  // ASSERT_GT confirms that the coded area grew.
  Bytes plainFrames = Cat({Frame23("APIC", apicBody), Frame23("TIT2", Text0("After"))});
  TMemoryStream area(plainFrames.data(), plainFrames.size());
  ApplyUnsynchronisationInPlace(area);
  ASSERT_GT(area.ByteCount(), plainFrames.size());
  // Header flag 0x80 marks the whole area as unsynchronised. The coded area is placed in the tag
  // unchanged, with 50 bytes of padding.
  Bytes data = Cat({Tag(3, 0x80, area.Bytes(), 50), MpegAudio(1, 3)});

  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  EXPECT_TRUE(tag.Unsynchronised);
  ASSERT_EQ(FrameIDs(tag), (std::vector<std::string>{"APIC", "TIT2"}));
  // The area is decoded before frames are cut, so the body is plain and the frame carries no
  // unsynchronised flag of its own.
  EXPECT_EQ(Body(*tag.Frames[0]), apicBody);
  EXPECT_FALSE(tag.Frames[0]->Unsynchronised);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "After");

  // Saved unchanged, the tag comes out as it came in.
  Bytes out = Save(tag, 50);
  // With the same 50 bytes of padding the output matches the input's leading bytes, because the
  // tag-wide unsynchronisation is applied again on write.
  EXPECT_EQ(out, Bytes(data.begin(), data.begin() + static_cast<long>(out.size())));
}

TEST(ID3v2Read, UnsynchronisedVersion23ExtendedHeader) {
  // A CRC whose bytes need unsynchronisation.
  Bytes ext = Cat({BE32(10), B({0x80, 0x00}), BE32(0), B({0xFF, 0xF1, 0x02, 0x03})});
  // Per the 2.3 layout, the extended header holds size 10, flags with the CRC bit, a padding size
  // of 0, then four CRC bytes whose FF F1 pair is lengthened by unsynchronisation.
  Bytes plain = Cat({ext, Frame23("TIT2", Text0("x"))});
  TMemoryStream area(plain.data(), plain.size());
  ApplyUnsynchronisationInPlace(area);
  TID3v2Tag tag;
  // Flags 0xC0 set both unsynchronisation and the extended header. The extended header is read
  // from the decoded area.
  ASSERT_EQ(Load(tag, Tag(3, 0xC0, area.Bytes())), 0);
  EXPECT_TRUE(tag.ExtendedHeader);
  EXPECT_EQ(tag.ExtendedHeader3->Size, 10u);
  EXPECT_TRUE(tag.ExtendedHeader3->CRCPresent);
  // Data keeps the plain padding-size and CRC bytes, without the size and flags.
  EXPECT_EQ(tag.ExtendedHeader3->Data.Bytes(), Cat({BE32(0), B({0xFF, 0xF1, 0x02, 0x03})}));
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "x");
}

TEST(ID3v2Read, ExtendedHeaders) {
  // 2.3 flag set but a frame follows at once.
  TID3v2Tag a;
  // The 2.3 extended-header flag is set, but a frame sits at the start. ExtendedHeader stays false
  // and the frame is still read.
  ASSERT_EQ(Load(a, Tag(3, 0x40, Frame23("TIT2", Text0("first")))), 0);
  EXPECT_FALSE(a.ExtendedHeader);
  EXPECT_EQ(a.GetUnicodeText("TIT2"), "first");

  // 2.4 with the CRC flag: 12 bytes.
  Bytes ext4 = Cat({SyncSafe(12), B({1, 0x20, 5, 0x0F, 0x47, 0x0F, 0x54, 0x14})});
  TID3v2Tag b;
  ASSERT_EQ(Load(b, Tag(4, 0x40, Cat({ext4, Frame24("TIT2", Text0("after"))}))), 0);
  EXPECT_TRUE(b.ExtendedHeader);
  EXPECT_TRUE(b.ExtendedHeader4->CRCPresent);
  EXPECT_EQ(b.ExtendedHeader4->ExtendedFlagsData, B({5, 0x0F, 0x47, 0x0F, 0x54, 0x14}));
  EXPECT_EQ(b.GetUnicodeText("TIT2"), "after");

  // 2.3 without CRC: 6 bytes after the size.
  Bytes ext3 = Cat({BE32(6), B({0, 0}), BE32(100)});
  // The 2.3 header without CRC gives 6 bytes after the size: zero flags and a padding size of 100,
  // matching the 100 padding bytes in the tag.
  TID3v2Tag c;
  ASSERT_EQ(Load(c, Tag(3, 0x40, Cat({ext3, Frame23("TIT2", Text0("3"))}), 100)), 0);
  EXPECT_FALSE(c.ExtendedHeader3->CRCPresent);
  EXPECT_EQ(c.ExtendedHeader3->Data.Bytes(), BE32(100));
  EXPECT_EQ(c.GetUnicodeText("TIT2"), "3");

  // Neither header is written back.
  Bytes out = Save(c, 0);
  // With padding 0 requested, the save drops both the extended header and the padding and writes
  // header flags 0.
  EXPECT_EQ(out, Tag(3, 0, Frame23("TIT2", Text0("3"))));
}

TEST(ID3v2Read, FrameExtrasOfVersion23And24) {
  // 2.3: decompressed size (a plain number), encryption method, group.
  Bytes plain = S("A text long enough to be worth compressing, compressing, compressing.");
  // compress2 at level 9 produces a zlib stream that goes into the frame unchanged.
  uLongf zn = compressBound(static_cast<uLong>(plain.size()));
  Bytes z(zn);
  ASSERT_EQ(compress2(z.data(), &zn, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  z.resize(zn);
  // The 2.3 size z + 6 adds the 4-byte decompressed size and one byte each for method and group.
  // Flag byte 0xE0 sets compression, encryption and grouping.
  Bytes f23 = Cat({S("PRIV"), BE32(static_cast<uint32_t>(z.size() + 6)), B({0x00, 0xE0}),
                   BE32(static_cast<uint32_t>(plain.size())), B({0x81, 0x07}), z});
  Bytes tag23 = Tag(3, 0, f23);
  TID3v2Tag t3;
  ASSERT_EQ(Load(t3, tag23), 0);
  ASSERT_EQ(t3.FrameCount, 1);
  TID3v2Frame& a = *t3.Frames[0];
  EXPECT_TRUE(a.Compressed && a.Encrypted && a.GroupingIdentity && a.DataLengthIndicator);
  // In 2.3 the decompressed size is read as a plain big-endian number into
  // DataLengthIndicatorValue.
  EXPECT_EQ(a.DataLengthIndicatorValue, plain.size());
  EXPECT_EQ(a.EncryptionMethod, 0x81);
  EXPECT_EQ(a.GroupIdentifier, 0x07);
  // Body holds only the compressed data, without the extras. The save writes the extras back in
  // the same order, reproducing the input bytes.
  EXPECT_EQ(Body(a), z);
  EXPECT_EQ(Save(t3, 0), tag23);

  // 2.4: group, encryption method, data-length indicator (syncsafe), in that order.
  Bytes f24 = Cat({S("PRIV"), SyncSafe(static_cast<uint32_t>(z.size() + 6)), B({0x00, 0x4D}),
                   B({0x09, 0x82}), SyncSafe(200), z});
  // Flag byte 0x4D sets grouping, compression, encryption and data-length indicator. The size z +
  // 6 is group 1 + method 1 + syncsafe length 4.
  Bytes tag24 = Tag(4, 0, f24);
  TID3v2Tag t4;
  ASSERT_EQ(Load(t4, tag24), 0);
  TID3v2Frame& b = *t4.Frames[0];
  EXPECT_TRUE(b.Compressed && b.Encrypted && b.GroupingIdentity && b.DataLengthIndicator);
  EXPECT_EQ(b.GroupIdentifier, 0x09);
  EXPECT_EQ(b.EncryptionMethod, 0x82);
  // 200 is kept as stated, though the real plain text is shorter. The value is not checked against
  // the data.
  EXPECT_EQ(b.DataLengthIndicatorValue, 200u);
  EXPECT_EQ(Body(b), z);
  EXPECT_EQ(Save(t4, 0), tag24);
}

TEST(ID3v2Read, Version24PerFrameUnsynchronisationStaysInTheFrame) {
  // 0xFF 0xE2 and 0xFF 0x00 are the pairs that unsynchronisation lengthens, so the coded body is
  // longer than these 6 bytes.
  Bytes plain = B({0x01, 0xFF, 0xE2, 0xFF, 0x00, 0x02});
  TMemoryStream coded(plain.data(), plain.size());
  ApplyUnsynchronisationInPlace(coded);
  // Flags: unsynchronised and data-length indicator.
  Bytes data = Tag(4, 0, Cat({S("PRIV"), SyncSafe(static_cast<uint32_t>(coded.ByteCount() + 4)),
                              B({0x00, 0x03}), SyncSafe(6), coded.Bytes()}));
  // Flags 0x03 mark the frame unsynchronised with a data-length indicator. Its size counts the
  // coded body plus the 4-byte indicator, which states the 6 plain bytes.
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  TID3v2Frame& f = *tag.Frames[0];
  EXPECT_TRUE(f.Unsynchronised);
  EXPECT_EQ(f.DataLengthIndicatorValue, 6u);
  // The frame's body stays coded after loading, unlike tag-wide unsynchronisation in 2.3.
  EXPECT_EQ(Body(f), coded.Bytes());
  // Saving before any decoding reproduces the input byte for byte.
  EXPECT_EQ(Save(tag, 0), data);
  // RemoveUnsynchronisation returns true and leaves the plain bytes as the body.
  EXPECT_TRUE(f.RemoveUnsynchronisation());
  EXPECT_EQ(Body(f), plain);
}

TEST(ID3v2Read, ThreeCharacterIdentifiersInA23Tag) {
  // A tagger that wrote 2.2 names into a 2.3 tag: the identifier's fourth byte is 0 and the
  // size stands, least significant byte first, in the three bytes before the body.
  Bytes strange = Cat({S("TT2"), B({0, 0, 0, 0}), B({7, 0, 0}), Text0("Title")});
  // The frame header reads "TT2" plus a zero byte, three zero bytes, then 07 00 00. Read least
  // significant first, that is 7, the length of Text0("Title").
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, Tag(3, 0, strange)), 0);
  // FStrangeTag records that this layout was met, and the name is converted as a 2.2 name would
  // be.
  EXPECT_TRUE(tag.FStrangeTag);
  ASSERT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(FrameIDToString(tag.Frames[0]->ID), "TIT2");
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Title");
}

TEST(ID3v2Read, LoadFromMemory) {
  TID3v2Tag tag;
  // A null pointer gives 1 in both the unbounded and the bounded form.
  EXPECT_EQ(tag.LoadFromMemory(nullptr), 1);
  EXPECT_EQ(tag.LoadFromMemory(nullptr, 100), 1);
  Bytes notTag(20, 'x');
  // 20 bytes of 'x' hold no signature, which also gives 1.
  EXPECT_EQ(tag.LoadFromMemory(notTag.data()), 1);
  Bytes data = Tag(4, 0, Frame24("TIT2", Text0("mem")), 30);
  // The size read from memory covers the header, the frame and the 30 padding bytes.
  EXPECT_EQ(GetID3v2SizeFromMemory(data.data()), data.size());
  ASSERT_EQ(tag.LoadFromMemory(data.data()), 0);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "mem");
  // The bounded form reads no further than it is allowed to, even when the header claims more:
  // the frame is there whole, the padding is not.
  Bytes cut(data.begin(), data.begin() + 25);
  // 25 bytes are the 10-byte header plus the 15-byte frame (10-byte frame header and 5-byte body).
  // The header claims 30 more bytes of padding, but the bounded load stops at 25.
  EXPECT_EQ(tag.LoadFromMemory(cut.data(), cut.size()), 0);
  EXPECT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "mem");
  // A limit of 9 is shorter than the 10-byte header, giving 1.
  EXPECT_EQ(tag.LoadFromMemory(cut.data(), 9), 1);
}

TEST(ID3v2Write, SizesAndLayout) {
  TID3v2Tag tag;
  // AddFrame returns the new frame's index, and the body is loaded into its Stream directly.
  int i = tag.AddFrame("TIT2");
  Bytes body11 = Text0("Title0123");  // 11 bytes
  ASSERT_EQ(body11.size(), 11u);
  tag.Frames[i]->Stream.LoadFromBuffer(body11.data(), body11.size());

  // 31 = 10 tag header + 10 frame header + 11 body.
  Bytes v3 = Save(tag, 0);
  EXPECT_EQ(v3.size(), 31u);
  // The header's size field holds 21 (0x15): the frame area alone, with no padding and no header.
  EXPECT_EQ(Bytes(v3.begin(), v3.begin() + 10), Cat({S("ID3"), B({3, 0, 0, 0, 0, 0, 0x15})}));
  EXPECT_EQ(tag.CalculateTagSize(0), 31);
  // PaddingSize reflects the padding used by the last save.
  EXPECT_EQ(tag.PaddingSize, 0u);

  // Setting MajorVersion alone makes the next save write 2.4.
  tag.MajorVersion = 4;
  Bytes v4 = Save(tag, 0);
  // 11 is below 128, so its syncsafe and plain forms are the same byte 0x0B.
  EXPECT_EQ(Bytes(v4.begin() + 10, v4.begin() + 20), Cat({S("TIT2"), B({0, 0, 0, 0x0B, 0, 0})}));

  Bytes padded = Save(tag, 4096);
  ASSERT_EQ(padded.size(), 31u + 4096u);
  // The 4096 bytes after the first 31 are all zero, compared through their hash.
  EXPECT_EQ(Hash(padded, 31), Hash(Bytes(4096, 0)));
  EXPECT_EQ(tag.PaddingSize, 4096u);
  EXPECT_EQ(tag.CalculateTagSize(4096), 31 + 4096);

  Bytes body200(200, 'x');
  tag.Frames[i]->Stream.LoadFromBuffer(body200.data(), body200.size());
  // 200 exceeds 127, so the 2.4 syncsafe size splits it as 1 × 128 + 72, written 00 00 01 48.
  Bytes big = Save(tag, 0);
  // Bytes 14–17 are the frame's size field, after the 10-byte tag header and the 4-byte
  // identifier.
  EXPECT_EQ(Bytes(big.begin() + 14, big.begin() + 18), B({0, 0, 1, 0x48}));
}

TEST(ID3v2Write, UnsupportedVersionWritesNothing) {
  TID3v2Tag tag;
  tag.SetText("TIT2", "x");
  tag.MajorVersion = 5;
  TMemoryStream s;
  // For major version 5, SaveTagToStream returns 8 and writes nothing.
  EXPECT_EQ(tag.SaveTagToStream(s, 10), 8);
  EXPECT_EQ(s.Size(), 0);
  // CalculateTagSize still returns 10, the bare header, for the same version.
  EXPECT_EQ(tag.CalculateTagSize(0), 10);
}

TEST(ID3v2Write, FrameExtrasCountInEverySize) {
  TID3v2Tag tag;
  int i = tag.AddFrame("PRIV");
  tag.Frames[i]->Stream.LoadFromBuffer("abcd", 4);
  tag.Frames[i]->Encrypted = tag.Frames[i]->GroupingIdentity = true;
  // FullFrameSize counts the body plus one byte each for encryption method and group: 4 + 1 + 1 =
  // 6.
  EXPECT_EQ(tag.FullFrameSize(i), 6u);
  EXPECT_EQ(tag.CalculateTagSize(0), 10 + 10 + 6);
  Bytes out = Save(tag, 0);
  EXPECT_EQ(out.size(), 26u);
  // The frame's size field reads 6, and its second flag byte 0x60 carries the two extras.
  EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 20), B({0, 0, 0, 6, 0x00, 0x60}));
  tag.MajorVersion = 4;
  tag.Frames[i]->DataLengthIndicator = true;
  // In 2.4 the data-length indicator adds 4 more, giving 10. The saved length still equals
  // CalculateTagSize.
  EXPECT_EQ(tag.FullFrameSize(i), 10u);
  EXPECT_EQ(static_cast<int>(Save(tag, 0).size()), tag.CalculateTagSize(0));
  // An index past the frame list gives 0.
  EXPECT_EQ(tag.FullFrameSize(99), 0u);
}

TEST(ID3v2Write, EmptyAndInvalidFramesAreLeftOut) {
  TID3v2Tag tag;
  tag.AddFrame("TIT2");
  tag.AddFrame("TPE1");
  // Frames with empty bodies count nothing.
  EXPECT_EQ(tag.CalculateTotalFramesSize(), 0);
  // "TT2" is a three-character name. Even with a 3-byte body it is not counted or written.
  int bad = tag.AddFrame("TT2");
  tag.Frames[bad]->Stream.LoadFromBuffer("abc", 3);
  int good = tag.AddFrame("TALB");
  tag.Frames[good]->Stream.LoadFromBuffer("\0Al\0", 4);
  // Only TALB's 4 body bytes count. CalculateTotalFramesSize leaves out the 10-byte frame headers.
  EXPECT_EQ(tag.CalculateTotalFramesSize(), 4);
  Bytes out = Save(tag, 0);
  // The saved tag holds TALB alone, with nothing from the empty or invalid frames.
  EXPECT_EQ(out, Tag(3, 0, Frame23("TALB", S(std::string("\0Al\0", 4)))));
}

TEST(ID3v2Write, LoadThenSaveGivesIdenticalFrames) {
  // The APIC body of 300 FF bytes gives unsynchronisation plenty to code in the third case.
  Bytes apic = Cat({B({0}), S("image/jpeg"), B({0, 3, 0}), Bytes(300, 0xFF)});
  struct Case {
    const char* what;
    Bytes tag;
  } cases[] = {
      {"2.3 mixed flags",
       Tag(3, 0, Cat({Frame23("TIT2", Text0("T"), 0xE0, 0x00), Frame23("APIC", apic),
                      Frame23("TXXX", Cat({B({1, 0xFF, 0xFE, 'a', 0, 0, 0, 'b', 0}), B({0, 0})})),
                      Frame23("XXXX", S("unknown frame kept"))}),
           0)},
      {"2.4 with extras",
       Tag(4, 0, Cat({Frame24("TIT2", Cat({B({3}), S("\xE6\x97\xA5\xE6\x9C\xAC")}), 0x60, 0x00),
                      Frame24("PRIV", Cat({B({0x05}), S("grouped")}), 0x00, 0x40),
                      Frame24("APIC", apic)}),
           0)},
      {"2.3 unsynchronised", [&] {
         // The lambda is called at once, so the case holds a whole tag whose frame area is
         // unsynchronised with header flag 0x80.
         Bytes plain = Cat({Frame23("APIC", apic), Frame23("TIT2", Text0("t"))});
         TMemoryStream area(plain.data(), plain.size());
         ApplyUnsynchronisationInPlace(area);
         return Tag(3, 0x80, area.Bytes());
       }()},
  };
  for (const auto& c : cases) {
    TID3v2Tag tag;
    ASSERT_EQ(Load(tag, c.tag), 0) << c.what;
    // Every case must come back byte for byte, including unknown XXXX, grouped PRIV and the mixed
    // flag bytes.
    EXPECT_EQ(Save(tag, 0), c.tag) << c.what;
  }
}

TEST(ID3v2Write, Version23UnsynchronisationOfAreaEndingInFF) {
  TID3v2Tag tag;
  int i = tag.AddFrame("PRIV");
  // The body ends in FF, so the area's last byte is FF.
  tag.Frames[i]->Stream.LoadFromBuffer("\x01\xFF", 2);
  tag.Unsynchronised = true;
  // An FF at the very end would meet the audio's frame sync: a 00 follows it.
  Bytes out = Save(tag, 0);
  // An FF at the area's end gets a trailing 00 after the frame, and the header carries flag 0x80.
  EXPECT_EQ(out, Tag(3, 0x80, Cat({Frame23("PRIV", B({1, 0xFF})), B({0})})));
  // CalculateTagSize counts that added 00.
  EXPECT_EQ(tag.CalculateTagSize(0), static_cast<int>(out.size()));
  TID3v2Tag back;
  // Read back with audio behind it, the body is 01 FF again.
  ASSERT_EQ(Load(back, Cat({out, MpegAudio(1, 9)})), 0);
  EXPECT_EQ(Body(*back.Frames[0]), B({1, 0xFF}));
}

TEST(ID3v2Write, Version23FrameMarkedUnsynchronisedIsWrittenPlain) {
  // 2.3 has no per-frame flag for it, so a frame carried over from a 2.4 tag goes out plain.
  TID3v2Tag tag;
  int i = tag.AddFrame("PRIV");
  tag.Frames[i]->Stream.LoadFromBuffer("\xFF\xE1", 2);
  // ApplyUnsynchronisation codes the FF E1 pair and marks the frame as unsynchronised.
  tag.Frames[i]->ApplyUnsynchronisation();
  Bytes out = Save(tag, 0);
  // The 2.3 output holds the plain FF E1 and no flag, and CalculateTagSize matches it.
  EXPECT_EQ(out, Tag(3, 0, Frame23("PRIV", B({0xFF, 0xE1}))));
  EXPECT_EQ(tag.CalculateTagSize(0), static_cast<int>(out.size()));
}

// A save converts the frames of the other version and, for 2.3, re-encodes UTF-8 text before it
// writes; asking for the size first must leave the tag as it is (the frames, their order and
// bytes) and still give the size of what the save then writes, in memory and in place of the
// tag it was read from (which the size decides).
TEST(ID3v2Write, MeasuringLeavesTheFramesAsTheyAre) {
  const Bytes utf8Title = Cat({B({3}), S("\xC3\x9C" "ber title")});
  const Bytes utf8Album = Cat({B({3}), S("\xC3\x85lbum \xE6\x97\xA5\xE6\x9C\xAC")});
  const Bytes people = Cat({B({0}), S("producer"), B({0}), S("Joe")});
  const Bytes priv = Cat({S("owner"), B({0, 0xFF, 0xE0, 0xFF, 0x00, 0xFF})});
  // The helper builds seven frames in the requested version's layout. TALB is compressed, with the
  // plain length (syncsafe in 2.4, plain in 2.3) ahead of the Deflate output, and flag byte 0x09
  // or 0x80.
  auto frames = [&](int version) {
    auto frame = [version](const std::string& id, const Bytes& body, int f1 = 0, int f2 = 0) {
      return version == 4 ? Frame24(id, body, f1, f2) : Frame23(id, body, f1, f2);
    };
    const Bytes packed = Deflate(utf8Album);
    const Bytes album = version == 4
        ? frame("TALB", Cat({SyncSafe(static_cast<uint32_t>(utf8Album.size())), packed}), 0, 0x09)
        : frame("TALB", Cat({BE32(static_cast<uint32_t>(utf8Album.size())), packed}), 0, 0x80);
    // Per the standard, TDRC and TSST exist only in 2.4 and TDAT and IPLS only in 2.3, so saving
    // either version has frames to convert.
    return Cat({frame("TIT2", utf8Title), frame("TDRC", Text0("2001-05-03T14:30:00")),
                frame("TDAT", Text0("0305")), frame("TSST", Text0("Side A")), album,
                frame("IPLS", people), frame("PRIV", priv)});
  };
  struct Case {
    const char* what;
    int version;
    bool unsynchronised;
  } cases[] = {{"2.3", 3, false}, {"2.3, unsynchronised", 3, true}, {"2.4", 4, false}};
  using Snapshot = std::vector<std::tuple<std::string, Bytes, bool, bool>>;
  // A snapshot records each frame's name, body and Compressed and Unsynchronised flags, in list
  // order.
  auto snapshot = [](const TID3v2Tag& tag) {
    Snapshot out;
    for (const auto& f : tag.Frames)
      out.emplace_back(FrameIDToString(f->ID), Body(*f), f->Compressed, f->Unsynchronised);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes area = frames(c.version);
    const Bytes unsyncArea = Unsynchronise(area);
    // The unsynchronised case builds its header by hand with flag 0x80. Both cases leave 1024
    // bytes of padding.
    const Bytes tagBytes =
        c.unsynchronised
            ? Cat({S("ID3"), B({3, 0, 0x80}),
                   SyncSafe(static_cast<uint32_t>(unsyncArea.size() + 1024)), unsyncArea,
                   Bytes(1024, 0)})
            : Tag(c.version, 0, area, 1024);
    const Bytes audio = MpegAudio(6, 21);
    TempDir dir;
    const std::string file = dir / "a.mp3";
    WriteFile(file, Cat({tagBytes, audio}));

    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    ASSERT_EQ(tag.LoadFromFile(file), 0);
    ASSERT_EQ(tag.FrameCount, 7);
    ASSERT_TRUE(tag.Frames[4]->Compressed);
    const Snapshot loaded = snapshot(tag);
    // Measuring must change neither the frame count nor any frame, and padding 100 must add
    // exactly 100.
    const int size = tag.CalculateTagSize(0);
    EXPECT_EQ(tag.FrameCount, 7);
    EXPECT_EQ(snapshot(tag), loaded);
    EXPECT_EQ(tag.CalculateTagSize(100), size + 100);

    // The same size once the save has converted the frames itself.
    TID3v2Tag copy;
    // The save runs on a copy so the loaded tag stays intact for the in-place save below.
    copy.Assign(tag);
    std::vector<uint8_t> written;
    ASSERT_EQ(copy.SaveTagToBuffer(written, 0), 0);
    EXPECT_EQ(static_cast<int>(written.size()), size);
    // The copy must differ from the snapshot after saving. Otherwise nothing was converted and the
    // size comparison proves nothing.
    EXPECT_NE(snapshot(copy), loaded) << "the save converts nothing: no test of the size";

    // In place: the old tag's room is filled exactly, the audio behind it is untouched.
    ASSERT_EQ(tag.SaveToFile(file), 0);
    // The in-place save keeps the file length and the audio bytes. Rereading it gives the UTF-8
    // title and album.
    const Bytes after = ReadFile(file);
    ASSERT_EQ(after.size(), tagBytes.size() + audio.size());
    EXPECT_EQ(Bytes(after.begin() + static_cast<long>(tagBytes.size()), after.end()), audio);
    TID3v2Tag back;
    back.ParseAudioAttributes = false;
    ASSERT_EQ(back.LoadFromFile(file), 0);
    EXPECT_EQ(back.GetUnicodeText("TIT2"), "\xC3\x9C" "ber title");
    EXPECT_EQ(back.GetUnicodeText("TALB"), "\xC3\x85lbum \xE6\x97\xA5\xE6\x9C\xAC");
  }
}


// A 2.3 tag with the unsynchronisation flag and nothing to convert is measured by serialising
// its frame area; the frames' flag words and status flags must come out of that as they went
// in (the loader keeps the first flag byte high, the 2.3 writer builds it low).
TEST(ID3v2Write, MeasuringAnUnsynchronised23TagKeepsTheFrameFlags) {
  // The first flag bytes 0x40, 0x80, 0x20 and 0xE0 exercise each preservation and read-only bit.
  // PRIV's FF pairs make the area need unsynchronisation.
  const Bytes area = Cat({Frame23("TIT2", Text0("Title")),
                          Frame23("TLEN", Text0("12345"), 0x40, 0),  // file alter preservation
                          Frame23("TPE1", Text0("Artist"), 0x80, 0),  // tag alter preservation
                          Frame23("TCOP", Text0("Read only"), 0x20, 0),
                          Frame23("PRIV", Cat({S("owner"), B({0, 0xFF, 0xE0, 0xFF, 0x00, 0xFF})}), 0xE0, 0)});
  const Bytes unsynchronised = Unsynchronise(area);
  ASSERT_NE(unsynchronised.size(), area.size());
  // The header is built by hand with flag 0x80 and 100 bytes of padding after the coded area.
  const Bytes data = Cat({S("ID3"), B({3, 0, 0x80}),
                          SyncSafe(static_cast<uint32_t>(unsynchronised.size() + 100)), unsynchronised,
                          Bytes(100, 0)});
  TID3v2Tag tag;
  ASSERT_EQ(Load(tag, data), 0);
  ASSERT_TRUE(tag.Unsynchronised);
  ASSERT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "TLEN", "TPE1", "TCOP", "PRIV"}));
  using Flags = std::tuple<uint16_t, bool, bool, bool, bool, bool, bool, bool, Bytes>;
  // The tuple holds each frame's Flags word, every status flag and its body.
  auto flags = [](const TID3v2Tag& t) {
    std::vector<Flags> out;
    for (const auto& f : t.Frames)
      out.emplace_back(f->Flags, f->TagAlterPreservation, f->FileAlterPreservation, f->ReadOnly,
                       f->Compressed, f->Encrypted, f->GroupingIdentity, f->Unsynchronised, Body(*f));
    return out;
  };
  const std::vector<Flags> loaded = flags(tag);
  // The Flags word holds the first flag byte in its high half, so 0x40 becomes 0x4000.
  EXPECT_EQ(tag.Frames[1]->Flags, 0x4000);
  EXPECT_TRUE(tag.Frames[1]->FileAlterPreservation);

  // Measuring with and without padding must leave every flag word, status flag and body as it was
  // loaded.
  const int size = tag.CalculateTagSize(0);
  EXPECT_EQ(flags(tag), loaded);
  EXPECT_EQ(tag.Frames[1]->Flags, 0x4000);
  EXPECT_EQ(tag.CalculateTagSize(100), size + 100);
  EXPECT_EQ(flags(tag), loaded);

  // What was measured is what a save writes, and the save gives the tag back as it came.
  std::vector<uint8_t> written;
  ASSERT_EQ(tag.SaveTagToBuffer(written, 100), 0);
  EXPECT_EQ(static_cast<int>(written.size()), size + 100);
  // Saving with 100 bytes of padding reproduces the input tag byte for byte.
  EXPECT_EQ(Bytes(written.begin(), written.end()), data);
}

}  // namespace
