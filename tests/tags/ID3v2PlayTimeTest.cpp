// The tag's play time: what the loader stored, the length frame, the VBR header's frame count
// at the real duration of a frame, and the CBR estimate from the file's size without its tags.
#include <gtest/gtest.h>

#include "ContainerTestSupport.h"
#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v1Library.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
using namespace frametest;

namespace {

struct VBRCase {
  const char* name;
  TMPEGVersion version;
  TMPEGLayer layer;
  uint32_t sampleRate;
  int64_t frames;
  double seconds;
};

// Duration is frames × samples per frame ÷ rate. MPEG-1 layer III uses 1152 samples, MPEG-2 and
// 2.5 layer III 576, layer II 1152 and layer I 384. For example, 10000 × 576 ÷ 8000 = 720 s.
const VBRCase kVBRCases[] = {
    {"mpeg1Layer3At44k", tmpegv1, tmpegl3, 44100, 10000, 10000 * 1152 / 44100.0},  // 261.2 s
    {"mpeg25Layer3At8k", tmpegv25, tmpegl3, 8000, 10000, 720},
    {"mpeg2Layer3At22k", tmpegv2, tmpegl3, 22050, 10000, 10000 * 576 / 22050.0},
    {"mpeg1Layer2At32k", tmpegv1, tmpegl2, 32000, 10000, 360},
    {"mpeg1Layer1At48k", tmpegv1, tmpegl1, 48000, 10000, 80},
    {"noFrameCount", tmpegv1, tmpegl3, 44100, 0, 0},
};

class VBRPlayTime : public ::testing::TestWithParam<VBRCase> {};

TEST_P(VBRPlayTime, FrameCountTimesTheFramesDuration) {
  const VBRCase& c = GetParam();
  TID3v2Tag tag;
  tag.FSourceFileType = sftMPEG;
  tag.MPEGInfo.VBR = true;
  tag.MPEGInfo.Version = c.version;
  tag.MPEGInfo.Layer = c.layer;
  tag.MPEGInfo.SampleRate = c.sampleRate;
  tag.MPEGInfo.FrameCount = c.frames;
  // A bit rate and a path that does not exist are set so no size-based estimate can stand in. The
  // noFrameCount case must then come out as 0.
  tag.BitRate = 128;
  tag.FileName = "/nonexistent/file.mp3";
  EXPECT_NEAR(tag.PlayTime(), c.seconds, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Headers, VBRPlayTime, ::testing::ValuesIn(kVBRCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first frame carries a Xing header with the stream's frame count; a few plain frames
// follow.
Bytes XingStream(const Bytes& header, size_t frameSize, size_t sideInfo, uint32_t frames) {
  // The side information after the four header bytes is left zeroed. Then come "Xing", flags 3
  // meaning the frame and byte fields are both present, the frame count and the byte count.
  Bytes first = header;
  first.resize(4 + sideInfo, 0);
  Bytes xing = Cat({S("Xing"), BE32(3), BE32(frames), BE32(frames * static_cast<uint32_t>(frameSize))});
  first.insert(first.end(), xing.begin(), xing.end());
  first.resize(frameSize, 0);
  Bytes out = first;
  // The plain frames use varied fill bytes so the stream is not uniform.
  for (int f = 0; f < 20; ++f) {
    Bytes plain = header;
    plain.resize(frameSize, static_cast<uint8_t>(0x11 * (f % 7)));
    out.insert(out.end(), plain.begin(), plain.end());
  }
  return out;
}

TEST(PlayTime, VBRFilesAsLoaded) {
  struct File {
    const char* name;
    Bytes audio;
    double seconds;
  };
  const File files[] = {
      {"mpeg1.mp3", XingStream(B({0xFF, 0xFB, 0x90, 0x00}), 417, 32, 10000), 10000 * 1152 / 44100.0},
      {"mpeg25.mp3", XingStream(B({0xFF, 0xE3, 0x18, 0xC0}), 72, 9, 10000), 720},
  };
  for (const File& f : files) {
    TempDir dir;
    const std::string path = dir / f.name;
    WriteFile(path, f.audio);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "vbr"));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    TID3v2Tag loaded;
    ASSERT_EQ(loaded.LoadFromFile(path), 0);
    ASSERT_TRUE(loaded.MPEGInfo.VBR) << f.name;
    EXPECT_NEAR(loaded.PlayTime(), f.seconds, 1e-9) << f.name;
  }
}

// 300 frames of 417 bytes at 128 kbit/s.
constexpr double kCBRSeconds = 300 * 417 * 8 / 128000.0;

TEST(PlayTime, CBRFileSizeLeavesOutEveryTag) {
  const Bytes audio = MpegAudio(300, 9);
  TID3v1Tag v1;
  v1.Title = "trailer";
  const std::string lyricsField = "LYR00011some lyrics";
  // The Lyrics3 v2 block's size field, 000030, counts LYRICSBEGIN (11 bytes) plus the 19-byte
  // field.
  const std::string lyrics = "LYRICSBEGIN" + lyricsField + "000030LYRICS200";
  struct Case {
    const char* name;
    bool record;
    bool lyrics;
  };
  // Three trailers are tried: none, an ID3v1 record, and a lyrics block in front of the record.
  // Each must be left out of the size, giving the same time.
  for (const Case& c : {Case{"none", false, false}, Case{"record", true, false}, Case{"lyrics", true, true}}) {
    TempDir dir;
    const std::string path = dir / "cbr.mp3";
    Bytes file = audio;
    if (c.lyrics) file.insert(file.end(), lyrics.begin(), lyrics.end());
    WriteFile(path, file);
    if (c.record) ASSERT_EQ(v1.SaveToFile(path), 0);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "cbr"));
    // Unusual padding changes the front tag's size, which must also be subtracted.
    tag.PaddingToWrite = 777;
    ASSERT_EQ(tag.SaveToFile(path), 0);
    TID3v2Tag loaded;
    ASSERT_EQ(loaded.LoadFromFile(path), 0);
    ASSERT_EQ(loaded.BitRate, 128);
    ASSERT_FALSE(loaded.MPEGInfo.VBR);
    EXPECT_DOUBLE_EQ(loaded.PlayTime(), kCBRSeconds) << c.name;
  }
}

TEST(PlayTime, CBRFormulaWithAndWithoutARecord) {
  TempDir dir;
  const std::string path = dir / "big.mp3";
  Bytes bytes(4010000, 0x20);
  WriteFile(path, bytes);
  auto tagFor = [&](TID3v2Tag& tag) {
    tag.FSourceFileType = sftMPEG;
    tag.BitRate = 128;
    tag.Size = 10000;
    tag.FileName = path;
  };
  TID3v2Tag plain;
  tagFor(plain);
  // (4010000 − 10000) × 8 ÷ 128000 = 250 s, with Size taken as the front tag's length.
  EXPECT_DOUBLE_EQ(plain.PlayTime(), 250);
  // "TAG" 128 bytes from the end makes the last 128 bytes an ID3v1 record, and these are
  // subtracted as well.
  std::copy_n("TAG", 3, bytes.end() - 128);
  WriteFile(path, bytes);
  TID3v2Tag withRecord;
  tagFor(withRecord);
  EXPECT_DOUBLE_EQ(withRecord.PlayTime(), (4000000 - 128) * 8 / 128000.0);
  // Without a bit rate or a file there is nothing to go by.
  TID3v2Tag noRate;
  tagFor(noRate);
  noRate.BitRate = 0;
  EXPECT_EQ(noRate.PlayTime(), 0);
  TID3v2Tag gone;
  tagFor(gone);
  gone.FileName = dir / "missing.mp3";
  EXPECT_EQ(gone.PlayTime(), 0);
}

TEST(PlayTime, LengthFrameComesFirstAndOnlyUsableLengthsAreKept) {
  TID3v2Tag tag;
  tag.FSourceFileType = sftMPEG;
  tag.MPEGInfo = {};
  tag.MPEGInfo.VBR = true;
  tag.MPEGInfo.Version = tmpegv1;
  tag.MPEGInfo.Layer = tmpegl3;
  tag.MPEGInfo.SampleRate = 44100;
  tag.MPEGInfo.FrameCount = 10000;
  ASSERT_TRUE(tag.SetText("TLEN", "215000"));
  // TLEN is in milliseconds: 215000 gives 215 s, winning over the 261.2 s the VBR frame count
  // would give.
  EXPECT_DOUBLE_EQ(tag.PlayTime(), 215);
  // Once known, the play time stays.
  ASSERT_TRUE(tag.SetText("TLEN", "1000"));
  // The first result is cached, so changing TLEN afterwards makes no difference.
  EXPECT_DOUBLE_EQ(tag.PlayTime(), 215);

  TID3v2Tag letters;
  letters.FSourceFileType = sftMPEG;
  letters.MPEGInfo = tag.MPEGInfo;
  ASSERT_TRUE(letters.SetText("TLEN", "three minutes"));
  EXPECT_EQ(letters.PlayTime(), 0);  // the frame count is not consulted
  // The earlier result of 0 was not cached, so the new TLEN of 1500 ms gives 1.5 s.
  ASSERT_TRUE(letters.SetTLEN("TLEN", 1500));
  EXPECT_DOUBLE_EQ(letters.PlayTime(), 1.5);  // a 0 was not kept
  TID3v2Tag negative;
  ASSERT_TRUE(negative.SetTLEN("TLEN", -5));
  EXPECT_EQ(negative.PlayTime(), 0);
  TID3v2Tag other;
  other.FSourceFileType = sftAIFF;
  // An AIFF source with nothing set gives 0.
  EXPECT_EQ(other.PlayTime(), 0);
}

TEST(PlayTime, WaveFileUsesWhatTheLoaderStored) {
  TempDir dir;
  const std::string path = dir / "one-second.wav";
  ctest::WriteFileBytes(path, ctest::MakeWave(2, 44100, 16, 44100));
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetText("TLEN", "5000"));
  // The saved TLEN says 5 s while the wave data lasts 1 s.
  ASSERT_EQ(tag.SaveToFile(path), 0);

  TID3v2Tag loaded;
  ASSERT_EQ(loaded.LoadFromFile(path), 0);
  ASSERT_EQ(loaded.SourceFileType(), sftWAVE);
  // With audio attributes parsed, the duration the loader computed wins over TLEN.
  EXPECT_DOUBLE_EQ(loaded.PlayTime(), 1.0);

  TID3v2Tag bare;
  // Without that parsing, the loader stores nothing, so TLEN's 5000 ms gives 5 s.
  bare.ParseAudioAttributes = false;
  ASSERT_EQ(bare.LoadFromFile(path), 0);
  EXPECT_DOUBLE_EQ(bare.PlayTime(), 5.0);
  ASSERT_TRUE(bare.DeleteFrame("TLEN"));
  // FPlayTime holds the cached 5 s and must be cleared, or it would still be returned after the
  // frame is deleted.
  bare.FPlayTime = 0;
  EXPECT_EQ(bare.PlayTime(), 0);
}

}  // namespace
