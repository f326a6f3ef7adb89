// Audio through the decoder: blocks resampled to the output format, the pull interface, the
// end of the stream and changes of the source format.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "DecoderTestSupport.h"

using namespace decoder_test;

namespace {

std::vector<int16_t> ReadAll(TFFDecoder& dec, int streamIndex = -1, int chunk = 4096) {
  std::vector<int16_t> samples;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    const int n = dec.ReadAudio(buf.data(), chunk, streamIndex);
    if (n < 0) break;
    const size_t at = samples.size();
    samples.resize(at + n / 2);
    std::memcpy(samples.data() + at, buf.data(), size_t(n / 2) * 2);
  }
  return samples;
}

// What the ffmpeg tool makes of the file as 16-bit stereo at 44.1 kHz.
std::vector<int16_t> Reference(const std::string& file, const std::string& extra = "") {
  const std::string out = WorkDir() + "/reference.raw";
  std::string log;
  EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -i '" + file + "' " + extra +
                             " -ar 44100 -ac 2 -f s16le '" + out + "' 2>&1",
                         &log))
      << log;
  const std::vector<uint8_t> bytes = ReadBytes(out);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The largest difference between the two sample runs after the best shift of up to `maxLag`
// stereo frames (the two may start the resampler's delay apart).
int MaxDifferenceAligned(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                         int maxLag, int* lagOut) {
  int best = INT32_MAX, bestLag = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    int worst = 0;
    const long shift = long(lag) * 2;
    for (size_t i = 0; i < a.size(); ++i) {
      const long j = long(i) + shift;
      if (j < 0 || j >= long(b.size())) continue;
      worst = std::max(worst, std::abs(int(a[i]) - int(b[size_t(j)])));
      if (worst >= best) break;
    }
    if (worst < best) best = worst, bestLag = lag;
  }
  if (lagOut) *lagOut = bestLag;
  return best;
}

using DecoderAudioTest = DecoderFixture;

TEST_F(DecoderAudioTest, FloatAt48kArrivesAs16BitStereoAt44kMatchingTheFFmpegTool) {
  const std::string file = Fixture("f32.wav");
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();
  const std::vector<int16_t> ours = ReadAll(dec);
  EXPECT_NE(dec.LastErrMsg().find("stream eof reached."), std::string::npos) << dec.LastErrMsg();
  EXPECT_EQ(dec.WaveInfo().SampleRate, 44100);
  EXPECT_EQ(dec.WaveInfo().Channels, 2);
  EXPECT_EQ(dec.WaveInfo().SampleFormat, AV_SAMPLE_FMT_S16);

  // Two seconds at 44.1 kHz; the resampler's delay is far below 5 ms.
  const long frames = long(ours.size() / 2);
  EXPECT_LT(std::labs(frames - 88200), 220) << frames;
  // Flushing the resampler at the end delivers what it still held: the same count as the
  // ffmpeg tool, which flushes as well.
  const std::vector<int16_t> ref = Reference(file);
  EXPECT_LE(std::labs(frames - long(ref.size() / 2)), 1) << frames << " vs " << ref.size() / 2;
  int lag = 0;
  EXPECT_LE(MaxDifferenceAligned(ours, ref, 64, &lag), 1) << "lag " << lag;
  EXPECT_EQ(lag, 0);
}

TEST_F(DecoderAudioTest, EveryFormatDecodesToTheLengthTheFFmpegToolGives) {
  // Files whose decoder holds samples back (AAC, Opus, Vorbis) lose nothing at the end.
  for (const char* name : {"s16.wav", "u8.wav", "mono.wav", "surround.wav", "cbr.mp3", "vbr.mp3",
                           "aac.m4a", "vorbis.ogg", "lossless.flac", "speech.opus"}) {
    SCOPED_TRACE(name);
    const std::string file = Fixture(name);
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();
    const std::vector<int16_t> ours = ReadAll(dec);
    const std::vector<int16_t> ref = Reference(file, "-map 0:a:0");
    EXPECT_LE(std::labs(long(ours.size() / 2) - long(ref.size() / 2)), 1)
        << ours.size() / 2 << " vs " << ref.size() / 2;
    int lag = 0;
    EXPECT_LE(MaxDifferenceAligned(ours, ref, 32, &lag), 1) << "lag " << lag;
  }
}

TEST_F(DecoderAudioTest, ANullBufferTellsTheSizeWithoutConsumingAndNegativeCountsReadNothing) {
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(Fixture("s16.wav"))) << dec.LastErrMsg();
  const int peek = dec.ReadAudio(nullptr, 4096, -1);
  ASSERT_GT(peek, 0);
  EXPECT_LE(peek, 4096);
  EXPECT_EQ(dec.ReadAudio(nullptr, 100000, -1), dec.WaveInfo().Size);
  EXPECT_EQ(dec.ReadAudio(nullptr, -5, -1), 0);

  std::vector<uint8_t> first(4096), again(4096);
  EXPECT_EQ(dec.ReadAudio(nullptr, 4096, -1), peek);
  EXPECT_EQ(dec.ReadAudio(first.data(), -1, -1), 0);
  ASSERT_EQ(dec.ReadAudio(first.data(), 4096, -1), peek);

  // The same bytes as a fresh decoder reading straight away.
  TFFDecoder other;
  ASSERT_TRUE(other.LoadFile(Fixture("s16.wav")));
  ASSERT_EQ(other.ReadAudio(again.data(), 4096, -1), peek);
  EXPECT_EQ(std::memcmp(first.data(), again.data(), size_t(peek)), 0);
}

TEST_F(DecoderAudioTest, AReadNeverSpansTwoBlocks) {
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(Fixture("cbr.mp3"))) << dec.LastErrMsg();
  ASSERT_TRUE(dec.DecodeAudio(-1));
  // The block read by DecodeAudio is not counted as remaining: ReadAudio starts a new one.
  const int block = dec.ReadAudio(nullptr, 1 << 20, -1);
  ASSERT_GT(block, 0);
  std::vector<uint8_t> buf(size_t(block) + 1000);
  EXPECT_EQ(dec.ReadAudio(buf.data(), 100, -1), 100);
  EXPECT_EQ(dec.ReadAudio(buf.data(), block + 1000, -1), block - 100);
  EXPECT_GT(dec.ReadAudio(nullptr, 1, -1), 0);
}

TEST_F(DecoderAudioTest, BlocksCarryTheirTimesAndDurations) {
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(Fixture("s16.wav")));
  int64_t bytes = 0;
  while (dec.DecodeAudio(-1)) {
    const TWaveInfo& w = dec.WaveInfo();
    ASSERT_TRUE(w.Ready);
    EXPECT_EQ(w.StreamIndex, 0);
    EXPECT_EQ(w.BytesPerSample, 2);
    EXPECT_EQ(w.BytesPerSecond, 44100 * 4);
    EXPECT_NEAR(w.PTS, bytes * 1e6 / (44100.0 * 4), 1);
    EXPECT_EQ(w.Duration, std::llround(w.Size * 1e6 / (44100.0 * 4)));
    bytes += w.Size;
  }
  EXPECT_EQ(bytes, 44100 * 3 / 2 * 4);
  // The end stays the end until the next seek.
  EXPECT_FALSE(dec.DecodeAudio(-1));
  EXPECT_EQ(dec.LastErrMsg(), "TFFDecoder.DecodeAudio(): stream eof reached.");
  EXPECT_TRUE(dec.Eof());
  ASSERT_TRUE(dec.Seek(0, {}));
  EXPECT_FALSE(dec.Eof());
  EXPECT_TRUE(dec.DecodeAudio(-1));
  EXPECT_NEAR(dec.WaveInfo().PTS, 0, 1);
}

TEST_F(DecoderAudioTest, TheDesiredFormatIsWhatComesOut) {
  const std::string file = Fixture("f32.wav");
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(file));
  dec.SetDesireAudioFormat(1, 22050, AV_SAMPLE_FMT_S16);
  const std::vector<int16_t> ours = ReadAll(dec);
  EXPECT_EQ(dec.WaveInfo().Channels, 1);
  EXPECT_EQ(dec.WaveInfo().SampleRate, 22050);
  EXPECT_NEAR(double(ours.size()), 44100.0, 110);

  // A source already in the desired format passes through untouched.
  TFFDecoder same;
  ASSERT_TRUE(same.LoadFile(Fixture("s16.wav")));
  const std::vector<int16_t> passed = ReadAll(same);
  const std::vector<uint8_t> wav = ReadBytes(Fixture("s16.wav"));
  ASSERT_GE(wav.size(), passed.size() * 2);
  // The samples are the file's data chunk, which ends the file.
  EXPECT_EQ(std::memcmp(wav.data() + wav.size() - passed.size() * 2, passed.data(),
                        passed.size() * 2),
            0);
}

TEST_F(DecoderAudioTest, AChangeOfTheSourceFormatMidStreamMakesANewResampler) {
  const std::string a = MakeMedia("rate44.mp3",
                                  "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                                  "-ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0");
  const std::string b = MakeMedia("rate48.mp3",
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                                  "-ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0");
  const std::string joined = WorkDir() + "/changed.mp3";
  {
    std::ofstream out(joined, std::ios::binary);
    for (const auto& part : {a, b}) {
      const std::vector<uint8_t> bytes = ReadBytes(part);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
  TLogRecorder log;
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(joined)) << dec.LastErrMsg();
  const std::vector<int16_t> all = ReadAll(dec);
  EXPECT_TRUE(log.Contains("need resample 44100 Hz fltp 2 channels to 44100 Hz s16 2 channels"));
  EXPECT_TRUE(log.Contains(
      "Audio stream #0 frame changed from 44100 Hz fltp 2 channels to 48000 Hz fltp 2 channels"));
  EXPECT_TRUE(log.Contains("need resample 48000 Hz fltp 2 channels to 44100 Hz s16 2 channels"));
  // Both parts arrive, the second one resampled to 44.1 kHz, as long as the ffmpeg tool makes
  // them (it rebuilds its resampler at the change as well).
  const std::vector<int16_t> ref = Reference(joined);
  EXPECT_NEAR(double(all.size() / 2), double(ref.size() / 2), 64.0);
}

TEST_F(DecoderAudioTest, EachAudioStreamOfAFileCanBeChosen) {
  TLogRecorder log;
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(Fixture("multi.mkv"))) << dec.LastErrMsg();
  ASSERT_TRUE(dec.DecodeAudio(0));
  EXPECT_EQ(dec.WaveInfo().StreamIndex, 0);
  ASSERT_TRUE(dec.DecodeAudio(1));
  EXPECT_EQ(dec.WaveInfo().StreamIndex, 1);
  EXPECT_TRUE(log.Contains("need resample 48000 Hz fltp 1 channels to 44100 Hz s16 2 channels"));
  // -1 keeps the stream chosen last.
  ASSERT_TRUE(dec.DecodeAudio(-1));
  EXPECT_EQ(dec.WaveInfo().StreamIndex, 1);

  EXPECT_FALSE(dec.DecodeAudio(2));
  EXPECT_EQ(dec.LastErrMsg(), "stream #2 is not audio stream.");
  EXPECT_FALSE(dec.DecodeAudio(9));
  EXPECT_EQ(dec.LastErrMsg(), "stream index #9 is invalid.");
}

}  // namespace
