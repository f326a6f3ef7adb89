// Saves and removals that used to report success while damaging the file or doing nothing: a
// tag put in front of another container's data, a 2.3 tag with unsynchronisation saved as
// 2.4, tag removal from the chunk containers, an RF64 file whose ds64 sizes were never filled
// in, and an AIFF whose numbers overflow the bit rate. Results are checked against the bytes
// and, where they read the format, against mutagen and TagLib.
#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

#include <climits>
#include <cstring>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Containers.h"

using namespace id3test;

namespace {

std::string MutagenPictureHex(const std::string& path) {
  return ctest::RunMutagen(R"(
import sys, mutagen.id3
print(mutagen.id3.ID3(sys.argv[1]).getall('APIC')[0].data.hex())
)",
                           {path});
}

// ---- another container's signature at the start

struct ForeignCase {
  const char* Name;
  Bytes Start;
};

TEST(TagSaveFaults, FileOfAnotherContainerIsRefusedAndUntouched) {
  const ForeignCase cases[] = {
      {"Ogg", S("OggS")},
      {"FLAC", S("fLaC")},
      {"MP4", Cat({B({0, 0, 0, 0x20}), S("ftypM4A ")})},
      {"Matroska", B({0x1A, 0x45, 0xDF, 0xA3})},
      {"ASF", B({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00,
                 0x62, 0xCE, 0x6C})},
      {"APE", S("MAC ")},
      {"Musepack 8", S("MPCK")},
      {"Musepack 7", S("MP+")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "file";
    ExpectSaveRefused(path, Cat({c.Start, MpegAudio(3, 7)}));
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}

TEST(TagSaveFaults, RealOggAndFlacFilesKeepTheirStart) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  for (const char* name : {"a.ogg", "a.flac"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    ASSERT_TRUE(ctest::MakeMedia("sine=d=0.3", "", path));
    const Bytes original = ReadFile(path);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
    EXPECT_EQ(tag.SaveToFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_EQ(ReadFile(path), original);
  }
}

TEST(TagSaveFaults, DataWithoutAForeignSignatureStillTakesATag) {
  TempDir dir;
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"MPEG audio", MpegAudio(3, 1)},
      {"empty file", {}},
      {"bare tag", Tag(3, 0, Frame23("TALB", Text0("Album")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "x.mp3";
    WriteFile(path, c.Data);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(again.GetUnicodeText("TIT2"), "Title");
  }
}

// ---- a 2.3 tag with unsynchronisation, saved as 2.4

TEST(TagSaveFaults, UnsynchronisedV23TagSavedAsV24StaysReadable) {
  // Picture bytes with FF 00 and FF E0 pairs, as in any JPEG: the ones unsynchronisation
  // changes.
  const Bytes picture = B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0x00, 0x01, 0xFF, 0xFF,
                           0x00, 0x7F, 0xFF, 0xF0, 0x42});
  const Bytes apic = Cat({B({0}), S("image/jpeg"), B({0, 3, 0}), picture});
  const Bytes area = Cat({Frame23("TIT2", Text0("Song")), Frame23("APIC", apic)});
  const Bytes unsynced = Unsynchronise(area);
  ASSERT_NE(unsynced, area);
  const Bytes tagBytes = Cat({S("ID3"), B({3, 0, 0x80}), SyncSafe(uint32_t(unsynced.size())), unsynced});

  TempDir dir;
  const std::string path = dir / "u.mp3";
  const Bytes audio = MpegAudio(4, 3);
  WriteFile(path, Cat({tagBytes, audio}));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  tag.MajorVersion = 4;
  ASSERT_EQ(tag.SaveToFile(path), 0);

  const Bytes saved = ReadFile(path);
  ASSERT_GE(saved.size(), 10u);
  EXPECT_EQ(saved[3], 4);
  const uint32_t size = ctest::TagTotalSize(saved.data(), saved.size());
  ASSERT_GT(size, 0u);
  EXPECT_EQ(Bytes(saved.begin() + size, saved.end()), audio);

  // Every reader must see the picture as it was before the first save.
  TagLib::MPEG::File f(path.c_str());
  ASSERT_TRUE(f.ID3v2Tag());
  auto frames = f.ID3v2Tag()->frameListMap()["APIC"];
  ASSERT_EQ(frames.size(), 1u);
  auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
  ASSERT_TRUE(pic);
  const TagLib::ByteVector seen = pic->picture();
  EXPECT_EQ(Bytes(seen.begin(), seen.end()), picture);
  if (HaveMutagen()) {
    std::string hex = MutagenPictureHex(path);
    EXPECT_EQ(ctest::Unhex(hex.substr(0, hex.find('\n'))),
              std::string(picture.begin(), picture.end()));
    EXPECT_EQ(ctest::MutagenTextFrames(path)["TIT2"], "Song");
  }
  TID3v2Tag again;
  ASSERT_EQ(again.LoadFromFile(path), 0);
  TMemoryStream got;
  std::string mime, description;
  int type = 0;
  ASSERT_TRUE(again.GetUnicodeCoverPictureStream("APIC", got, mime, description, type));
  EXPECT_EQ(got.Bytes(), picture);
}

// ---- removing the tag from containers

struct RemovalCase {
  const char* Name;
  const char* FileName;
  Bytes Original;
};

std::vector<RemovalCase> RemovalCases() {
  Bytes rf64 = ctest::MakeWave(1, 8000, 16, 300);
  // ds64 right after the form type, sizes filled in, offset 4 all ones.
  Bytes ds64 = Cat({S("ds64"), B({28, 0, 0, 0}), Bytes(28, 0)});
  rf64.insert(rf64.begin() + 12, ds64.begin(), ds64.end());
  std::memcpy(rf64.data(), "RF64", 4);
  for (int i = 0; i < 4; ++i) rf64[4 + i] = 0xFF;
  const uint64_t riff = rf64.size() - 8;
  for (int i = 0; i < 8; ++i) rf64[20 + i] = uint8_t(riff >> (8 * i));
  return {
      {"WAVE", "a.wav", ctest::MakeWave(2, 8000, 16, 301, {{"LIST", S("INFOISFT")}})},
      {"RF64", "a.rf64", rf64},
      {"AIFF", "a.aiff", ctest::MakeAiff(1, 8000, 8, 333)},
      {"AIFC", "a.aifc", ctest::MakeAiff(2, 22050, 16, 100, true)},
      {"DSF", "a.dsf", ctest::MakeDsf(2, 2822400, 8 * 4096)},
  };
}

// Puts the case's file at Path, saves a tag into it and removes that tag again; both steps
// must succeed and the save must have changed the file.
void SaveThenRemoveTag(const RemovalCase& Case, const std::string& Path) {
  WriteFile(Path, Case.Original);
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "To be removed"));
  ASSERT_EQ(tag.SaveToFile(Path), 0);
  ASSERT_NE(ReadFile(Path), Case.Original);
  ASSERT_EQ(RemoveID3v2TagFromFile(Path), 0);
}

TEST(TagSaveFaults, RemovingTheTagFromAContainerGivesTheFileBackWithoutIt) {
  TempDir dir;
  for (const auto& c : RemovalCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / c.FileName;
    ASSERT_NO_FATAL_FAILURE(SaveThenRemoveTag(c, path));
    // The tag went on after the last chunk (DSF: the audio), so without it the file is the
    // original byte for byte: sizes, pointer and all.
    EXPECT_EQ(ReadFile(path), c.Original);
    TID3v2Tag again;
    EXPECT_EQ(again.LoadFromFile(path), ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
    // Nothing left to remove is no failure either.
    EXPECT_EQ(RemoveID3v2TagFromFile(path), 0);
    EXPECT_EQ(ReadFile(path), c.Original);
  }
  EXPECT_EQ(dir.List().size(), RemovalCases().size());
}

TEST(TagSaveFaults, RemovingATagChunkInTheMiddleMovesTheRestUp) {
  // A tag chunk with another chunk after it; an odd size, so its pad byte goes with it.
  const Bytes tagBytes = Tag(3, 0, Frame23("TIT2", Text0("Mid")), 4);
  ASSERT_EQ(tagBytes.size() % 2, 1u);
  const Bytes wave = ctest::MakeWave(1, 8000, 8, 101, {{"id3 ", tagBytes}, {"LIST", S("INFOISFT")}});
  TempDir dir;
  const std::string path = dir / "mid.wav";
  WriteFile(path, wave);
  const ctest::ChunkLayout before = ctest::CheckChunks(wave);
  ASSERT_TRUE(before.Ok) << before.Error;
  ASSERT_TRUE(before.Find("id3 "));

  ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
  const Bytes after = ReadFile(path);
  const ctest::ChunkLayout layout = ctest::CheckChunks(after);
  ASSERT_TRUE(layout.Ok) << layout.Error;
  EXPECT_FALSE(layout.Find("id3 "));
  ASSERT_TRUE(layout.Find("LIST"));
  EXPECT_EQ(after.size(), wave.size() - 8 - tagBytes.size() - 1);
  EXPECT_EQ(layout.ContainerSize, after.size() - 8);

  TagLib::RIFF::WAV::File f(path.c_str());
  EXPECT_TRUE(f.isValid());
  EXPECT_FALSE(f.hasID3v2Tag());
  ASSERT_TRUE(layout.Find("data"));
  EXPECT_EQ(layout.Find("data")->Size, 101u);
}

TEST(TagSaveFaults, PeersFindNoTagAfterARemoval) {
  TempDir dir;
  for (const auto& c : RemovalCases()) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / c.FileName;
    ASSERT_NO_FATAL_FAILURE(SaveThenRemoveTag(c, path));
    const std::string kind = c.Name;
    if (kind == "WAVE") {
      TagLib::RIFF::WAV::File f(path.c_str());
      EXPECT_TRUE(f.isValid());
      EXPECT_FALSE(f.hasID3v2Tag());
    } else if (kind == "AIFF" || kind == "AIFC") {
      TagLib::RIFF::AIFF::File f(path.c_str());
      EXPECT_TRUE(f.isValid());
      EXPECT_FALSE(f.hasID3v2Tag());
    }
    if (HaveMutagen() && kind != "RF64") {
      EXPECT_EQ(ctest::RunMutagen("import sys, mutagen\nprint(mutagen.File(sys.argv[1]).tags)",
                                  {path}),
                "None\n");
    }
  }
}

TEST(TagSaveFaults, DamagedContainerIsNotTouchedByARemoval) {
  Bytes wave = ctest::MakeWave(1, 8000, 8, 100, {{"id3 ", Tag(3, 0, Frame23("TIT2", Text0("T")))}});
  wave.resize(wave.size() - 20);  // the tag chunk now reaches past the end
  TempDir dir;
  const std::string path = dir / "cut.wav";
  WriteFile(path, wave);
  EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_CORRUPT);
  EXPECT_EQ(ReadFile(path), wave);
}

// ---- RF64 files whose ds64 table was never filled in

TEST(TagSaveFaults, RF64WithAllOnesSizesIsRefused) {
  // A streaming writer's placeholder table: every 64-bit size all ones, a 32-bit data size.
  Bytes rf64 = ctest::MakeWave(1, 8000, 16, 200);
  Bytes ds64 = Cat({S("ds64"), B({28, 0, 0, 0}), Bytes(24, 0xFF), Bytes(4, 0)});
  rf64.insert(rf64.begin() + 12, ds64.begin(), ds64.end());
  std::memcpy(rf64.data(), "RF64", 4);
  for (int i = 0; i < 4; ++i) rf64[4 + i] = 0xFF;
  TempDir dir;
  const std::string path = dir / "ff.rf64";
  ExpectSaveRefused(path, rf64);
  EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_EQ(ReadFile(path), rf64);
}

// ---- AIFF numbers that overflow the bit rate

// The fuzzer's find, byte for byte: a COMM chunk with a plausible rate, an SSND size near
// 4 GiB and an "ID3 " chunk; the bit rate came out far past what an int holds (undefined
// behaviour). Hex, with ".N" for a run of N zero bytes.
Bytes FuzzerAiff() {
  const std::string text =
      "464f524d0000011e414946460200000000000000434f4d4d0000001200010000007d0010400eac44000000"
      "00000053534e44fefffffdd80000000c00000000000000000000000000007d0010400eac44000000000000"
      "53534e4400000000d80000000c00000000000000f9 .48 29 .102 494433200000001f49443303000000"
      "0000155449cd54320000000b00000068656c6c6f20776f720000";
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '.') {
      size_t end = text.find(' ', i);
      out.resize(out.size() + std::stoul(text.substr(i + 1, end - i - 1)), 0);
      i = end;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

TEST(TagSaveFaults, AiffWithOverflowingNumbersLoadsWithABoundedBitRate) {
  const Bytes found = FuzzerAiff();
  ASSERT_EQ(found.size(), 299u);
  // A sample rate near the double range's top does the same through a tiny play time.
  uint8_t huge[10];
  ctest::PutExtended80(1e300, huge);
  Bytes rate = ctest::MakeAiff(1, 8000, 8, 1000);
  const size_t comm = 12 + 8 + 8;  // FORM header, COMM header, channels, frames, size
  std::memcpy(rate.data() + comm, huge, 10);
  for (const Bytes& file : {found, rate}) {
    TMemoryStream stream(file.data(), file.size());
    TID3v2Tag tag;
    tag.LoadFromStream(stream);
    EXPECT_EQ(tag.SourceFileType(), sftAIFF);
    EXPECT_GE(tag.BitRate, 0);
    EXPECT_LE(tag.BitRate, INT_MAX);
  }
}

}  // namespace
