// Inputs too damaged to convert, converted as the main window converts them and judged against
// the ffmpeg tool's exit status on the same file: more failed decoding calls than
// -max_error_rate allows, or a stream that gave no frame to tell its format, end the task as a
// failure that says what failed in which input; within the rate the task converts what it can.
#include <cinttypes>
#include <cstdio>
#include <random>
#include <regex>

#include "tests/engine/EncoderTestSupport.h"

namespace engine_test {
namespace {

using encoder_test::ClearTasksWithin;
using encoder_test::TWatchdog;

// The main window's MP3 options with the preset's default choices.
constexpr const char* kMainWindowMp3 = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

// The inputs, made once for the suite.
struct TInputs {
  std::string folder;
  std::string burst;    // 20 s FLAC, 200 random bytes every 1,500 from byte 8,192 to the end
  std::string patch;    // the same damage between bytes 8,192 and 40,000 only
  std::string flacCut;  // a FLAC cut inside its first frame: one packet, which fails
  std::string wvCut;    // a WavPack cut inside its first block: no packet, no sample format
  std::string clean2;   // 2 s FLAC, undamaged
};

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 200 random bytes (a fixed seed) written every 1,500 bytes from `from` to `to`.
std::string Damaged(std::string bytes, size_t from, size_t to) {
  std::mt19937 rng(37);
  for (size_t at = from; at < std::min(to, bytes.size()); at += 1500)
    for (size_t i = at; i < std::min(at + 200, bytes.size()); ++i) bytes[i] = static_cast<char>(rng() & 0xFF);
  return bytes;
}

// What the tool made of an input with the main window's options.
struct TToolRun {
  int status = -1;
  int64_t decoded = -1;  // its count of calls that gave a frame
  int64_t failed = -1;   // and of calls that failed
  std::string log;
  std::string output;
};

struct TRateCase {
  const char* name;
  std::string TInputs::*input;
  const char* inputOptions;
  int toolStatus;  // 0 converted, 69 too many decoding errors, 1 failed
};

void PrintTo(const TRateCase& c, std::ostream* os) { *os << c.name; }

// The damaged inputs, made once for the suite, and conversions of them through the task
// component.
class DamagedInputTest : public EngineTest {
 public:
  static void SetUpTestSuite() {
    inputs_ = new TInputs;
    TInputs& in = *inputs_;
    in.folder = (fs::temp_directory_path() / ("cadenzo-decode-error-rate-" + std::to_string(::getpid()))).string();
    fs::remove_all(in.folder);
    fs::create_directories(in.folder);
    const std::string clean20 = in.folder + "/clean20.flac", flac2 = in.folder + "/clean2.flac",
                      wv2 = in.folder + "/clean2.wv";
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=f=440:d=";
    if (RunCommand(sine + "20 -ac 2 -c:a flac " + Quote(clean20)) != 0 ||
        RunCommand(sine + "2 -ac 2 -c:a flac " + Quote(flac2)) != 0 ||
        RunCommand(sine + "2 -ac 2 -c:a wavpack " + Quote(wv2)) != 0)
      return;
    const std::string bytes = ReadFileBytes(clean20);
    in.burst = in.folder + "/burst.flac";
    WriteFileBytes(in.burst, Damaged(bytes, 8192, bytes.size()));
    in.patch = in.folder + "/patch.flac";
    WriteFileBytes(in.patch, Damaged(bytes, 8192, 40000));
    in.flacCut = in.folder + "/cut.flac";
    WriteFileBytes(in.flacCut, ReadFileBytes(flac2).substr(0, 9000));
    in.clean2 = flac2;
    in.wvCut = in.folder + "/cut.wv";
    WriteFileBytes(in.wvCut, ReadFileBytes(wv2).substr(0, 2000));
  }
  static void TearDownTestSuite() {
    fs::remove_all(inputs_->folder);
    delete inputs_;
    inputs_ = nullptr;
  }

 protected:
  // Converts through the task component on one worker, as the main window does (the Merger
  // window when `second` is given: both inputs joined), and gives the task's end.
  TTerminateInfo Convert(const std::string& in, const std::string& inputOptions, const std::string& out,
                         const std::string& second = "") {
    TFFEncoder enc;
    std::atomic<bool> ended{false};
    TTerminateInfo task;
    task.TaskIndex = -2;
    enc.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0) task = info;
      if (info.TaskIndex == -1) ended = true;
    };
    const int index = enc.AddTask(in, inputOptions, "");
    EXPECT_EQ(index, 0) << enc.LastErrMsg();
    if (!second.empty()) {
      EXPECT_EQ(enc.AddInput(index, second, inputOptions, ""), 1) << enc.LastErrMsg();
    }
    EXPECT_GE(enc.SetOutput(index, out, std::string(kMainWindowMp3) + (second.empty() ? "" : " -join"), ""), 0)
        << enc.LastErrMsg();
    enc.Start(1);
    // A hang guard, not a time limit: the conversion takes a second or two.
    EXPECT_TRUE(platform::WaitDraining([&] { return ended.load(); }, 120000)) << "the run hangs";
    EXPECT_TRUE(ClearTasksWithin(enc, 60000));
    return task;
  }

  static inline TInputs* inputs_ = nullptr;
};

class DecodeErrorRateTest : public DamagedInputTest, public ::testing::WithParamInterface<TRateCase> {
 protected:
  static TToolRun Tool(const std::string& in, const std::string& inputOptions, const std::string& out) {
    TToolRun r;
    r.output = out;
    r.status = RunCommand("ffmpeg -nostdin -hide_banner -v debug -y " + std::string(inputOptions) + " -i " +
                              Quote(in) + " " + kMainWindowMp3 + " " + Quote(out),
                          &r.log, true);
    std::smatch m;
    if (std::regex_search(r.log, m, std::regex(R"((\d+) frames successfully decoded, (\d+) decoding errors)"))) {
      r.decoded = std::stoll(m[1]);
      r.failed = std::stoll(m[2]);
    }
    return r;
  }
};

// The tool's verdict is the task's: a failure has the reason as its text, naming the input, and
// keeps what could be converted (a file holding no audio is not left); a success converts as
// many samples as the tool.
TEST_P(DecodeErrorRateTest, TheTaskEndsAsTheToolJudgesTheDecodingFailures) {
  const TRateCase& c = GetParam();
  const std::string in = (*inputs_).*c.input;
  ASSERT_FALSE(in.empty()) << "the inputs could not be made";
  const TToolRun tool = Tool(in, c.inputOptions, Path("tool.mp3"));
  ASSERT_EQ(tool.status, c.toolStatus) << tool.log;

  const std::string out = Path("out.mp3");
  const TTerminateInfo task = Convert(in, c.inputOptions, out);
  ASSERT_EQ(task.TaskIndex, 0) << "no end reported for the task";

  const size_t toolSamples = DecodePcm(tool.output).size() / 2;
  if (c.toolStatus == 0) {
    EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
    EXPECT_FALSE(task.Exception) << task.ExceptionMsg;
    EXPECT_GT(toolSamples, 0u);
    EXPECT_EQ(DecodePcm(out).size() / 2, toolSamples);
    return;
  }
  EXPECT_FALSE(task.Finished);
  EXPECT_TRUE(task.Exception);
  if (c.toolStatus == 1) {
    ASSERT_NE(tool.log.find("Cannot determine format of input stream 0:0 after EOF"), std::string::npos) << tool.log;
    EXPECT_EQ(task.ExceptionMsg, "Cannot determine format of input stream 0:0 after EOF");
  } else {
    ASSERT_GT(tool.failed, 0) << tool.log;
    char counts[96];
    std::snprintf(counts, sizeof counts, "%" PRId64 " of %" PRId64 " packets", tool.failed,
                  tool.decoded + tool.failed);
    EXPECT_EQ(task.ExceptionMsg.rfind("Too many decoding errors: ", 0), 0u) << task.ExceptionMsg;
    EXPECT_NE(task.ExceptionMsg.find(counts), std::string::npos) << task.ExceptionMsg;
    EXPECT_NE(task.ExceptionMsg.find("input #0 \"" + in + "\""), std::string::npos) << task.ExceptionMsg;
  }
  if (toolSamples > 0) {
    EXPECT_EQ(DecodePcm(out).size() / 2, toolSamples);
  } else {
    EXPECT_FALSE(fs::exists(out)) << "a failed task left a file without audio";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeErrorRateTest,
    ::testing::Values(
        TRateCase{"RateExceeded", &TInputs::burst, "", 69},
        TRateCase{"RateNotExceeded", &TInputs::patch, "", 0},
        TRateCase{"RateOneAllowsEveryFailure", &TInputs::burst, "-max_error_rate 1.0", 0},
        TRateCase{"RateZeroAllowsNone", &TInputs::patch, "-max_error_rate 0", 69},
        TRateCase{"NoFrameOneFailure", &TInputs::flacCut, "", 69},
        TRateCase{"NoFrameNoFormat", &TInputs::wvCut, "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A join of inputs of which one decodes no frame at all.
struct TJoinCase {
  const char* name;
  std::string TInputs::*first;
  std::string TInputs::*second;
  const char* inputOptions;
  int lost;  // the input that gives no frame; -1 none
};

void PrintTo(const TJoinCase& c, std::ostream* os) { *os << c.name; }

class JoinDecodeTest : public DamagedInputTest, public ::testing::WithParamInterface<TJoinCase> {};

// A joined input that gives nothing would leave the join without it while the others hold the
// error rate down: the task fails and names that input, whichever place it has in the join and
// whatever rate is allowed; a joined input that gives frames despite failures joins as usual.
TEST_P(JoinDecodeTest, AJoinedInputThatGivesNoFrameFailsTheTaskNamingIt) {
  const TJoinCase& c = GetParam();
  const std::string first = (*inputs_).*c.first, second = (*inputs_).*c.second;
  ASSERT_FALSE(first.empty() || second.empty()) << "the inputs could not be made";
  TTerminateInfo task;
  {
    TWatchdog guard(std::chrono::seconds(180), "the join");
    task = Convert(first, c.inputOptions, Path("joined.mp3"), second);
  }
  ASSERT_EQ(task.TaskIndex, 0) << "no end reported for the task";
  if (c.lost < 0) {
    EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
    EXPECT_FALSE(task.Exception) << task.ExceptionMsg;
    return;
  }
  EXPECT_FALSE(task.Finished);
  EXPECT_TRUE(task.Exception);
  EXPECT_EQ(task.ExceptionMsg, "Input #" + std::to_string(c.lost) + " \"" + (c.lost ? second : first) +
                                   "\" of the join gave no frame: 1 of its 1 packets of stream #" +
                                   std::to_string(c.lost) + ":0 could not be decoded");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinDecodeTest,
    ::testing::Values(TJoinCase{"LostSecond", &TInputs::clean2, &TInputs::flacCut, "", 1},
                      TJoinCase{"LostFirst", &TInputs::flacCut, &TInputs::clean2, "", 0},
                      TJoinCase{"LostWithEveryFailureAllowed", &TInputs::clean2, &TInputs::flacCut,
                                "-max_error_rate 1.0", 1},
                      TJoinCase{"DamagedButDecoding", &TInputs::clean2, &TInputs::patch, "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
