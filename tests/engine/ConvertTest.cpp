// Whole conversions from the windows' option strings, each checked against the ffmpeg tool
// run on the same input with the same options: stream facts, duration, and decoded PCM.
#include "tests/common/Watchdog.h"
#if defined(CADENZO_SANITIZE_BUILD)  // the test sources themselves are not instrumented
#include <sanitizer/lsan_interface.h>
#endif
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

struct TConversion {
  const char* name;
  const char* make;     // ffmpeg arguments that make the input
  const char* input;    // input file name (its extension picks the format)
  const char* options;  // the output option string, as a window builds it
  const char* output;
  bool lossless;        // decoded PCM must be byte-identical
};

// Lossy outputs, once aligned, stay within this of the tool's output (16-bit full scale).
constexpr int kMaxSampleDiff = 64;

const TConversion kConversions[] = {
    {"WavToMp3_192k", "-f lavfi -i sine=f=440:d=3:r=44100 -ac 2 -c:a pcm_s16le", "in.wav",
     " -vn -b:a 192k -ac 2 -ar 44100 -c:a libmp3lame", "out.mp3", false},
    {"Mp3ToMp3", "-f lavfi -i sine=f=330:d=3 -b:a 128k -c:a libmp3lame", "in.mp3",
     " -vn -b:a 128k -c:a libmp3lame", "out.mp3", false},
    {"FlacToMp3", "-f lavfi -i anoisesrc=d=3:c=pink:r=48000:a=0.3 -ac 2 -c:a flac", "in.flac",
     " -vn -b:a 192k -c:a libmp3lame", "out.mp3", false},
    {"VideoToMp3", "-f lavfi -i testsrc=d=3:s=160x120:r=10 -f lavfi -i sine=f=500:d=3 "
                   "-c:v mpeg4 -c:a aac -shortest", "in.mp4",
     " -vn -b:a 128k -c:a libmp3lame", "out.mp3", false},
    {"WavToAdpcmWav", "-f lavfi -i sine=f=440:d=3:r=22050 -c:a pcm_s16le", "in.wav",
     " -vn -c:a adpcm_ima_wav", "out.wav", true},
    {"WavToWavPcm", "-f lavfi -i anoisesrc=d=2:r=44100 -ac 2 -c:a pcm_s16le", "in.wav",
     " -vn -ar 22050 -c:a pcm_s16le", "out.wav", true},
    {"WavToM4aAac", "-f lavfi -i sine=f=440:d=3 -ac 2 -c:a pcm_s16le", "in.wav",
     " -vn -b:a 128k -c:a aac", "out.m4a", false},
    {"CutWithBothFades", "-f lavfi -i sine=f=440:d=5 -ac 2 -c:a pcm_s16le", "in.wav",
     " -vn -ss 1 -t 2.5 -c:a libmp3lame -af afade=t=in:st=1:d=0.5,afade=t=out:st=3:d=0.5",
     "out.mp3", false},
};

class ConvertTest : public EngineTest, public ::testing::WithParamInterface<TConversion> {};

TEST_P(ConvertTest, MatchesTheToolOnTheSameOptions) {
  const TConversion& c = GetParam();
  const std::string in = Make(c.input, c.make);
  const std::string ours = Path(std::string("ours_") + c.output);
  const TRunResult r = Convert({{in, ""}}, ours, c.options);
  ASSERT_EQ(r.terminations, 1) << r.message;
  ASSERT_TRUE(r.finished) << r.message;
  ASSERT_FALSE(r.fatal) << r.message;

  const std::string theirs = Oracle({{in, ""}}, c.options, std::string("tool_") + c.output);
  const TProbe a = Probe(ours), b = Probe(theirs);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.codec, b.codec);
  EXPECT_EQ(a.sample_rate, b.sample_rate);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_NEAR(double(a.bit_rate), double(b.bit_rate), 0.01 * double(b.bit_rate));
  const double frame = (b.frame_size > 1 ? b.frame_size : 1152) / double(b.sample_rate);
  EXPECT_NEAR(a.duration, b.duration, frame) << "one audio frame is " << frame << " s";

  // Identical files decode identically; otherwise both are decoded and compared.
  const bool identical = ReadBytes(ours) == ReadBytes(theirs);
  std::printf("%s: %s\n", c.name, identical ? "identical to the tool's file" : "differs from the tool's file");
  if (identical) return;
  const std::vector<int16_t> pa = DecodePcm(ours), pb = DecodePcm(theirs);
  ASSERT_FALSE(pb.empty());
  EXPECT_EQ(pa.size(), pb.size());
  if (c.lossless) {
    EXPECT_TRUE(pa == pb) << "decoded PCM differs";
  } else {
    const TAlign d = AlignedDiff(pb, pa, b.channels, 256 * b.channels);
    EXPECT_EQ(d.lag, 0);
    EXPECT_LE(d.max_diff, kMaxSampleDiff) << "rms " << d.rms_diff;
    std::printf("%s: lag %d, largest difference %d, rms %.3f\n", c.name, d.lag, d.max_diff,
                d.rms_diff);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, ConvertTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// The filter lines FFmpeg logs while a simple graph is configured, without the instance
// prefix: the source's parameters, the automatic conversions and their formats.
std::vector<std::string> GraphLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const size_t at = l.find(" @ 0x");
    const size_t close = l.find("] ", at == std::string::npos ? 0 : at);
    if (l.empty() || l[0] != '[' || at == std::string::npos || close == std::string::npos) continue;
    std::string body = l.substr(close + 2);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    if (body.rfind("tb:", 0) == 0 || body.find(" -> ch:") != std::string::npos) {
      out.push_back(body);
    } else if (body.rfind("auto-inserting filter", 0) == 0) {
      // The last name is the engine's own instance name of the format filter.
      out.push_back(body.substr(0, body.find(" and the filter")));
    }
  }
  return out;
}

using test_shell::SplitLines;

class FilterGraphTest : public EngineTest, public ::testing::WithParamInterface<const char*> {};
using ConvertEndTest = EngineTest;

TEST_P(FilterGraphTest, CarriesTheToolsFiltersAndArguments) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=f=440:d=1 -ac 2 -c:a pcm_s16le");
  auto j = std::make_unique<TOpenedJob>();
  ASSERT_GE(j->AddInput(in), 0);
  ASSERT_GE(j->SetOutput(Path("out.mp3"), GetParam()), 0) << j->job.FLastErrMsg;
  log_.clear();
  ASSERT_TRUE(j->job.InitTranscode()) << j->job.FLastErrMsg;
  const std::vector<std::string> ours = GraphLines(LogLines());
  j.reset();
  std::string toolLog;
  Oracle({{in, ""}}, GetParam(), "tool.mp3", &toolLog);
  const std::vector<std::string> theirs = GraphLines(SplitLines(toolLog));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Options, FilterGraphTest,
    ::testing::Values(" -vn -b:a 192k -c:a libmp3lame",
                      " -vn -ac 1 -ar 22050 -c:a libmp3lame",
                      " -vn -ss 0.2 -t 0.5 -c:a libmp3lame -af afade=t=in:st=0.2:d=0.1,afade=t=out:st=0.6:d=0.1"));

// A graph that fails while it takes the end of its input fails the run, as it fails the
// tool's: tpad adds three pictures at the end, and the scaler takes the input's five and
// refuses the first one added, whose width is not a number. (A width that is too large
// fails the same way, but the 5.1 scaler then also leaks the context it had begun to make.)
// Either way the 5.1 scaler drops the picture it refuses without freeing it, inside the
// library: the leak check leaves out what this one run allocates; the other conversions
// keep the engine's own allocations checked.
TEST_F(ConvertEndTest, AGraphThatFailsToTakeTheInputsEndFailsTheRunAsTheToolDoes) {
  const std::string in = Make("in.avi", "-f lavfi -i testsrc=s=64x48:d=0.5:r=10 -c:v mpeg4");
  const std::string options =
      " -an -c:v mpeg4 -vf \"tpad=stop=3,scale=w=64+0*sqrt(4.5-n):h=48:eval=frame\"";
  std::string toolLog;
  EXPECT_NE(RunCommand("ffmpeg -v error -y -i " + Quote(in) + options + " " + Quote(Path("tool.avi")),
                       &toolLog, true),
            0);
  EXPECT_NE(toolLog.find("Error marking filters as finished"), std::string::npos) << toolLog;
  TRunResult r;
  {
    test_watchdog::TWatchdog watchdog(std::chrono::seconds(60), "a run whose graph fails at the end");
#if defined(CADENZO_SANITIZE_BUILD)  // the test sources themselves are not instrumented
    __lsan::ScopedDisabler libraryLeaks;  // the run is on this thread
#endif
    r = Convert({{in, ""}}, Path("ours.avi"), options);
  }
  EXPECT_EQ(r.terminations, 1);
  EXPECT_FALSE(r.finished);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.message.rfind("Error marking filters as finished: ", 0), 0u) << r.message;
}

}  // namespace
}  // namespace engine_test
