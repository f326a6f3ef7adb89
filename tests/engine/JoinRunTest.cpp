// Join mode end to end: three inputs into one MP3, against the ffmpeg tool's concat filter
// with the same encoder options; segments switch with fresh encoders and rising timestamps.
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

class JoinRunTest : public EngineTest {};

TEST_F(JoinRunTest, ThreeFilesAgainstConcat) {
  std::vector<std::pair<std::string, std::string>> inputs;
  const char* makes[] = {
      "-f lavfi -i sine=f=440:d=2:r=44100 -ac 2 -c:a pcm_s16le",
      "-f lavfi -i sine=f=660:d=1.5:r=48000 -ac 2 -b:a 128k -c:a libmp3lame",
      "-f lavfi -i sine=f=550:d=2.5:r=44100 -ac 2 -c:a flac",
  };
  const char* names[] = {"a.wav", "b.mp3", "c.flac"};
  for (int i = 0; i < 3; ++i) inputs.push_back({Make(names[i], makes[i]), ""});

  const std::string ours = Path("ours.mp3");
  const std::string options = " -vn -c:a libmp3lame -b:a 256k -ar 44100";
  auto opened = std::make_unique<TOpenedJob>();
  for (auto& [file, opts] : inputs) ASSERT_GE(opened->AddInput(file, opts), 0) << opened->job.FLastErrMsg;
  ASSERT_GE(opened->SetOutput(ours, options, true), 0) << opened->job.FLastErrMsg;
  TCustomFFmpeg& job = opened->job;
  ASSERT_TRUE(job.FJoinMode);
  std::vector<int> files;
  job.FReportInterval = 1;
  job.FOnProgress = [&](TCustomFFmpeg*, int file, int, int, float, float, int64_t, int64_t, int64_t total) {
    if (files.empty() || files.back() != file) files.push_back(file);
    EXPECT_NEAR(double(total), 6e6, 0.1e6);
  };
  job.StartConvert(false);
  ASSERT_TRUE(job.Finished()) << job.FatalMessage();
  EXPECT_EQ(job.ListedCodecs(true), 0);
  EXPECT_EQ(job.ListedCodecs(false), 0);
  EXPECT_EQ(files, (std::vector<int>{0, 1, 2, -1}));

  std::string cmd = "-filter_complex concat=n=3:v=0:a=1 -c:a libmp3lame -b:a 256k -ar 44100";
  const std::string theirs = Oracle(inputs, cmd, "tool.mp3");
  const TProbe a = Probe(ours), b = Probe(theirs);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.codec, b.codec);
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_NEAR(double(a.bit_rate), double(b.bit_rate), 0.01 * double(b.bit_rate));
  // Each join restarts the encoder: two audio frames of delay and padding per join at most.
  const double frame = 1152.0 / 44100;
  EXPECT_NEAR(a.duration, b.duration, 2 * 2 * frame);

  const std::vector<int16_t> pa = DecodePcm(ours), pb = DecodePcm(theirs);
  const long tolerance = 2 * 2 * 1152 * 2;
  EXPECT_LE(std::labs(long(pa.size()) - long(pb.size())), tolerance);
  // Each segment, away from its edges, matches the tool's once aligned.
  const double starts[] = {0.0, 2.0, 3.5};
  const double lengths[] = {2.0, 1.5, 2.5};
  for (int s = 0; s < 3; ++s) {
    const size_t from = size_t((starts[s] + 0.2) * 44100) * 2;
    const size_t to = size_t((starts[s] + lengths[s] - 0.2) * 44100) * 2;
    ASSERT_LT(to, pb.size());
    const std::vector<int16_t> ref(pb.begin() + from, pb.begin() + to);
    const std::vector<int16_t> mine(pa.begin() + std::min(from, pa.size()), pa.begin() + std::min(to + 8192, pa.size()));
    const TAlign d = AlignedDiff(ref, mine, 2, 2 * 2400);
    std::printf("segment %d: lag %d samples, largest difference %d, rms %.2f\n", s, d.lag / 2,
                d.max_diff, d.rms_diff);
    EXPECT_LE(d.rms_diff, 64) << "segment " << s;
  }
}

TEST_F(JoinRunTest, SegmentsMissingAStreamAreRefusedBeforeAnyRun) {
  TOpenedJob j;
  ASSERT_GE(j.AddInput(Make("a.wav", "-f lavfi -i sine=d=1 -c:a pcm_s16le")), 0);
  ASSERT_GE(j.AddInput(Make("v.mp4", "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4")), 0);
  EXPECT_LT(j.SetOutput(Path("out.mp3"), " -vn -c:a libmp3lame", true), 0);
  EXPECT_EQ(j.job.FLastErrMsg, "Cannot join files with diffrent steams state");
  int calls = 0;
  j.job.FOnTerminate = [&](TCustomFFmpeg* s) {
    ++calls;
    EXPECT_EQ(s->FatalMessage(), "At least one output file must be specified");
  };
  j.job.StartConvert(true);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(Path("out.mp3")));
}

}  // namespace
}  // namespace engine_test
