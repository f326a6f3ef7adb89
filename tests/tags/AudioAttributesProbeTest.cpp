// Audio attributes of files made by ffmpeg, loaded through the tag, against ffprobe: sample rate
// and channels exactly, bit rate and duration within 1 %.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "ContainerTestSupport.h"
#include "tags/AudioAttributes.h"
#include "tags/ID3v2Library.h"

using namespace ctest;

namespace {

struct Case {
  const char* name;
  const char* file;
  const char* args;
  TSourceFileType kind;
  bool vbrHeader;  // MPEG: a Xing/"Info"/VBRI header is expected
};

const Case kCases[] = {
    {"MP3 CBR 128k", "cbr.mp3", "-ac 2 -c:a libmp3lame -b:a 128k", sftMPEG, true},
    {"MP3 VBR", "vbr.mp3", "-ac 2 -c:a libmp3lame -q:a 4", sftMPEG, true},
    {"MP3 VBR mono", "vbrm.mp3", "-ac 1 -ar 32000 -c:a libmp3lame -q:a 2", sftMPEG, true},
    {"MPEG-2 22050", "m2a.mp3", "-ac 2 -ar 22050 -c:a libmp3lame -q:a 6", sftMPEG, true},
    {"MPEG-2 24000 mono", "m2b.mp3", "-ac 1 -ar 24000 -c:a libmp3lame -b:a 64k", sftMPEG, true},
    {"MPEG-2 16000", "m2c.mp3", "-ac 2 -ar 16000 -c:a libmp3lame -q:a 5", sftMPEG, true},
    {"MPEG-2.5 11025", "m25a.mp3", "-ac 1 -ar 11025 -c:a libmp3lame -q:a 5", sftMPEG, true},
    {"MPEG-2.5 12000", "m25b.mp3", "-ac 2 -ar 12000 -c:a libmp3lame -q:a 7", sftMPEG, true},
    {"MPEG-2.5 8000", "m25c.mp3", "-ac 1 -ar 8000 -c:a libmp3lame -b:a 16k", sftMPEG, true},
    {"MPEG-1 Layer II", "l2.mp2", "-ac 2 -ar 48000 -c:a mp2 -b:a 192k", sftMPEG, false},
    {"WAVE 16-bit", "a.wav", "-ac 2 -c:a pcm_s16le", sftWAVE, false},
    {"WAVE 24-bit 96k", "b.wav", "-ac 1 -ar 96000 -c:a pcm_s24le", sftWAVE, false},
    {"WAVE 8-bit 8k", "c.wav", "-ac 1 -ar 8000 -c:a pcm_u8", sftWAVE, false},
    {"WAVE 6 channels", "d.wav", "-ac 6 -ar 48000 -c:a pcm_s16le", sftWAVE, false},
    {"AIFF", "e.aiff", "-ac 2 -ar 48000 -c:a pcm_s16be", sftAIFF, false},
    {"AIFC float", "f.aif", "-ac 1 -ar 22050 -c:a pcm_f32be -f aiff", sftAIFF, false},
    {"RF64", "g.wav", "-ac 2 -ar 44100 -c:a pcm_s16le -f wav -rf64 always", sftRF64, false},
};

double Num(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atof(it->second.c_str());
}

class AudioAttributesProbe : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(AudioAttributesProbe, AgreesWithFfprobe) {
  if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.File(c.file);
  // Long enough that the VBR header's own frame, which its byte count includes, weighs less
  // than 1 % in the average.
  ASSERT_TRUE(MakeMedia("anoisesrc=d=20:a=0.3:c=pink", c.args, path)) << c.args;
  auto probe = ProbeAudioStream(path);
  const double rate = Num(probe, "sample_rate"), channels = Num(probe, "channels");
  const double bitRate = Num(probe, "bit_rate") / 1000, duration = ProbeDuration(path);

  TID3v2Tag tag;
  int r = tag.LoadFromFile(path);
  EXPECT_TRUE(r == 0 || r == ID3V2LIBRARY_ERROR_NO_TAG_FOUND) << r;
  ASSERT_EQ(tag.SourceFileType(), c.kind);
  double ourRate = 0, ourChannels = 0, ourDuration = 0;
  switch (c.kind) {
    case sftMPEG: {
      ourRate = tag.MPEGInfo.SampleRate;
      ourChannels = MPEGChannels(tag.MPEGInfo);
      EXPECT_EQ(tag.MPEGInfo.VBR, c.vbrHeader);
      const int64_t audio = static_cast<int64_t>(std::filesystem::file_size(path)) - tag.Size;
      ourDuration = MPEGPlayTime(tag.MPEGInfo, audio);
      break;
    }
    case sftWAVE:
    case sftRF64:
      ourRate = tag.WAVInfo.SamplesPerSec;
      ourChannels = tag.WAVInfo.Channels;
      ourDuration = tag.FPlayTime;
      EXPECT_NEAR(static_cast<double>(tag.SampleCount), duration * rate, rate * 0.01);
      break;
    default:
      ourRate = tag.AIFFInfo.SampleRate;
      ourChannels = tag.AIFFInfo.Channels;
      ourDuration = tag.FPlayTime;
      break;
  }
  EXPECT_EQ(ourRate, rate);
  EXPECT_EQ(ourChannels, channels);
  // The tag keeps whole kbit/s: at low rates half a unit is more than 1 %.
  EXPECT_NEAR(tag.BitRate, bitRate, std::max(bitRate * 0.01, 0.5));
  EXPECT_NEAR(ourDuration, duration, duration * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Files, AudioAttributesProbe, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Without any VBR header only the first frame speaks for a VBR file: its rate, and a length
// worked out from the file size at that rate, whatever ffprobe estimates.
TEST(AudioAttributesProbeVbr, WithoutVbrHeaderTheFirstFrameCounts) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  const std::string path = dir.File("noxing.mp3");
  ASSERT_TRUE(MakeMedia("anoisesrc=d=4:a=0.3", "-ac 2 -c:a libmp3lame -q:a 2 -write_xing 0", path));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);  // ffmpeg writes an ID3v2 tag in front
  ASSERT_EQ(tag.SourceFileType(), sftMPEG);
  EXPECT_FALSE(tag.MPEGInfo.VBR);
  EXPECT_EQ(tag.MPEGInfo.FrameCount, 0);
  EXPECT_EQ(tag.MPEGInfo.Position, tag.Size);

  // The first frame's header, decoded here from its bytes.
  Bytes file = ReadFileBytes(path);
  const uint8_t* h = &file[tag.Size];
  ASSERT_EQ(h[0], 0xFF);
  ASSERT_EQ(h[1] & 0xFE, 0xFA) << "MPEG-1 Layer III";
  static const int kRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  const int first = kRates[h[2] >> 4];
  EXPECT_EQ(tag.BitRate, first);
  EXPECT_EQ(static_cast<int>(tag.MPEGInfo.BitRate), first);
  const double bytes = static_cast<double>(file.size() - tag.Size);
  EXPECT_DOUBLE_EQ(MPEGPlayTime(tag.MPEGInfo, static_cast<int64_t>(bytes)), bytes * 8 / (first * 1000.0));
}
