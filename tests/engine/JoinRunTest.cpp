// Join mode end to end: three inputs into one MP3, against the ffmpeg tool's concat filter
// with the same encoder options (segments switch with fresh encoders and rising timestamps);
// three inputs into each lossless format, against the tool's concat demuxer, with the format's
// own checker.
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

// The segments of a join are laid out when its output is opened, one per input then known:
// an input opened afterwards has no segment to switch to. It was taken, and the switch to it
// read output streams past the end of the list (the sanitizer build reports a heap overflow;
// the plain one a crash or a garbled output). It is refused, and the join runs as set up.
TEST_F(JoinRunTest, AnInputAfterTheJoinOutputIsRefusedAndTheJoinRunsAsSetUp) {
  TOpenedJob j;
  ASSERT_EQ(j.AddInput(Make("a.wav", "-f lavfi -i sine=f=440:d=0.5 -ac 2 -c:a pcm_s16le")), 0);
  ASSERT_EQ(j.AddInput(Make("b.wav", "-f lavfi -i sine=f=660:d=0.5 -ac 2 -c:a pcm_s16le")), 1);
  ASSERT_GE(j.SetOutput(Path("ab.mp3"), " -vn -c:a libmp3lame -b:a 128k -ar 44100", true), 0)
      << j.job.FLastErrMsg;
  ASSERT_TRUE(j.job.FJoinMode);
  ASSERT_LT(j.AddInput(Path("a.wav")), 0);
  EXPECT_EQ(j.job.FLastErrMsg, "Cannot add an input after the output of a join.");
  EXPECT_EQ(j.job.Finput_files.size(), 2u);
  j.job.StartConvert(false);
  ASSERT_TRUE(j.job.Finished()) << j.job.FatalMessage();
  const TProbe out = Probe(Path("ab.mp3"));
  ASSERT_TRUE(out.ok);
  EXPECT_NEAR(out.duration, 1.0, 0.1);
}

struct TLosslessJoin {
  const char* name;
  const char* file;       // output name: its extension picks the muxer
  const char* options;    // output options, ours and the tool's
  const char* checker;    // the format's own checker, given the file; nullptr: none
  bool exact_header;      // the header holds the decoded length (CAF counts whole packets,
                          // as the tool's own file does)
};

// Three short WAV files of one format (tones and noise, lengths that end in part frames of
// every encoder), made once for the suite, and the concat demuxer's list of them.
class LosslessJoinTest : public EngineTest, public ::testing::WithParamInterface<TLosslessJoin> {
 public:
  static void SetUpTestSuite() {
    suite_ = fs::temp_directory_path() / ("cadenzo-lossless-join-" + std::to_string(::getpid()));
    fs::remove_all(suite_);
    fs::create_directories(suite_);
    const char* sources[] = {"sine=f=440:d=2.05:r=44100", "anoisesrc=d=2.3:r=44100:a=0.3",
                             "sine=f=880:d=2.65:r=44100"};
    std::string list;
    inputs_.clear();
    for (int i = 0; i < 3; ++i) {
      const std::string path = (suite_ / ("in" + std::to_string(i) + ".wav")).string();
      std::string out;
      made_ &= RunCommand(std::string("ffmpeg -v error -y -f lavfi -i ") + sources[i] +
                              " -ac 2 -c:a pcm_s16le " + Quote(path), &out, true) == 0;
      inputs_.push_back({path, ""});
      list += "file " + Quote(path) + "\n";
    }
    std::ofstream((suite_ / "list.txt").string()) << list;
  }
  static void TearDownTestSuite() { fs::remove_all(suite_); }

 protected:
  // The first audio stream's duration as the header gives it, in seconds (text as printed).
  static std::string HeaderDuration(const std::string& path) {
    std::string out;
    RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
                   Quote(path), &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Stereo frames the ffmpeg tool decodes from `seconds` on.
  static size_t FramesFrom(const std::string& path, const char* seconds) {
    std::string out;
    RunCommand(std::string("ffmpeg -v error -ss ") + seconds + " -i " + Quote(path) +
                   " -map 0:a:0 -f s16le -", &out);
    return out.size() / 4;
  }

  static inline fs::path suite_;
  static inline bool made_ = true;
  static inline std::vector<std::pair<std::string, std::string>> inputs_;
};

// Each row: the header holds the length that decodes, the format's own checker accepts the
// file, a seek lands where the tool's does, and the samples are the concat demuxer's.
TEST_P(LosslessJoinTest, EqualsTheConcatDemuxer) {
  const TLosslessJoin& c = GetParam();
  ASSERT_TRUE(made_);
  const std::string ours = Path(std::string("ours-") + c.file);
  const TRunResult r = Convert(inputs_, ours, std::string(" -vn") + c.options, true);
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_FALSE(r.fatal) << r.message;

  const std::string theirs = Path(std::string("tool-") + c.file);
  std::string out;
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -f concat -safe 0 -i " + Quote((suite_ / "list.txt").string()) +
                           " -vn" + c.options + " " + Quote(theirs), &out, true), 0) << out;

  const std::vector<int16_t> pa = DecodePcm(ours), pb = DecodePcm(theirs);
  ASSERT_EQ(pb.size(), size_t(2 * 308700));  // 2.05 + 2.3 + 2.65 s at 44.1 kHz
  EXPECT_EQ(pa.size(), pb.size());
  EXPECT_TRUE(pa == pb) << "decoded samples differ from the concat demuxer's";

  const std::string header = HeaderDuration(ours);
  EXPECT_EQ(header, HeaderDuration(theirs));
  if (c.exact_header) {
    EXPECT_NEAR(std::atof(header.c_str()) * 44100, double(pa.size() / 2), 0.5) << header;
  }

  if (c.checker) {
    out.clear();
    EXPECT_EQ(RunCommand(std::string(c.checker) + " " + Quote(ours), &out, true), 0) << out;
  }
  // The tool lands a seek exactly, in its own file as in ours.
  EXPECT_EQ(FramesFrom(ours, "4.5"), size_t(2.5 * 44100));
}

const TLosslessJoin kLosslessJoins[] = {
    {"Flac", "j.flac", " -c:a flac", "flac -s -t", true},
    {"WavPack", "j.wv", " -c:a wavpack", "wvunpack -q -v", true},
    {"Tta", "j.tta", " -c:a tta", nullptr, true},
    {"AlacCaf", "j.caf", " -c:a alac", nullptr, false},
    {"AlacM4a", "j.m4a", " -c:a alac", nullptr, true},
    {"Wav", "j.wav", " -c:a pcm_s16le", nullptr, true},
};
INSTANTIATE_TEST_SUITE_P(Formats, LosslessJoinTest, ::testing::ValuesIn(kLosslessJoins),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
