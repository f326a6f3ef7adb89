// Removing the tag takes every tag away: each "ID3 " and "id3 " chunk of a container, and every
// ID3v2 tag that stands in front of the audio of an MPEG file, one after the other; the play time
// of such a file counts the audio only. Checked against the bytes, TagLib and ffprobe.
#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

#include <cmath>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

Bytes TitleTag(const std::string& title, size_t padding = 0, int version = 3) {
  const Bytes frame = version == 4 ? Frame24("TIT2", Text0(title)) : Frame23("TIT2", Text0(title));
  return Tag(version, 0, frame, padding);
}

bool TagLibSeesTag(const std::string& path, bool aiff) {
  if (aiff) {
    TagLib::RIFF::AIFF::File f(path.c_str());
    EXPECT_TRUE(f.isValid());
    return f.hasID3v2Tag();
  }
  TagLib::RIFF::WAV::File f(path.c_str());
  EXPECT_TRUE(f.isValid());
  return f.hasID3v2Tag();
}

TEST(TagRemoval, EveryTagChunkOfAContainerGoes) {
  const Bytes odd = TitleTag("Odd");  // an odd size: its pad byte goes with it
  ASSERT_EQ(odd.size() % 2, 1u);
  const struct {
    const char* Name;
    bool Aiff;
    Bytes File;
    std::vector<std::string> Left;  // the chunks after the removal
  } cases[] = {
      {"WAVE, ID3 and id3", false,
       ctest::MakeWave(1, 8000, 16, 50, {{"ID3 ", TitleTag("One")}, {"id3 ", TitleTag("Two")}}),
       {"fmt ", "data"}},
      {"WAVE, tags around another chunk", false,
       ctest::MakeWave(1, 8000, 16, 50,
                       {{"id3 ", odd}, {"LIST", S("INFOISFT")}, {"ID3 ", TitleTag("Two")}}),
       {"fmt ", "data", "LIST"}},
      {"AIFF, two ID3 chunks", true,
       ctest::MakeAiff(1, 8000, 8, 50, false, {{"ID3 ", TitleTag("One")}, {"ID3 ", odd}}),
       {"COMM", "SSND"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / (c.Aiff ? "a.aif" : "a.wav");
    WriteFile(path, c.File);
    ASSERT_TRUE(TagLibSeesTag(path, c.Aiff));
    ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
    const Bytes after = ReadFile(path);
    const ctest::ChunkLayout layout = ctest::CheckChunks(after);
    ASSERT_TRUE(layout.Ok) << layout.Error;
    std::vector<std::string> left;
    for (const auto& chunk : layout.Chunks) left.push_back(chunk.ID);
    EXPECT_EQ(left, c.Left);
    EXPECT_FALSE(TagLibSeesTag(path, c.Aiff));
    TID3v2Tag tag;
    EXPECT_EQ(tag.LoadFromFile(path), ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
  }
}

TEST(TagRemoval, EverySuccessiveTagInFrontOfMpegAudioGoes) {
  const Bytes audio = MpegAudio(5, 9);
  const struct {
    const char* Name;
    Bytes Tags;
  } cases[] = {
      {"two tags", Cat({TitleTag("One", 100), TitleTag("Two", 0, 4)})},
      {"three tags", Cat({TitleTag("One"), TitleTag("Two"), TitleTag("Three", 2000)})},
      {"padding between them", Cat({TitleTag("One"), Bytes(300, 0), TitleTag("Two")})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "a.mp3";
    WriteFile(path, Cat({c.Tags, audio}));
    ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
    EXPECT_TRUE(ReadFile(path) == audio);
  }
  // Zeros after the last tag are no tag, and stay in front of the audio.
  const std::string path = dir / "a.mp3";
  WriteFile(path, Cat({TitleTag("One"), Bytes(300, 0), audio}));
  ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
  EXPECT_TRUE(ReadFile(path) == Cat({Bytes(300, 0), audio}));
}

TEST(TagRemoval, PlayTimeOfAFileWithTwoTagsCountsTheAudioOnly) {
  if (!ctest::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
  const Bytes& audio = EncodedMp3();  // one second at 64 kbit/s, no VBR header
  ASSERT_FALSE(audio.empty());
  TempDir dir;
  const std::string path = dir / "a.mp3";
  // The second tag is as long as a second of the audio: counted as audio it would double it.
  WriteFile(path, Cat({TitleTag("One"), TitleTag("Two", 8000), audio}));
  const double probed = ctest::ProbeDuration(path);
  ASSERT_GT(probed, 0.9);
  TID3v2Tag tag;
  tag.ParseAudioAttributes = true;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "One");
  EXPECT_NEAR(tag.PlayTime(), probed, 0.05);

  ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
  EXPECT_TRUE(ReadFile(path) == audio);
  TagLib::MPEG::File f(path.c_str());
  EXPECT_TRUE(f.isValid());
  EXPECT_FALSE(f.hasID3v2Tag());
  EXPECT_NEAR(ctest::ProbeDuration(path), probed, 0.05);
}

}  // namespace
