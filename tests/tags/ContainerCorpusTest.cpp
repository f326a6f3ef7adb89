// The WAVE, AIFF and DSF files of the tag corpus (real files from other taggers and encoders):
// each loads with what an independent reader sees in it, and saves after an edit, twice (in
// place and grown), with the container tidy and the audio untouched. Skipped without the corpus.
#include <gtest/gtest.h>

#include <filesystem>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"

using namespace ctest;
namespace fs = std::filesystem;

namespace {

// One corpus file and what a load of it must show; a tagOffset of -1 means the load must report
// that no tag was found, and tagSize is then never checked, while channels and sampleRate are
// compared with the WAVE, AIFF or DSF info that matches kind.
struct CorpusFile {
  const char* name;
  TSourceFileType kind;
  int64_t tagOffset;  // -1: no tag
  uint32_t tagSize;
  int channels;
  double sampleRate;  // Hz, DSF: the DSD rate
};

const CorpusFile kFiles[] = {
    {"silence-2s-PCM-16000-08-ID3v23.wav", sftWAVE, 64172, 368, 2, 16000},
    {"silence-2s-PCM-16000-08-notags.wav", sftWAVE, -1, 0, 2, 16000},
    {"silence-2s-PCM-44100-16-ID3v23.wav", sftWAVE, 352974, 368, 2, 44100},
    {"11k-1ch-2s-silence.aif", sftAIFF, -1, 0, 1, 11025},
    {"48k-2ch-s16-silence.aif", sftAIFF, -1, 0, 2, 48000},
    {"8k-1ch-1s-silence.aif", sftAIFF, -1, 0, 1, 8000},
    {"8k-1ch-3.5s-silence.aif", sftAIFF, -1, 0, 1, 8000},
    {"8k-4ch-1s-silence.aif", sftAIFF, -1, 0, 4, 8000},
    {"with-id3.aif", sftAIFF, 16062, 1034, 1, 8000},
    {"2822400-1ch-0s-silence.dsf", sftDSF, -1, 0, 1, 2822400},
    {"5644800-2ch-s01-silence.dsf", sftDSF, -1, 0, 2, 5644800},
    {"with-id3.dsf", sftDSF, 92, 1055, 1, 2822400},
};

// The text frames as mutagen shows them: it presents a 2.3 year frame as the 2.4 date frame.
std::map<std::string, std::string> TextFrames(TID3v2Tag& tag) {
  // Only frames whose ID starts with 'T' are kept, and TXXX is left out, because a map keyed by ID
  // could hold just one of several TXXX frames; the TYER rename lets a 2.3 tag compare equal to
  // mutagen's output.
  std::map<std::string, std::string> out;
  for (int i = 0; i < tag.FrameCount; ++i) {
    std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id == "TYER") id = "TDRC";
    if (id[0] == 'T' && id != "TXXX") out[id] = tag.GetUnicodeText(i);
  }
  return out;
}

// Runs once for each entry of kFiles, named by the generator at the end of this file.
class ContainerCorpus : public ::testing::TestWithParam<CorpusFile> {};

}  // namespace

TEST_P(ContainerCorpus, LoadsAndSavesAfterAnEdit) {
  const CorpusFile& c = GetParam();
  const std::string corpus = CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "tag corpus not found at " << CADENZO_CORPUS_DIR;
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe") || !HaveMutagen())
    GTEST_SKIP() << "ffmpeg, ffprobe and mutagen are needed";
  TempDir dir;
  const std::string path = dir.File(c.name);
  // The corpus file is copied into a temporary directory so the saves below change only the copy;
  // owner write is added so those in-place saves can write the copy whatever permissions it came
  // with.
  fs::copy_file(corpus + "/" + c.name, path);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  // The audio MD5 and duration are taken before any edit, as the baseline that every save must
  // keep.
  const std::string md5 = AudioMd5(path);
  const double duration = ProbeDuration(path);
  ASSERT_FALSE(md5.empty());
  // DSF has no chunk list to check, so it counts as tidy; a WAVE or AIFF file that already fails
  // CheckChunks is not held to a tidy layout after the save either.
  const bool tidy = c.kind == sftDSF || CheckChunks(ReadFileBytes(path)).Ok;

  TID3v2Tag tag;
  // The result is kept rather than asserted, because an untagged file must return NO_TAG_FOUND and
  // still fill in its format info.
  const int loaded = tag.LoadFromFile(path);
  EXPECT_EQ(tag.SourceFileType(), c.kind);
  auto theirs = MutagenTextFrames(path);
  if (c.tagOffset < 0) {
    EXPECT_EQ(loaded, ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
  } else {
    ASSERT_EQ(loaded, 0);
    EXPECT_EQ(tag.Position(), c.tagOffset);
    EXPECT_EQ(tag.Size, c.tagSize);
    EXPECT_EQ(TextFrames(tag), theirs);
  }
  switch (c.kind) {
    case sftWAVE:
      EXPECT_EQ(tag.WAVInfo.Channels, c.channels);
      EXPECT_EQ(tag.WAVInfo.SamplesPerSec, c.sampleRate);
      EXPECT_NEAR(tag.FPlayTime, duration, duration * 0.01);
      break;
    case sftAIFF:
      EXPECT_EQ(tag.AIFFInfo.Channels, c.channels);
      EXPECT_EQ(tag.AIFFInfo.SampleRate, c.sampleRate);
      EXPECT_NEAR(tag.FPlayTime, duration, duration * 0.01);
      break;
    default:
      EXPECT_EQ(static_cast<int>(tag.DSFInfo.ChannelNumber), c.channels);
      EXPECT_EQ(tag.DSFInfo.SamplingFrequency, c.sampleRate);
      // For DSF the play time must equal the sample count divided by the rate exactly, rather than
      // being compared with ffprobe.
      EXPECT_DOUBLE_EQ(tag.FPlayTime, double(tag.DSFInfo.SampleCount) / c.sampleRate);
      break;
  }

  // An edit that fits the old space where there is one, then one that does not.
  for (const std::string& title : {std::string("Edited"), std::string(9000, 'e')}) {
    // The first title fits the old tag's space where there is one; the second, 9000 characters,
    // cannot, so the tag must grow.
    SCOPED_TRACE(title.size());
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", title));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    // Only the title changes in the expected frames, so the mutagen and reload comparisons also
    // prove that every other text frame survived.
    theirs["TIT2"] = title;
    EXPECT_EQ(AudioMd5(path), md5);
    Bytes file = ReadFileBytes(path);
    TMemoryStream s(file.data(), file.size());
    TContainerTagInfo info = FindContainerTag(s);
    EXPECT_FALSE(info.Damaged);
    ASSERT_TRUE(info.HasTag);
    if (c.kind == sftDSF) {
      // A DSF save must leave the header's total size equal to the file's length, with the tag
      // running from the metadata pointer to the end of the file.
      EXPECT_EQ(info.DSFTotalSize, file.size());
      EXPECT_EQ(info.DSFMetadataPointer + info.TagSize, file.size());
    } else {
      EXPECT_NEAR(ProbeDuration(path), duration, 1e-6);
      if (tidy) {
        ChunkLayout L = CheckChunks(file);
        EXPECT_TRUE(L.Ok) << L.Error;
      }
    }
    EXPECT_EQ(MutagenTextFrames(path), theirs);
    // A fresh load confirms the saved tag reads back, and an equal frame count shows that non-text
    // frames were not dropped.
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(TextFrames(again), theirs);
    EXPECT_EQ(again.FrameCount, tag.FrameCount) << "pictures and other frames stay";
  }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_',
// e.g. "with-id3.aif" becomes "with_id3_aif".
INSTANTIATE_TEST_SUITE_P(Files, ContainerCorpus, ::testing::ValuesIn(kFiles),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
