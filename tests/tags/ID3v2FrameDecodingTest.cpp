// Getters on frames as other taggers store them: compressed and (2.4) unsynchronised bodies,
// UTF-16 without a byte-order mark, empty UTF-16 descriptions, and links with a terminator.
// Each fixture is written byte by byte here and read by mutagen (and TagLib where it reads it)
// as well; our getters must give what they give.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "ID3v2TestUtil.h"
#include "platform/TextConv.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// A picture whose bytes need unsynchronisation and compress well.
Bytes PictureBytes() {
  // Makes 611 bytes (8 + 600 + 3) that give the unsynchronisation step work to do. The head holds
  // FF E0, FF 00 and FF F1. In the loop, each index divisible by 7 gives FF, and the next byte is
  // i % 5; for example i = 14 gives FF and i = 15 gives 0, so FF 00 pairs come back again and
  // again. The closing FF is the last byte of the body.
  Bytes b = B({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0x00, 0xFF, 0xF1});
  for (int i = 0; i < 600; ++i) b.push_back(static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i % 5));
  b.insert(b.end(), {0xFF, 0xD9, 0xFF});
  return b;
}

// Latin-1 APIC body: MIME type with its terminator, picture type 3, the description "Cover" with
// its terminator, then the raw picture bytes.
Bytes ApicBody(const Bytes& picture) {
  return Cat({B({0}), S("image/jpeg"), B({0, 3}), S("Cover"), B({0}), picture});
}

// A 2.3 compressed frame: flags 00 80, the decompressed size, then the zlib stream.
Bytes Frame23Compressed(const std::string& id, const Bytes& plain) {
  // 0x80 in the second flag byte marks a compressed 2.3 frame. The four big-endian bytes give the
  // inflated size, so a reader knows how much to expect.
  return Frame23(id, Cat({BE32(static_cast<uint32_t>(plain.size())), Deflate(plain)}), 0x00, 0x80);
}

// A 2.4 frame with the given transforms; the data-length indicator always goes with them.
Bytes Frame24Encoded(const std::string& id, const Bytes& plain, bool compress, bool unsync) {
  // Compression is applied first and unsynchronisation second, so a reader has to undo them in the
  // opposite order. Only the body is unsynchronised; the sync-safe length in front of it is not.
  Bytes body = compress ? Deflate(plain) : plain;
  if (unsync) body = Unsynchronise(body);
  // The flags are 0x08 for compression, 0x02 for unsynchronisation and 0x01 for the data-length
  // indicator. Both transforms give 0x0B; unsynchronisation alone gives 0x03.
  const int flags = (compress ? 0x08 : 0) | (unsync ? 0x02 : 0) | 0x01;
  return Frame24(id, Cat({SyncSafe(static_cast<uint32_t>(plain.size())), body}), 0, flags);
}

// What our getters return for one tag. The picture is kept as a size and a CRC, so two reads can
// be compared without holding the bytes.
struct Ours {
  std::string title, comment, mime, description;
  size_t pictureSize = 0;
  uint32_t pictureCrc = 0;
};

// Reads the TIT2, COMM and APIC frames through the name-based getters. If the picture getter
// fails, mime, description, size and CRC stay empty or zero.
Ours ReadOurs(TID3v2Tag& tag) {
  Ours o;
  o.title = tag.GetUnicodeText("TIT2");
  TLanguageID language;
  std::string commentDescription;
  o.comment = tag.GetUnicodeComment("COMM", language, commentDescription);
  TMemoryStream picture;
  int type = 0;
  if (tag.GetUnicodeCoverPictureStream("APIC", picture, o.mime, o.description, type)) {
    const Bytes p = picture.Bytes();
    o.pictureSize = p.size();
    o.pictureCrc = crc32(0, p.data(), static_cast<uInt>(p.size()));
  }
  return o;
}

TEST(ID3v2FrameDecoding, GettersUndoCompressionAndUnsynchronisation) {
  ASSERT_FALSE(EncodedMp3().empty());
  const Bytes picture = PictureBytes();
  // Encoding 1 with the FF FE mark, so the UTF-16 is little-endian, ended by 00 00.
  const Bytes title = Cat({B({1, 0xFF, 0xFE}), S(platform::Utf8ToUtf16Bytes("Tïtle ÿ", false)), B({0, 0})});
  // Encoding 0, language, description "d" with its zero terminator, then the comment text, which
  // has no terminator.
  const Bytes comment = Cat({B({0}), S("eng"), S("d"), B({0}), S("Comment text, comment text")});
  struct Case {
    const char* what;
    int version;
    Bytes frames;
  } cases[] = {
      {"2.3 compressed", 3,
       Cat({Frame23Compressed("TIT2", title), Frame23Compressed("COMM", comment),
            Frame23Compressed("APIC", ApicBody(picture))})},
      {"2.4 compressed", 4,
       Cat({Frame24Encoded("TIT2", title, true, false), Frame24Encoded("COMM", comment, true, false),
            Frame24Encoded("APIC", ApicBody(picture), true, false)})},
      {"2.4 unsynchronised", 4,
       Cat({Frame24Encoded("TIT2", title, false, true), Frame24Encoded("COMM", comment, false, true),
            Frame24Encoded("APIC", ApicBody(picture), false, true)})},
      {"2.4 compressed and unsynchronised", 4,
       Cat({Frame24Encoded("TIT2", title, true, true), Frame24Encoded("COMM", comment, true, true),
            Frame24Encoded("APIC", ApicBody(picture), true, true)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "encoded.mp3";
    WriteFile(file, Cat({Tag(c.version, 0, c.frames, 32), EncodedMp3()}));
    // The audio's MD5 is taken before any save, so the final check proves that the rewrite left
    // the audio alone.
    const std::string audio = ctest::AudioMd5(file);

    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    ASSERT_EQ(tag.LoadFromFile(file), 0);
    const Ours ours = ReadOurs(tag);
    EXPECT_EQ(ours.title, "Tïtle ÿ");
    EXPECT_EQ(ours.comment, "Comment text, comment text");
    EXPECT_EQ(ours.mime, "image/jpeg");
    EXPECT_EQ(ours.description, "Cover");
    EXPECT_EQ(ours.pictureSize, picture.size());
    EXPECT_EQ(ours.pictureCrc, crc32(0, picture.data(), static_cast<uInt>(picture.size())));

    const auto peer = ctest::MutagenFrames(file);
    // The expected peer values come from our own read. Equal strings show that mutagen and we undo
    // the same transforms.
    EXPECT_EQ(peer.at("TIT2"), ours.title);
    // mutagen's key for a comment is the frame ID, the description and the language, joined by
    // colons.
    EXPECT_EQ(peer.at("COMM:d:eng"), ours.comment);
    EXPECT_EQ(peer.at("APIC:Cover"), "image/jpeg|Cover|" + std::to_string(picture.size()));
    TagLib::MPEG::File f(file.c_str());
    ASSERT_TRUE(f.hasID3v2Tag());
    EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), ours.title);
    const auto pictures = f.ID3v2Tag()->frameListMap()["APIC"];
    ASSERT_EQ(pictures.size(), 1u);
    // A null here would mean TagLib did not parse the frame as a picture.
    const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front());
    ASSERT_NE(apic, nullptr);
    EXPECT_EQ(apic->mimeType().to8Bit(true), ours.mime);
    EXPECT_EQ(apic->picture().size(), ours.pictureSize);

    // The frames stay as stored, so a save keeps them readable to everyone.
    tag.SetUnicodeText("TALB", "Album");
    // Saving with TALB added forces the tag to be rewritten. Rereading the title, comment and
    // picture CRC shows that the encoded frames still decode after the rewrite.
    ASSERT_EQ(tag.SaveToFile(file), 0);
    TID3v2Tag again;
    again.ParseAudioAttributes = false;
    ASSERT_EQ(again.LoadFromFile(file), 0);
    const Ours reread = ReadOurs(again);
    EXPECT_EQ(reread.title, ours.title);
    EXPECT_EQ(reread.comment, ours.comment);
    EXPECT_EQ(reread.pictureCrc, ours.pictureCrc);
    const auto peerAfter = ctest::MutagenFrames(file);
    EXPECT_EQ(peerAfter.at("TIT2"), ours.title);
    EXPECT_EQ(peerAfter.at("APIC:Cover"), peer.at("APIC:Cover"));
    EXPECT_EQ(ctest::AudioMd5(file), audio);
  }
}

// The compressed and unsynchronised picture is read through the pointer getter. The returned
// pointers hold decoded data, and both transform flags on the frame are cleared afterwards, so the
// frame's own bytes were replaced.
TEST(ID3v2FrameDecoding, PointerGetterDecodesTheBodyInPlace) {
  const Bytes picture = PictureBytes();
  const Bytes data = Tag(4, 0, Frame24Encoded("APIC", ApicBody(picture), true, true));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromMemory(data.data(), data.size()), 0);
  const uint8_t *bytes = nullptr, *mime = nullptr, *description = nullptr;
  int64_t size = 0;
  int encoding = -1, type = -1;
  ASSERT_TRUE(tag.GetCoverPictureInfoPointer(0, bytes, size, mime, description, encoding, type));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mime)), "image/jpeg");
  EXPECT_EQ(Bytes(bytes, bytes + size), picture);
  EXPECT_FALSE(tag.Frames[0]->Compressed);
  EXPECT_FALSE(tag.Frames[0]->Unsynchronised);
}

// Each case still loads as a tag with one frame. Only the getters and DeCompress must report
// failure, rather than handing back the stored bytes as if they were text.
TEST(ID3v2FrameDecoding, UndecodableBodiesFailInsteadOfReturningStoredBytes) {
  // 4 MB of one letter deflate to a few kilobytes; the frame announces 100 bytes.
  const Bytes bomb(4 << 20, 'a');
  const Bytes bombBody = Cat({B({0}), bomb});
  const Bytes zlib = Deflate(bombBody);
  // Flags 0x09 are compression plus the data-length indicator, announcing 100 bytes, which is far
  // fewer than the stream inflates to.
  const Bytes capped = Frame24("TIT2", Cat({SyncSafe(100), zlib}), 0, 0x09);
  const Bytes capped23 = Frame23("TIT2", Cat({BE32(100), zlib}), 0x00, 0x80);
  // The same flags, but the body cannot be inflated.
  const Bytes notZlib = Frame24("TIT2", Cat({SyncSafe(10), S("not a zlib stream")}), 0, 0x09);
  // Flag 0x04 marks encryption. The 0x80 byte sits ahead of the text.
  const Bytes encrypted = Frame24("TIT2", Cat({B({0x80}), Text0("secret")}), 0, 0x04);
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {{"2.4 inflates past its announced size", Tag(4, 0, capped)},
               {"2.3 inflates past its announced size", Tag(3, 0, capped23)},
               {"not zlib data", Tag(4, 0, notZlib)},
               {"encrypted", Tag(4, 0, encrypted)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromMemory(c.data.data(), c.data.size()), 0);
    ASSERT_EQ(tag.FrameCount, 1);
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), "");
    TStringList values;
    EXPECT_FALSE(tag.GetUnicodeTextMultiple("TIT2", values));
    EXPECT_FALSE(tag.Frames[0]->DeCompress());
  }
}

TEST(ID3v2FrameDecoding, Utf16WithoutMarkAndEmptyDescriptions) {
  ASSERT_FALSE(EncodedMp3().empty());
  // This byte sequence is built so that a zero byte begins the second two-byte unit.
  const Bytes le = S(platform::Utf8ToUtf16Bytes("aĀb", false));  // 61 00 00 01 62 00
  const Bytes bom = B({0xFF, 0xFE});
  const Bytes jpeg = B({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0xFF, 0xD9});
  // The checks cover UTF-16 text with no byte-order mark, which must be read as little-endian.
  // Terminators must be found as 00 00 on two-byte boundaries: in 61 00 00 01 62 00, the 00 00 at
  // offsets 1–2 is not a terminator.
  const Bytes frames = Cat({
      Frame23("TIT2", Cat({B({1}), le, B({0, 0})})),  // no mark: little-endian, nothing lost
      // Empty description as a bare 00 00, then the text with its mark.
      Frame23("COMM", Cat({B({1}), S("eng"), B({0, 0}), bom, le, B({0, 0})})),
      // A description without a mark whose second unit holds a zero byte.
      Frame23("USLT", Cat({B({1}), S("eng"), le, B({0, 0}), bom, S("l"), B({0})})),
      Frame23("TXXX", Cat({B({1}), B({0, 0}), le})),
      Frame23("APIC", Cat({B({1}), S("image/jpeg"), B({0, 3, 0, 0}), jpeg})),
      Frame23("WOAR", Cat({S("http://artist.example/"), B({0})})),
  });
  TempDir dir;
  const std::string file = dir / "utf16.mp3";
  // The file is a 2.3 tag followed by real audio, so mutagen reads the same bytes that we do.
  WriteFile(file, Cat({Tag(3, 0, frames, 16), EncodedMp3()}));

  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  TLanguageID language;
  std::string commentDescription, lyricsDescription, userDescription, mime, pictureDescription;
  const std::string comment = tag.GetUnicodeComment("COMM", language, commentDescription);
  const std::string lyrics = tag.GetUnicodeLyrics("USLT", language, lyricsDescription);
  // The result of FrameExists is passed on as the index of the TXXX frame.
  const std::string user = tag.GetUnicodeUserDefinedTextInformation(tag.FrameExists("TXXX"),
                                                                    userDescription);
  TMemoryStream picture;
  int type = 0;
  // APIC uses encoding 1 for its description only; the MIME type is still Latin-1. The bytes 0, 3,
  // 0, 0 are the MIME terminator, picture type 3 and an empty UTF-16 description.
  ASSERT_TRUE(tag.GetUnicodeCoverPictureStream("APIC", picture, mime, pictureDescription, type));

  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "aĀb");
  EXPECT_EQ(commentDescription, "");
  EXPECT_EQ(comment, "aĀb");
  EXPECT_EQ(lyricsDescription, "aĀb");
  EXPECT_EQ(lyrics, "l");
  EXPECT_EQ(userDescription, "");
  EXPECT_EQ(user, "aĀb");
  EXPECT_EQ(pictureDescription, "");
  EXPECT_EQ(picture.Bytes(), jpeg);
  // The WOAR URL is stored with a trailing zero; the getter returns the URL without it.
  EXPECT_EQ(tag.GetURL("WOAR"), "http://artist.example/");

  // mutagen reads UTF-16 without a mark as little-endian; TagLib 1.13 returns such text empty.
  const auto peer = ctest::MutagenFrames(file);
  EXPECT_EQ(peer.at("TIT2"), "aĀb");
  EXPECT_EQ(peer.at("COMM::eng"), comment);
  EXPECT_EQ(peer.at("USLT:aĀb:eng"), lyrics);
  EXPECT_EQ(peer.at("TXXX:"), user);
  // The key ends with an empty description, and the value is MIME, an empty description and the 12
  // JPEG bytes.
  EXPECT_EQ(peer.at("APIC:"), "image/jpeg||" + std::to_string(jpeg.size()));
  EXPECT_EQ(peer.at("WOAR:http://artist.example/"), tag.GetURL("WOAR"));
}

}  // namespace
