// Interoperability with two independent ID3v2 implementations, TagLib (linked into the tag
// tests only) and mutagen (through tests/tags/ID3v2MutagenTool.py): tags we write read the
// same in both, and tags they write read the same in ours.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

using namespace id3test;
using ctest::Hex;
using ctest::Unhex;

namespace {

using Texts = std::map<std::string, TStringList>;
// Pictures are compared by byte count and CRC-32, since that is all the mutagen tool reports; the
// defaulted operator== compares both fields.
struct Picture {
  size_t size = 0;
  uint32_t crc = 0;
  bool operator==(const Picture&) const = default;
};
// What one reader reports for a file: text values by identifier, pictures by identifier, and the
// tag's major version.
struct View {
  Texts texts;
  std::map<std::string, Picture> pictures;
  int version = 0;
};

// zlib's crc32 starting from 0; the size is narrowed to uInt.
uint32_t Crc(const Bytes& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

std::string Tool() { return std::string(CADENZO_SOURCE_DIR) + "/tests/tags/ID3v2MutagenTool.py"; }

// The tool prints one record per line: "V" with the version, "T" with an identifier and
// hex-encoded values, or "P" with an identifier, byte count and CRC. Lines of any other kind are
// skipped. A non-zero exit status is recorded as a failure, but whatever output there was is still
// parsed.
View ReadWithMutagen(const std::string& path) {
  View v;
  int status = 0;
  std::istringstream lines(ctest::RunPythonFile(Tool(), {"read", path}, &status));
  EXPECT_EQ(status, 0) << "mutagen could not read " << path;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, id;
    words >> kind;
    if (kind == "V") {
      words >> v.version;
      continue;
    }
    words >> id;
    if (kind == "T") {
      std::string h;
      while (words >> h) v.texts[id].push_back(Unhex(h));
    } else if (kind == "P") {
      // operator[] creates the picture entry, then the size and CRC are read into it in that
      // order.
      words >> v.pictures[id].size >> v.pictures[id].crc;
    }
  }
  return v;
}

// Arguments are "write", the path, the version and the encoding number, then one "ID=v1,v2"
// argument per frame, with each value passed through Hex and the values joined by commas.
void WriteWithMutagen(const std::string& path, int version, int encoding, const Texts& texts) {
  std::vector<std::string> args{"write", path, std::to_string(version), std::to_string(encoding)};
  for (const auto& [id, values] : texts) {
    std::string arg = id + "=";
    for (size_t i = 0; i < values.size(); ++i) arg += (i ? "," : "") + Hex(values[i]);
    args.push_back(arg);
  }
  int status = 0;
  ctest::RunPythonFile(Tool(), args, &status);
  // The command line is built only for the failure message below.
  std::string cmd = Tool();
  for (const std::string& a : args) cmd += " " + a;
  ASSERT_EQ(status, 0) << cmd;
}

// to8Bit(true) gives UTF-8, matching the std::string texts used for comparison.
std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

// The file is opened without reading audio properties. Picture frames are reported by size and
// CRC, and text frames by every field. TXXX is skipped because in TagLib the user text frame
// derives from TextIdentificationFrame; ReadWithUs skips it too, so the two views stay comparable.
View ReadWithTagLib(const std::string& path) {
  View v;
  TagLib::MPEG::File file(path.c_str(), false);
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
  // ID3v2Tag() without create returns null when the file has no ID3v2 tag.
  if (!tag) {
    ADD_FAILURE() << "TagLib found no tag in " << path;
    return v;
  }
  v.version = static_cast<int>(tag->header()->majorVersion());
  for (TagLib::ID3v2::Frame* frame : tag->frameList()) {
    std::string id(frame->frameID().data(), frame->frameID().size());
    if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      TagLib::ByteVector data = pic->picture();
      Bytes bytes(data.data(), data.data() + data.size());
      v.pictures[id] = {bytes.size(), Crc(bytes)};
    } else if (auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
      if (id == "TXXX") continue;
      for (const auto& s : text->fieldList()) v.texts[id].push_back(Utf8(s));
    }
  }
  return v;
}

// Reads every frame whose identifier starts with 'T', except TXXX, through the multi-value getter.
// The getter's result is ignored, but texts[id] is created anyway, so a frame that fails to read
// shows up as an empty list and fails the comparison.
Texts ReadWithUs(TID3v2Tag& tag) {
  Texts texts;
  for (int i = 0; i < tag.FrameCount; ++i) {
    std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id.empty() || id[0] != 'T' || id == "TXXX") continue;
    tag.GetUnicodeTextMultiple(i, texts[id]);
  }
  return texts;
}

// The texts of the write tests: Latin-1 letters, CJK, characters beyond the BMP, several values.
const std::string kLatin = "Déjà vu à la carte, ½ ÿ Ü";
const std::string kCJK = "山田太郎の音楽 한국어";
const std::string kNonBMP = "𝄞 clef 🎵 notes 𠀋";

// The parameter is the tag's major version, 3 or 4.
class ID3v2WeWrite : public ::testing::TestWithParam<int> {};

TEST_P(ID3v2WeWrite, PeersReadTheSameTexts) {
  const int version = GetParam();
  TempDir dir;
  const std::string file = dir / "ours.mp3";
  WriteFile(file, MpegAudio(10, 21));

  TID3v2Tag tag;
  tag.MajorVersion = static_cast<uint8_t>(version);
  Texts expected;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", kLatin));
  expected["TIT2"] = {kLatin};
  ASSERT_TRUE(tag.SetText("TALB", kLatin));
  expected["TALB"] = {kLatin};
  ASSERT_TRUE(tag.SetUnicodeTextMultiple("TPE1", {kCJK, kNonBMP, "Plain"}));
  expected["TPE1"] = {kCJK, kNonBMP, "Plain"};
  ASSERT_TRUE(tag.SetUnicodeText("TCOM", kNonBMP + " " + kCJK));
  expected["TCOM"] = {kNonBMP + " " + kCJK};
  // TOPE gets a hand-made body: encoding 0, then "Alpha" and "Beta" separated by a zero byte. All
  // three readers must see it as two values.
  int i = tag.AddFrame("TOPE");
  Bytes latinValues = Cat({B({0}), S("Alpha"), B({0}), S("Beta")});
  tag.Frames[i]->Stream.LoadFromBuffer(latinValues.data(), latinValues.size());
  expected["TOPE"] = {"Alpha", "Beta"};
  // UTF-8 text encoding is used only for the 2.4 tag.
  if (version == 4) {
    ASSERT_TRUE(tag.SetUTF8Text("TPE2", kCJK + " " + kNonBMP));
    expected["TPE2"] = {kCJK + " " + kNonBMP};
  }
  ASSERT_EQ(tag.SaveToFile(file), 0);

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  // Our own read-back is checked before the peers, so a failure there points at the writer rather
  // than the peers.
  EXPECT_EQ(ReadWithUs(back), expected);

  View taglib = ReadWithTagLib(file);
  EXPECT_EQ(taglib.version, version);
  EXPECT_EQ(taglib.texts, expected);
  // The skip comes after the TagLib checks, so those still run when mutagen is missing.
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  View mutagen = ReadWithMutagen(file);
  EXPECT_EQ(mutagen.version, version);
  EXPECT_EQ(mutagen.texts, expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, ID3v2WeWrite, ::testing::Values(3, 4),
                         [](const auto& info) { return "v2_" + std::to_string(info.param); });

TEST(ID3v2Interop, UnsynchronisedVersion23TagWithAPictureFullOfFFBytes) {
  TempDir dir;
  const std::string file = dir / "unsync.mp3";
  Bytes audio = MpegAudio(10, 22);
  WriteFile(file, audio);

  // A picture that is nearly all FF, with FF E0.., FF 00 and a final FF among it.
  Bytes picture(5000, 0xFF);
  // Some FF bytes are followed by 0xE0 + k % 32, always in E0..FF. For example, k = 7 puts E7
  // after the FF at index 6, a false sync pair that unsynchronisation must break up.
  for (size_t k = 7; k < picture.size(); k += 97) picture[k] = static_cast<uint8_t>(0xE0 + k % 32);
  // These place FF 00 pairs in the data. Neither loop reaches index 4999, so the picture still
  // ends in FF.
  for (size_t k = 11; k < picture.size(); k += 131) picture[k] = 0x00;
  Bytes apic = Cat({B({0}), S("image/jpeg"), B({0, 3}), S("cover"), B({0}), picture});

  TID3v2Tag tag;
  tag.MajorVersion = 3;
  tag.Unsynchronised = true;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Before " + kCJK));
  int i = tag.AddFrame("APIC");
  tag.Frames[i]->Stream.LoadFromBuffer(apic.data(), apic.size());
  ASSERT_TRUE(tag.SetUnicodeTextMultiple("TPE1", {kNonBMP, "ÿÿ"}));  // FF bytes in text too
  ASSERT_TRUE(tag.SetText("TALB", "ÿ"));  // a body ending in FF 00
  ASSERT_EQ(tag.SaveToFile(file), 0);

  Bytes written = ReadFile(file);
  // Byte 5 of the header holds the tag flags, and 0x80 is the unsynchronisation flag. Bytes 6 to 9
  // hold the sync-safe size of the body that follows the 10-byte header.
  ASSERT_EQ(written[5] & 0x80, 0x80);
  uint32_t body = 0;
  DecodeSyncSafeInteger(written.data() + 6, 4, body);
  // Every adjacent byte pair in the tag body is checked: after unsynchronisation, no FF may be
  // followed by a byte of E0 or above.
  for (size_t k = 11; k < 10 + body; ++k)
    ASSERT_FALSE(written[k - 1] == 0xFF && written[k] >= 0xE0) << "false sync at " << k;
  // The bytes after the tag must hash the same as the audio that was written, so saving did not
  // disturb the audio.
  EXPECT_EQ(Hash(written, 10 + body), Hash(audio));

  Texts expected{{"TIT2", {"Before " + kCJK}}, {"TPE1", {kNonBMP, "ÿÿ"}}, {"TALB", {"ÿ"}}};
  Picture expectedPicture{picture.size(), Crc(picture)};

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  EXPECT_EQ(ReadWithUs(back), expected);
  ASSERT_GE(back.FrameExists("APIC"), 0);
  // The whole APIC body must come back byte for byte, so the unsynchronisation is fully undone on
  // load.
  EXPECT_EQ(Body(*back.Frames[back.FrameExists("APIC")]), apic);

  View taglib = ReadWithTagLib(file);
  EXPECT_EQ(taglib.texts, expected);
  EXPECT_EQ(taglib.pictures["APIC"], expectedPicture);
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  View mutagen = ReadWithMutagen(file);
  EXPECT_EQ(mutagen.texts, expected);
  EXPECT_EQ(mutagen.pictures["APIC"], expectedPicture);
}

// written holds the values handed to mutagen; read holds what our getter must return.
struct PeerCase {
  const char* name;
  int version, encoding;
  Texts written;  // as handed to the peer
  Texts read;     // as our multi-value getter returns them
};

class ID3v2MutagenWrites : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ID3v2MutagenWrites, WeReadTheSameTexts) {
  if (!HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  const PeerCase& c = GetParam();
  TempDir dir;
  const std::string file = dir / "peer.mp3";
  Bytes audio = MpegAudio(10, 23);
  WriteFile(file, audio);
  WriteWithMutagen(file, c.version, c.encoding, c.written);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  EXPECT_EQ(tag.MajorVersion, c.version);
  // After our read, one frame is added and the tag is saved. Mutagen must then read back every
  // value plus that frame, and the file must still end in the unchanged audio.
  EXPECT_EQ(ReadWithUs(tag), c.read);
  // And a save of ours keeps them for mutagen.
  ASSERT_TRUE(tag.SetUnicodeText("TCOP", "ours"));
  ASSERT_EQ(tag.SaveToFile(file), 0);
  View peer = ReadWithMutagen(file);
  Texts expected = c.read;
  expected["TCOP"] = {"ours"};
  EXPECT_EQ(peer.version, c.version);
  EXPECT_EQ(peer.texts, expected);
  Bytes now = ReadFile(file);
  EXPECT_EQ(Hash(now, now.size() - audio.size()), Hash(audio));
}

// The encoding numbers are the ID3v2 text encodings: 0 Latin-1, 1 UTF-16 with BOM, 2 UTF-16BE and
// 3 UTF-8. In the 2.3 cases, several written values come back from our getter as one value joined
// with "/". In the 2.4 cases they come back as separate values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ID3v2MutagenWrites,
    ::testing::Values(
        PeerCase{"v23_utf16_slash", 3, 1,
                 {{"TPE1", {"A", kCJK, kNonBMP}}, {"TIT2", {kNonBMP}}, {"TALB", {kLatin}}},
                 {{"TPE1", {"A/" + kCJK + "/" + kNonBMP}}, {"TIT2", {kNonBMP}}, {"TALB", {kLatin}}}},
        PeerCase{"v23_latin1", 3, 0,
                 {{"TIT2", {kLatin}}, {"TPE1", {"One", "Two"}}},
                 {{"TIT2", {kLatin}}, {"TPE1", {"One/Two"}}}},
        PeerCase{"v24_utf8", 4, 3,
                 {{"TPE1", {"A", kCJK, kNonBMP}}, {"TIT2", {kLatin + " " + kNonBMP}}},
                 {{"TPE1", {"A", kCJK, kNonBMP}}, {"TIT2", {kLatin + " " + kNonBMP}}}},
        PeerCase{"v24_utf16_marks", 4, 1,
                 {{"TPE1", {kCJK, "B", kNonBMP}}, {"TCON", {"Rock", "Pop"}}},
                 {{"TPE1", {kCJK, "B", kNonBMP}}, {"TCON", {"Rock", "Pop"}}}},
        PeerCase{"v24_utf16be", 4, 2,
                 {{"TIT2", {kCJK, kLatin}}},
                 {{"TIT2", {kCJK, kLatin}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ID3v2Interop, TagLibWritesWeRead) {
  for (int version : {3, 4}) {
    TempDir dir;
    const std::string file = dir / "taglib.mp3";
    Bytes audio = MpegAudio(10, 24);
    WriteFile(file, audio);
    {
      // The frame factory is shared across the process, so the default encoding is set to UTF-8
      // only for this save and put back to Latin-1 afterwards.
      TagLib::ID3v2::FrameFactory::instance()->setDefaultTextEncoding(TagLib::String::UTF8);
      TagLib::MPEG::File f(file.c_str(), false);
      TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
      auto* artists = new TagLib::ID3v2::TextIdentificationFrame("TPE1", TagLib::String::UTF8);
      TagLib::StringList values;
      for (const auto& s : {kCJK, std::string("B"), kNonBMP}) values.append(TagLib::String(s, TagLib::String::UTF8));
      artists->setText(values);
      tag->addFrame(artists);
      // The title contains "/" but is expected back as a single value in both versions.
      tag->setTitle(TagLib::String(kLatin + "/" + kNonBMP, TagLib::String::UTF8));
      tag->setAlbum(TagLib::String(kCJK, TagLib::String::UTF8));
      ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                         version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
      TagLib::ID3v2::FrameFactory::instance()->setDefaultTextEncoding(TagLib::String::Latin1);
    }
    TID3v2Tag ours;
    ASSERT_EQ(ours.LoadFromFile(file), 0) << version;
    EXPECT_EQ(ours.MajorVersion, version);
    // Byte 0 of a text body is its encoding. Only in 2.4 is TALB expected to be stored as UTF-8.
    if (version == 4) EXPECT_EQ(Body(*ours.Frames[ours.FrameExists("TALB")])[0], 3);  // UTF-8
    Texts expected{{"TPE1", {kCJK, "B", kNonBMP}}, {"TIT2", {kLatin + "/" + kNonBMP}}, {"TALB", {kCJK}}};
    EXPECT_EQ(ReadWithUs(ours), expected) << version;
    EXPECT_EQ(ReadWithTagLib(file).texts, expected) << version;
    // GetUnicodeText joins several values with CRLF.
    EXPECT_EQ(ours.GetUnicodeText("TPE1"), kCJK + "\r\nB\r\n" + kNonBMP);
  }
}

// A copy of a tag (Assign) saves a compressed frame with the decompressed size it announces:
// ffmpeg sizes its buffer from that number and drops a frame that announces 0.
TEST(ID3v2Interop, ACopiedCompressedFrameAnnouncesItsDecompressedSize) {
  if (!ctest::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
  const std::string title(120, 't');
  TID3v2Tag original;
  original.MajorVersion = 4;
  ASSERT_TRUE(original.SetUnicodeText("TIT2", title));
  TID3v2Frame& frame = *original.Frames[original.FrameExists("TIT2")];
  // The body size before compression; after the copy and save it must come back as the data length
  // value.
  const size_t plain = frame.Stream.ByteCount();
  ASSERT_TRUE(frame.Compress());
  TID3v2Tag copy;
  copy.Assign(original);
  TempDir dir;
  const std::string file = dir / "copy.mp3";
  WriteFile(file, MpegAudio(10, 25));
  ASSERT_EQ(copy.SaveToFile(file), 0);

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  const TID3v2Frame& read = *back.Frames[back.FrameExists("TIT2")];
  // Both the compression flag and the data-length flag must survive Assign and the save.
  EXPECT_TRUE(read.Compressed && read.DataLengthIndicator);
  EXPECT_EQ(read.DataLengthIndicatorValue, plain);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), title);
  int status = -1;
  // ffprobe prints only the title tag's value, so the full 120-character title must appear
  // followed by one newline.
  EXPECT_EQ(ctest::Run("ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 " +
                           ctest::Quote(file),
                       &status),
            title + "\n");
  EXPECT_EQ(status, 0);
}

}  // namespace
