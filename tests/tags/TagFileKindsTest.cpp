// Which files a save may put an ID3v2 tag into: MPEG audio, ADTS AAC, the chunk containers and
// DSF, a file that already starts with a tag, and an empty one. Anything else is refused with 9
// and keeps every byte, however many MPEG frames it carries further in (a QuickTime file whose
// audio is MP3, a tracker module with MP3 samples).
#include <gtest/gtest.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// (Ogg, FLAC, MP4, Matroska, ASF, APE and Musepack 7 and 8 are in TagSaveFaultTest.cpp.)

// A tag saved into the file and into a stream of the same bytes is refused, and both keep
// every byte; no temporary file is left beside it.
void ExpectRefused(const std::string& path, const Bytes& original) {
  WriteFile(path, original);
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
  EXPECT_EQ(tag.SaveToFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(ReadFile(path) == original);
  TMemoryStream stream(original.data(), original.size());
  EXPECT_EQ(tag.SaveToStream(stream), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(stream.Bytes() == original);
}

Bytes Pad(Bytes b, size_t size) {
  b.resize(size, 0);
  return b;
}

Bytes At(size_t offset, const std::string& sig, size_t size) {
  Bytes b(size, 0x20);
  std::copy(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

struct HeaderCase {
  const char* Name;
  Bytes Start;  // MPEG frames follow it
};

TEST(TagFileKinds, FilesOfOtherKindsAreRefusedByteForByte) {
  const HeaderCase cases[] = {
      {"JPEG", B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0})},
      {"WavPack", Cat({S("wvpk"), B({0x20, 0, 0, 0, 0x10, 0x04})})},
      {"QuickTime without ftyp",
       Cat({B({0, 0, 0, 8}), S("wide"), B({0, 0, 0x0D, 0x08}), S("mdat")})},
      {"TTA", Cat({S("TTA1"), B({1, 0, 2, 0, 16, 0, 0x44, 0xAC, 0, 0})})},
      {"DSDIFF", Cat({S("FRM8"), B({0, 0, 0, 0, 0, 0, 0x10, 0}), S("DSD ")})},
      {"Shorten", Cat({S("ajkg"), B({2, 0xFB})})},
      {"MOD", At(1080, "M.K.", 1084)},
      {"S3M", At(44, "SCRM", 96)},
      {"XM", Pad(S("Extended Module: song"), 80)},
      {"IT", Pad(S("IMPMsong"), 192)},
      {"Musepack SV4", B({0x04, 0x00, 0x2A, 0x33, 0x10, 0x27, 0, 0})},
      {"Musepack SV5", B({0x05, 0x00, 0x2A, 0x33, 0x10, 0x27, 0, 0})},
      {"a few letters", S("Og")},
      {"zeros", Bytes(64, 0)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRefused(dir / "file", Cat({c.Start, MpegAudio(4, 3)}));
    ExpectRefused(dir / "file", c.Start);
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}

TEST(TagFileKinds, RealFilesOfOtherKindsAreRefusedByteForByte) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const struct {
    const char* File;
    const char* Source;
    const char* Args;
  } cases[] = {
      {"a.jpg", "testsrc=s=32x32:d=1", "-frames:v 1"},
      {"a.wv", "sine=d=0.3", ""},
      {"a.tta", "sine=d=0.3", ""},
      {"a.m4a", "sine=d=0.3", "-c:a aac"},
      {"a.mka", "sine=d=0.3", "-c:a libmp3lame"},
      {"a.mov", "sine=d=0.3", "-c:a libmp3lame"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string made = dir / c.File;
    ASSERT_TRUE(ctest::MakeMedia(c.Source, c.Args, made));
    Bytes original = ReadFile(made);
    ExpectRefused(made, original);
    if (std::string(c.File) == "a.mov") {
      // Without its "ftyp" atom the file starts with the atoms around MP3 frames.
      ASSERT_GT(original.size(), 32u);
      ASSERT_EQ(std::string(original.begin() + 4, original.begin() + 8), "ftyp");
      const size_t ftyp = (size_t(original[2]) << 8) | original[3];
      ExpectRefused(made, Bytes(original.begin() + static_cast<std::ptrdiff_t>(ftyp), original.end()));
    }
  }
}

// Saves a title into the file and checks that our reader finds it.
void ExpectSaved(const std::string& path) {
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(path), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "Title");
}

TEST(TagFileKinds, AudioFilesAndTheContainersStillTakeATag) {
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"MPEG frames", MpegAudio(3, 1)},
      {"one frame up to the end", MpegAudio(1, 2)},
      {"one frame and an ID3v1 record", Cat({MpegAudio(1, 2), Pad(S("TAGtitle"), 128)})},
      {"one frame and an APE tag", Cat({MpegAudio(1, 2), Pad(S("APETAGEX"), 32)})},
      {"empty file", {}},
      {"bare tag", Tag(3, 0, Frame23("TALB", Text0("Album")))},
      {"tag in front of anything", Cat({Tag(3, 0, Frame23("TALB", Text0("Album"))), S("fLaC")})},
      {"WAVE", ctest::MakeWave(1, 8000, 16, 100)},
      {"AIFC", ctest::MakeAiff(1, 8000, 8, 100, true)},
      {"DSF", ctest::MakeDsf(1, 2822400, 64)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "x", c.Data);
    ExpectSaved(dir / "x");
  }
}

TEST(TagFileKinds, EncodedAudioStillTakesATag) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const struct {
    const char* File;
    const char* Args;
    bool Container;  // else the tag goes in front of the untouched file
  } cases[] = {
      {"a.mp3", "-c:a libmp3lame -id3v2_version 0", false},
      {"a.mp2", "-c:a mp2", false},
      {"mpeg2.mp3", "-ar 22050 -c:a libmp3lame -id3v2_version 0", false},
      {"a.aac", "-c:a aac -f adts", false},
      {"rf64.wav", "-rf64 always", true},
      {"float.aifc", "-c:a pcm_f32be -f aiff", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string path = dir / c.File;
    ASSERT_TRUE(ctest::MakeMedia("sine=d=0.2", c.Args, path));
    const Bytes original = ReadFile(path);
    const std::string audio = c.Container ? ctest::AudioMd5(path) : "";
    ExpectSaved(path);
    const Bytes after = ReadFile(path);
    if (c.Container) {
      EXPECT_EQ(ctest::AudioMd5(path), audio);
    } else {
      const uint32_t tag = ctest::TagTotalSize(after.data(), after.size());
      ASSERT_GT(tag, 0u);
      EXPECT_TRUE(Bytes(after.begin() + tag, after.end()) == original);
    }
  }
}

}  // namespace
