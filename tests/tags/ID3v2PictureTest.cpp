// Attached pictures: reading the fields of hand-made bodies in every encoding, the caller's
// stream, the pointer view, the exact body written, 2.2 picture frames after loading, and
// JPEG and PNG covers against mutagen and TagLib in both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ContainerTestSupport.h"
#include "ID3v2FrameTestUtil.h"
#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

using namespace id3test;
using ctest::Hex;
using ctest::Unhex;
using frametest::AddRaw;

namespace {

// A few bytes that look like the start of a PNG file, with a 00 and an FF among them.
const Bytes kPng = B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0xFF, 0x42});

// One hand-made APIC body, with the MIME type, description, picture type and data that both
// getters must give.
struct ReadCase {
  const char* name;
  Bytes body;
  std::string mime, description;
  int type;
  Bytes data;
};

class PictureRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PictureRead, FieldsAndData) {
  const ReadCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "APIC", c.body);
  TMemoryStream out;
  std::string mime = "junk", description = "junk";
  int type = 99;
  // The outputs start as junk, so the checks prove each one is written.
  ASSERT_TRUE(tag.GetUnicodeCoverPictureStream(i, out, mime, description, type));
  EXPECT_EQ(mime, c.mime);
  EXPECT_EQ(description, c.description);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(out.Bytes(), c.data);
  // The stream is left at position 0, ready to be read from the start.
  EXPECT_EQ(out.Position(), 0);

  std::string mime2, description2;
  int type2 = -1;
  // Lookup by ID finds this same frame, the only APIC in the tag, and gives its fields without the
  // data.
  ASSERT_TRUE(tag.GetUnicodeCoverPictureInfo("APIC", mime2, description2, type2));
  EXPECT_EQ(mime2, c.mime);
  EXPECT_EQ(description2, c.description);
  EXPECT_EQ(type2, c.type);
}

// "Cöver €" as stored in each encoding; byte 80 is the euro sign in the 8-bit code page.
const std::string kDescUtf8 = "C\xC3\xB6ver \xE2\x82\xAC";

// Each body is the encoding byte, the zero-ended MIME type, the type byte, the description, and
// then the picture. The description ends with one zero byte, or two in UTF-16. A body cut short
// yields the fields read so far and no data, with a type of 0 if its byte is missing. A lone final
// byte of UTF-16 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PictureRead,
    ::testing::Values(
        ReadCase{"latin1_no_description", Cat({B({0}), S("image/png"), B({0, 3, 0}), kPng}),
                 "image/png", "", 3, kPng},
        ReadCase{"codepage_description", Cat({B({0}), S("image/png"), B({0, 4}), S("C\xF6ver \x80"), B({0}), kPng}),
                 "image/png", kDescUtf8, 4, kPng},
        ReadCase{"utf16_little_endian",
                 Cat({B({1}), S("image/jpeg"), B({0, 3, 0xFF, 0xFE, 'C', 0, 0xF6, 0, 'v', 0, 'e', 0, 'r', 0, ' ', 0, 0xAC, 0x20, 0, 0}), kPng}),
                 "image/jpeg", kDescUtf8, 3, kPng},
        ReadCase{"utf16_big_endian_mark",
                 Cat({B({1}), S("image/jpeg"), B({0, 3, 0xFE, 0xFF, 0, 'C', 0, 0xF6, 0, 'v', 0, 'e', 0, 'r', 0, ' ', 0x20, 0xAC, 0, 0}), kPng}),
                 "image/jpeg", kDescUtf8, 3, kPng},
        // Only FF FE and FE FF are marks: other bytes are text, read little-endian.
        ReadCase{"utf16_without_mark_is_little_endian",
                 Cat({B({1}), S("image/gif"), B({0, 5, 'x', 'y', 'C', 0, 0, 0}), kPng}),
                 "image/gif", "\xE7\xA5\xB8" "C", 5, kPng},
        ReadCase{"utf16_empty_description_without_mark",
                 Cat({B({1}), S("image/gif"), B({0, 5, 0, 0}), kPng}), "image/gif", "", 5, kPng},
        ReadCase{"utf16be", Cat({B({2}), S("image/gif"), B({0, 2, 0, 'C', 0, 0xF6, 0, 0}), kPng}),
                 "image/gif", "C\xC3\xB6", 2, kPng},
        ReadCase{"utf8", Cat({B({3}), S("image/png"), B({0, 3}), S(kDescUtf8), B({0}), kPng}),
                 "image/png", kDescUtf8, 3, kPng},
        // The MIME type is one character per byte (ISO-8859-1), unlike an 8-bit description.
        ReadCase{"mime_bytes_are_latin1", Cat({B({0}), S("image/\x80\xE9"), B({0, 3, 0}), kPng}),
                 "image/\xC2\x80\xC3\xA9", "", 3, kPng},
        ReadCase{"body_ends_after_description", Cat({B({1}), S("image/png"), B({0, 3, 0xFF, 0xFE, 'a', 0, 0, 0})}),
                 "image/png", "a", 3, {}},
        ReadCase{"body_ends_inside_description", Cat({B({0}), S("image/png"), B({0, 3}), S("abc")}),
                 "image/png", "abc", 3, {}},
        ReadCase{"body_ends_inside_mime", Cat({B({1}), S("image/pn")}), "image/pn", "", 0, {}},
        ReadCase{"utf16_lone_final_byte", Cat({B({1}), S("x"), B({0, 3, 0xFF, 0xFE, 'a', 0, 'b'})}),
                 "x", "a", 3, {}},
        // Not an encoding byte: no description, the picture starts right after the type.
        ReadCase{"unknown_encoding", Cat({B({7}), S("image/png"), B({0, 3}), kPng}), "image/png", "", 3, kPng}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ID3v2Picture, CallersLongerStreamKeepsItsTail) {
  TID3v2Tag tag;
  int i = AddRaw(tag, "APIC", Cat({B({0}), S("image/png"), B({0, 3, 0}), kPng}));
  TMemoryStream out;
  Bytes old(40, 0xEE);
  // The caller's stream holds 40 bytes and sits at position 17. The 12 picture bytes are written
  // from position 0 and the 28 bytes after them stay, so the stream is not cut to the picture's
  // length.
  out.LoadFromBuffer(old.data(), old.size());
  out.Seek(17, soBeginning);
  std::string mime, description;
  int type = 0;
  ASSERT_TRUE(tag.GetUnicodeCoverPictureStream(i, out, mime, description, type));
  Bytes expected = kPng;
  expected.insert(expected.end(), old.begin() + kPng.size(), old.end());
  EXPECT_EQ(out.Bytes(), expected);
  EXPECT_EQ(out.Position(), 0);
}

TEST(ID3v2Picture, FailuresClearOutputsAndAddNothing) {
  TID3v2Tag tag;
  int empty = tag.AddFrame("APIC");
  TMemoryStream out;
  const Bytes before = B({1, 2, 3});
  out.LoadFromBuffer(before.data(), before.size());
  // Index -1, an index past the last frame, and a frame with an empty body all fail. Every failure
  // clears the MIME type and description and sets the type to 0.
  for (int index : {-1, 1, empty}) {
    std::string mime = "m", description = "d";
    int type = 7;
    EXPECT_FALSE(tag.GetUnicodeCoverPictureStream(index, out, mime, description, type)) << index;
    EXPECT_EQ(mime, "");
    EXPECT_EQ(description, "");
    EXPECT_EQ(type, 0);
    mime = description = "x";
    type = 7;
    EXPECT_FALSE(tag.GetUnicodeCoverPictureInfo(index, mime, description, type)) << index;
    EXPECT_EQ(mime + description, "");
    EXPECT_EQ(type, 0);
  }
  std::string mime = "m", description = "d";
  int type = 7;
  // Reading by an ID that no frame has also fails, and no frame is appended.
  EXPECT_FALSE(tag.GetUnicodeCoverPictureStream("PIC", out, mime, description, type));
  EXPECT_EQ(mime + description, "");
  EXPECT_EQ(type, 0);
  // None of the failures wrote into the stream, which still holds its three bytes.
  EXPECT_EQ(out.Bytes(), before);
  EXPECT_EQ(tag.FrameCount, 1);
}

TEST(ID3v2Picture, PointersIntoTheBody) {
  TID3v2Tag tag;
  // Layout: encoding at 0, 'image/png' at 1 to 9, its zero at 10, type at 11, FF FE at 12 and 13,
  // the unit 'a', 0 at 14 and 15, the two-byte terminator at 16 and 17, and the picture from 18.
  const Bytes body = Cat({B({1}), S("image/png"), B({0, 3, 0xFF, 0xFE, 'a', 0, 0, 0}), kPng});
  int i = AddRaw(tag, "APIC", body);
  const uint8_t* data = nullptr;
  const uint8_t* mime = nullptr;
  const uint8_t* description = nullptr;
  int64_t size = -1;
  int encoding = -1, type = -1;
  // The pointers are compared with the address of the frame's own body, so they point into it and
  // not into a copy.
  ASSERT_TRUE(tag.GetCoverPictureInfoPointer(i, data, size, mime, description, encoding, type));
  const uint8_t* base = tag.Frames[i]->Stream.Memory();
  EXPECT_EQ(encoding, 1);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(mime, base + 1);
  EXPECT_EQ(description, base + 14);  // just past FF FE
  EXPECT_EQ(data, base + 18);
  EXPECT_EQ(data + size, base + body.size());
  EXPECT_EQ(Bytes(data, data + size), kPng);

  // On failure only the cover type is cleared.
  type = 9;
  encoding = 42;
  // Frame 5 does not exist, so the call fails and sets the type to 0, while the encoding and the
  // pointers keep what the earlier call gave.
  EXPECT_FALSE(tag.GetCoverPictureInfoPointer(5, data, size, mime, description, encoding, type));
  EXPECT_EQ(type, 0);
  EXPECT_EQ(encoding, 42);
  EXPECT_EQ(mime, base + 1);
}

// Every cut of a body, in each encoding: the pointers stay inside the body and the stream
// getter returns exactly the bytes the pointer view calls the picture.
TEST(ID3v2Picture, EveryTruncationStaysInsideTheBody) {
  // The same fields in encodings 0 to 3, with the UTF-16 body using a big-endian mark.
  const Bytes bodies[] = {
      Cat({B({0}), S("image/png"), B({0, 3}), S("desc"), B({0}), kPng}),
      Cat({B({1}), S("image/png"), B({0, 3, 0xFE, 0xFF, 0, 'd', 0, 'e', 0, 0}), kPng}),
      Cat({B({2}), S("image/png"), B({0, 3, 0, 'd', 0, 0}), kPng}),
      Cat({B({3}), S("image/png"), B({0, 3, 'd', 0}), kPng}),
  };
  for (const Bytes& full : bodies) {
    // Every prefix length is tried, from 1 byte up to the full body.
    for (size_t n = 1; n <= full.size(); ++n) {
      TID3v2Tag tag;
      int i = AddRaw(tag, "APIC", Bytes(full.begin(), full.begin() + n));
      const uint8_t* base = tag.Frames[i]->Stream.Memory();
      const uint8_t *data = nullptr, *mime = nullptr, *description = nullptr;
      int64_t size = -1;
      int encoding = -1, type = -1;
      ASSERT_TRUE(tag.GetCoverPictureInfoPointer(i, data, size, mime, description, encoding, type));
      EXPECT_EQ(encoding, full[0]);
      EXPECT_TRUE(mime >= base && mime <= base + n) << n;
      EXPECT_TRUE(description >= mime && description <= data) << n;
      EXPECT_TRUE(data >= base && data + size == base + n) << n;
      TMemoryStream out;
      std::string m, d;
      ASSERT_TRUE(tag.GetUnicodeCoverPictureStream(i, out, m, d, type)) << n;
      EXPECT_EQ(out.Bytes(), Bytes(data, data + size)) << n;
      // Byte 0 is the encoding, so a cut of n bytes leaves at most n-1 bytes of the MIME type. For
      // example, n = 5 gives 'imag', and from n = 10 on the whole 'image/png' is kept.
      EXPECT_EQ(m, std::string("image/png").substr(0, std::min<size_t>(9, n - 1))) << n;
    }
  }
}

TEST(ID3v2Picture, WrittenBodyAndRoundTrip) {
  TID3v2Tag tag;
  TMemoryStream picture(kPng.data(), kPng.size());
  picture.Seek(5, soBeginning);  // the whole stream is taken whatever its position
  // 259 keeps its low byte: 3.
  ASSERT_TRUE(tag.SetUnicodeCoverPictureFromStream("APIC", "c\xC3\xB6", picture, "image/png", 259));
  ASSERT_EQ(tag.FrameCount, 1);
  // The body written uses encoding 1: the mark FF FE, the description as little-endian UTF-16, and
  // two zero bytes. The picture is stored uncompressed.
  EXPECT_EQ(Body(*tag.Frames[0]),
            Cat({B({1}), S("image/png"), B({0, 3, 0xFF, 0xFE, 'c', 0, 0xF6, 0, 0, 0}), kPng}));
  EXPECT_FALSE(tag.Frames[0]->Compressed);

  // A second write replaces the body of the same frame.
  const std::string description = "Front 山 \xF0\x9D\x84\x9E";
  TMemoryStream jpeg(kPng.data(), 4);
  ASSERT_TRUE(tag.SetUnicodeCoverPictureFromStream("APIC", description, jpeg, "image/jpeg", 0));
  ASSERT_EQ(tag.FrameCount, 1);
  TMemoryStream out;
  std::string mime, back;
  int type = -1;
  ASSERT_TRUE(tag.GetUnicodeCoverPictureStream(0, out, mime, back, type));
  EXPECT_EQ(mime, "image/jpeg");
  EXPECT_EQ(back, description);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(out.Bytes(), Bytes(kPng.begin(), kPng.begin() + 4));

  // Index 3 does not exist, so the write fails and no frame is added.
  EXPECT_FALSE(tag.SetUnicodeCoverPictureFromStream(3, "", picture, "image/png", 3));
  EXPECT_EQ(tag.FrameCount, 1);
}

TEST(ID3v2Picture, FileThatCannotBeReadLeavesTheFrame) {
  TempDir dir;
  TID3v2Tag tag;
  const Bytes body = Cat({B({0}), S("image/png"), B({0, 3, 0}), kPng});
  int i = AddRaw(tag, "APIC", body);
  // A path that does not exist and a path to a directory both fail, leaving the body as it was.
  EXPECT_FALSE(tag.SetUnicodeCoverPictureFromFile(i, "cover", dir / "missing.jpg", "image/jpeg", 3));
  EXPECT_FALSE(tag.SetUnicodeCoverPictureFromFile(i, "cover", dir.Path(), "image/jpeg", 3));
  EXPECT_EQ(Body(*tag.Frames[i]), body);
  // The ID form has appended its frame before it finds that the file is missing.
  EXPECT_FALSE(tag.SetUnicodeCoverPictureFromFile("GEOB", "cover", dir / "missing.jpg", "image/jpeg", 3));
  ASSERT_EQ(tag.FrameCount, 2);
  EXPECT_EQ(tag.Frames[1]->Stream.ByteCount(), 0u);

  const std::string file = dir / "p.png";
  WriteFile(file, kPng);
  // Once the file can be read, the frame is rewritten in UTF-16, with 'cover' as the description
  // and the file's bytes as the picture.
  ASSERT_TRUE(tag.SetUnicodeCoverPictureFromFile(i, "cover", file, "image/png", 3));
  EXPECT_EQ(Body(*tag.Frames[i]),
            Cat({B({1}), S("image/png"), B({0, 3, 0xFF, 0xFE, 'c', 0, 'o', 0, 'v', 0, 'e', 0, 'r', 0, 0, 0}), kPng}));
}

// Version 2.2 pictures carry a three-letter image format instead of a MIME type; after loading
// they read as attached pictures with the MIME type of that format.
TEST(ID3v2Picture, Version22PicturesReadAsAttachedPictures) {
  struct Case {
    std::string format;
    Bytes description;  // encoding byte and stored description
    std::string mime, text;
    int type;
  };
  // Lowercase 'png' maps just as 'PNG' does, and the type byte is carried over as given, 17
  // included.
  const Case cases[] = {
      {"JPG", B({0, 'c', 'o', 'v', 'e', 'r', 0}), "image/jpeg", "cover", 3},
      {"PNG", B({1, 0xFF, 0xFE, 0xE9, 0, 0, 0}), "image/png", "\xC3\xA9", 4},
      {"GIF", B({0, 0}), "image/gif", "", 0},
      {"BMP", B({0, 'b', 0}), "image/bmp", "b", 17},
      {"png", B({0, 0}), "image/png", "", 3},
  };
  for (const Case& c : cases) {
    // The 2.2 picture body is the encoding byte, the three-letter format, the type byte, the
    // stored description and then the picture.
    Bytes body = Cat({Bytes(c.description.begin(), c.description.begin() + 1), S(c.format), B({c.type}),
                      Bytes(c.description.begin() + 1, c.description.end()), kPng});
    // A 2.2 tag holding a title frame and the picture frame, loaded from memory.
    Bytes raw = Tag(2, 0, Cat({Frame22("TT2", Text0("t")), Frame22("PIC", body)}));
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromMemory(raw.data(), raw.size()), 0) << c.format;
    // After loading, the frame is found under the four-letter ID APIC.
    int i = tag.FrameExists("APIC");
    ASSERT_GE(i, 0) << c.format;
    TMemoryStream out;
    std::string mime, description;
    int type = -1;
    ASSERT_TRUE(tag.GetUnicodeCoverPictureStream(i, out, mime, description, type)) << c.format;
    EXPECT_EQ(mime, c.mime) << c.format;
    EXPECT_EQ(description, c.text) << c.format;
    EXPECT_EQ(type, c.type) << c.format;
    EXPECT_EQ(out.Bytes(), kPng) << c.format;
  }
}

// ---- peers

struct PeerPicture {
  // One picture's fields as a peer library reports them, with text in UTF-8.
  std::string mime, description;
  int type = -1;
  Bytes data;
};

// Prints the ID3v2 major version, then one line per APIC frame. Each field is hex with an 'x' in
// front, so an empty field is still one whitespace-separated word and the reader stays in step.
const char kMutagenReadPictures[] = R"(
import sys
from mutagen import id3
tags = id3.ID3(sys.argv[1])
print(tags.version[1])
for frame in tags.getall('APIC'):
    print('x' + frame.mime.encode('utf-8').hex(), int(frame.type),
          'x' + frame.desc.encode('utf-8').hex(), 'x' + frame.data.hex())
)";

std::vector<PeerPicture> MutagenPictures(const std::string& file, int& version) {
  int status = 0;
  // A non-zero exit status is recorded as a failure, but what was printed is still parsed.
  std::istringstream lines(ctest::RunMutagen(kMutagenReadPictures, {file}, &status));
  EXPECT_EQ(status, 0) << "mutagen could not read " << file;
  std::vector<PeerPicture> out;
  lines >> version;
  std::string mime, description, data;
  int type;
  while (lines >> mime >> type >> description >> data) {
    // substr(1) drops the leading 'x' before the hex is turned back into bytes.
    std::string bytes = Unhex(data.substr(1));
    out.push_back({Unhex(mime.substr(1)), Unhex(description.substr(1)), type, S(bytes)});
  }
  return out;
}

std::vector<PeerPicture> TagLibPictures(const std::string& file, int& version) {
  std::vector<PeerPicture> out;
  // Audio properties are not read, since only the tag is needed.
  TagLib::MPEG::File f(file.c_str(), false);
  // Without the create flag, a file with no ID3v2 tag gives null.
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag();
  if (!tag) {
    ADD_FAILURE() << "TagLib found no tag in " << file;
    return out;
  }
  version = static_cast<int>(tag->header()->majorVersion());
  for (TagLib::ID3v2::Frame* frame : tag->frameList("APIC")) {
    // Frames listed under APIC that are not picture frames are skipped.
    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (!pic) continue;
    TagLib::ByteVector data = pic->picture();
    // to8Bit(true) gives UTF-8, the form this file's own getters return.
    out.push_back({pic->mimeType().to8Bit(true), pic->description().to8Bit(true),
                   static_cast<int>(pic->type()), Bytes(data.data(), data.data() + data.size())});
  }
  return out;
}

void ExpectPicture(const std::vector<PeerPicture>& got, size_t index, const std::string& mime,
                   const std::string& description, int type, const Bytes& data,
                   const std::string& who) {
  // ASSERT ends only this helper, so a missing picture skips its field checks.
  ASSERT_GT(got.size(), index) << who;
  EXPECT_EQ(got[index].mime, mime) << who;
  EXPECT_EQ(got[index].description, description) << who;
  EXPECT_EQ(got[index].type, type) << who;
  // EXPECT_TRUE is used so that a mismatch reports one line instead of printing both images.
  EXPECT_TRUE(got[index].data == data) << who << ": picture bytes differ";
}

// An image file to use as a cover: a label for messages, its MIME type and its path.
struct Image {
  std::string name, mime, path;
};

// A JPEG and a PNG made by ffmpeg, and the corpus JPEG when the corpus is there.
std::vector<Image> MakeImages(const TempDir& dir) {
  std::vector<Image> images;
  if (ctest::HaveTool("ffmpeg")) {
    for (const auto& [ext, mime] : {std::pair{"jpg", "image/jpeg"}, std::pair{"png", "image/png"}}) {
      std::string path = dir / (std::string("testsrc.") + ext);
      // One 32x32 frame of ffmpeg's test source per format, with the path doubling as the label.
      if (ctest::MakeMedia("testsrc=size=32x32", "-frames:v 1", path)) images.push_back({path, mime, path});
      else ADD_FAILURE() << "ffmpeg could not make " << path;
    }
  }
  // The corpus image is added only when the corpus directory is set and the file is in it.
  if (!ctest::CorpusDir().empty() && std::filesystem::exists(ctest::CorpusDir() + "/image.jpg"))
    images.push_back({"corpus image.jpg", "image/jpeg", ctest::CorpusDir() + "/image.jpg"});
  return images;
}

// The parameter is the ID3v2 major version written and expected, 3 or 4.
class PicturePeers : public ::testing::TestWithParam<int> {};

TEST_P(PicturePeers, CoversWeWriteReadTheSameEverywhere) {
  const int version = GetParam();
  TempDir dir;
  std::vector<Image> images = MakeImages(dir);
  if (images.empty()) GTEST_SKIP() << "neither ffmpeg nor the tag corpus is available";
  // One cover per file: mutagen tells apart pictures of equal description by adding spaces.
  for (const Image& img : images) {
    const std::string file = dir / "cover.mp3";
    const Bytes audio = MpegAudio(8, 31);
    WriteFile(file, audio);
    const Bytes data = ReadFile(img.path);

    // As the editor sets a cover: append a frame, fill it from the file.
    TID3v2Tag tag;
    tag.MajorVersion = static_cast<uint8_t>(version);
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "covers"));
    int i = tag.AddFrame("APIC");
    ASSERT_TRUE(tag.SetUnicodeCoverPictureFromFile(i, "cover", img.path, img.mime, 3)) << img.name;
    ASSERT_EQ(tag.SaveToFile(file), 0);
    Bytes saved = ReadFile(file);
    EXPECT_EQ(Hash(saved, saved.size() - audio.size()), Hash(audio));

    TID3v2Tag back;
    ASSERT_EQ(back.LoadFromFile(file), 0);
    ASSERT_EQ(back.CoverArtCount(), 1);
    TMemoryStream out;
    std::string mime, description;
    int type = -1;
    ASSERT_TRUE(back.GetUnicodeCoverPictureStream(back.FrameExists("APIC"), out, mime, description, type));
    EXPECT_EQ(mime, img.mime);
    EXPECT_EQ(description, "cover");
    EXPECT_EQ(type, 3);
    // The picture must come back byte for byte as the image file holds it.
    EXPECT_TRUE(out.Bytes() == data) << img.name << ": not byte-exact";

    int taglibVersion = 0;
    std::vector<PeerPicture> taglib = TagLibPictures(file, taglibVersion);
    // TagLib must see the major version that was set before saving.
    EXPECT_EQ(taglibVersion, version);
    EXPECT_EQ(taglib.size(), 1u);
    ExpectPicture(taglib, 0, img.mime, "cover", 3, data, "TagLib " + img.name);

    // Without mutagen only its part is left out, since the TagLib checks above have already run.
    if (!ctest::HaveMutagen()) continue;
    int mutagenVersion = 0;
    std::vector<PeerPicture> mutagen = MutagenPictures(file, mutagenVersion);
    EXPECT_EQ(mutagenVersion, version);
    EXPECT_EQ(mutagen.size(), 1u);
    ExpectPicture(mutagen, 0, img.mime, "cover", 3, data, "mutagen " + img.name);
  }
  // The test is marked skipped after the loop, so a run without mutagen shows that this part did
  // not happen even though the rest passed.
  if (!ctest::HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
}

// The arguments are the output path, major version, text encoding, MIME type, picture type, the
// description as hex of its UTF-8 bytes, and the image path. The tag is saved in that major
// version.
const char kMutagenWritePicture[] = R"(
import sys
from mutagen import id3
path, version, encoding, mime, ptype, desc, image = sys.argv[1:8]
tags = id3.ID3()
with open(image, 'rb') as f:
    data = f.read()
tags.add(id3.APIC(encoding=int(encoding), mime=mime, type=int(ptype),
                  desc=bytes.fromhex(desc).decode('utf-8'), data=data))
tags.save(path, v2_version=int(version))
)";

TEST_P(PicturePeers, CoversPeersWriteReadTheSameHere) {
  const int version = GetParam();
  TempDir dir;
  std::vector<Image> images = MakeImages(dir);
  if (images.empty()) GTEST_SKIP() << "neither ffmpeg nor the tag corpus is available";
  // The description has characters outside ASCII, so each writer's text encoding is exercised.
  const std::string description = "Pochette \xC3\xA9t\xC3\xA9 \xE5\xB1\xB1";
  for (const Image& img : images) {
    const Bytes data = ReadFile(img.path);
    // TagLib, in UTF-16.
    const std::string byTagLib = dir / "taglib.mp3";
    WriteFile(byTagLib, MpegAudio(8, 32));
    {
      TagLib::MPEG::File f(byTagLib.c_str(), false);
      // addFrame hands the frame to the tag, which owns it from then on, so it is not deleted
      // here.
      auto* pic = new TagLib::ID3v2::AttachedPictureFrame();
      pic->setTextEncoding(TagLib::String::UTF16);
      pic->setMimeType(img.mime);
      pic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      pic->setDescription(TagLib::String(description, TagLib::String::UTF8));
      pic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(data.data()),
                                         static_cast<unsigned>(data.size())));
      f.ID3v2Tag(true)->addFrame(pic);
      // StripOthers leaves only the ID3v2 tag, and the last argument picks the major version under
      // test.
      ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                         version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
    }
    std::vector<std::pair<std::string, std::string>> files = {{"TagLib", byTagLib}};
    if (ctest::HaveMutagen()) {
      // mutagen, in UTF-8 where the version has it, else in UTF-16.
      const std::string byMutagen = dir / "mutagen.mp3";
      WriteFile(byMutagen, MpegAudio(8, 33));
      int status = 0;
      // The picture type passed is 6, unlike TagLib's front cover (3), so each writer's value is
      // checked separately below.
      ctest::RunMutagen(kMutagenWritePicture,
                        {byMutagen, std::to_string(version), version == 4 ? "3" : "1", img.mime, "6",
                         Hex(description), img.path},
                        &status);
      ASSERT_EQ(status, 0) << "mutagen could not write " << byMutagen;
      files.push_back({"mutagen", byMutagen});
    }
    // Every file is loaded here and must give the writer's version, the description as UTF-8 and
    // the image bytes unchanged.
    for (const auto& [who, path] : files) {
      TID3v2Tag tag;
      ASSERT_EQ(tag.LoadFromFile(path), 0) << who;
      EXPECT_EQ(tag.MajorVersion, version) << who;
      TMemoryStream out;
      std::string mime, back;
      int type = -1;
      ASSERT_TRUE(tag.GetUnicodeCoverPictureStream("APIC", out, mime, back, type)) << who;
      EXPECT_EQ(mime, img.mime) << who;
      EXPECT_EQ(back, description) << who;
      EXPECT_EQ(type, who == "TagLib" ? 3 : 6) << who;
      EXPECT_TRUE(out.Bytes() == data) << who << " " << img.name << ": not byte-exact";
    }
  }
}

// The test names end in v2_3 and v2_4.
INSTANTIATE_TEST_SUITE_P(Versions, PicturePeers, ::testing::Values(3, 4),
                         [](const auto& info) { return "v2_" + std::to_string(info.param); });

}  // namespace
