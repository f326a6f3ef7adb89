// The main loop's input side: timestamp discontinuities (re-based where the demuxer has
// discontinuous timestamps, kept elsewhere, both as the ffmpeg tool does), and -re pacing
// with a pause that must not be followed by a catch-up burst, nor spin while waiting.
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <sstream>

#include "platform/MainThread.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

// The packet times (seconds) of a file's first audio stream.
std::vector<double> PacketTimes(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                 Quote(path), &out);
  std::vector<double> t;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) t.push_back(std::atof(line.c_str()));
  return t;
}

// Empty when equal, else where the two lists first part.
std::string FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i])
      return "packet " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
  if (a.size() != b.size())
    return "packet counts " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  return "";
}

// The largest difference between packet times at the same index; infinite when the counts
// differ.
double LargestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 1e300;
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

double LargestStep(const std::vector<double>& t) {
  double step = 0;
  for (size_t i = 1; i < t.size(); ++i) step = std::max(step, t[i] - t[i - 1]);
  return step;
}

class MainLoopTest : public EngineTest {
 protected:
  // Two MPEG-TS files of 2 s joined byte by byte: the second one's clock starts again (at
  // the muxer's usual start) or jumps ahead by `offset` seconds.
  std::string MakeJumpingTs(const std::string& name, int offset) {
    const std::string a = Make(name + "_a.ts", "-f lavfi -i sine=f=440:d=2 -c:a mp2");
    const std::string b = Make(name + "_b.ts", "-f lavfi -i sine=f=660:d=2 -c:a mp2 -output_ts_offset " +
                                                   std::to_string(offset));
    const std::string out = Path(name + ".ts");
    std::ofstream(out, std::ios::binary) << ReadBytes(a) << ReadBytes(b);
    return out;
  }
};

struct TDiscontinuity {
  const char* name;
  int offset;  // seconds the second half's clock is ahead of the first's start
};

const TDiscontinuity kJumps[] = {
    {"ClockRestarts", 0},
    {"ClockJumpsAhead", 30},
};

class DiscontinuityTest : public MainLoopTest, public ::testing::WithParamInterface<TDiscontinuity> {};

TEST_P(DiscontinuityTest, TransportStreamIsRebasedWithoutAGapAsTheToolDoes) {
  FFLogger().SetLogLevel(llDebug);
  const std::string in = MakeJumpingTs("in", GetParam().offset);
  const std::string ours = Path("ours.mka"), opts = " -vn -c:a pcm_s16le";
  const TRunResult r = Convert({{in, ""}}, ours, opts);
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_TRUE(Logged("timestamp discontinuity", llDebug, false));

  const std::string theirs = Oracle({{in, ""}}, opts, "tool.mka");
  const std::vector<double> a = PacketTimes(ours), b = PacketTimes(theirs);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(FirstDifference(a, b), "");
  // Both halves follow each other: no hole, no overlap, about 4 s in all.
  EXPECT_LT(LargestStep(a), 0.1);
  EXPECT_NEAR(a.back(), 4.0, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Jumps, DiscontinuityTest, ::testing::ValuesIn(kJumps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainLoopTest, ContainerWithContinuousTimestampsKeepsItsJumpAsTheToolDoes) {
  // The same jump carried into Matroska, whose timestamps are taken as they are: a jump of
  // 30 s is far below the error threshold, so the output keeps the hole.
  FFLogger().SetLogLevel(llDebug);
  const std::string ts = MakeJumpingTs("in", 30);
  const std::string in = Path("in.mkv");
  std::string log;
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -copyts -i " + Quote(ts) + " -c copy " + Quote(in), &log, true), 0)
      << log;
  const std::string ours = Path("ours.mka"), opts = " -vn -c:a pcm_s16le";
  const TRunResult r = Convert({{in, ""}}, ours, opts);
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_FALSE(Logged("timestamp discontinuity"));
  EXPECT_FALSE(Logged("invalid dropping"));

  // Matroska keeps milliseconds, and the tool's sample-exact frame times drift from them
  // differently from ours: a millisecond either way is the same packet.
  const std::string theirs = Oracle({{in, ""}}, opts, "tool.mka");
  const std::vector<double> a = PacketTimes(ours), b = PacketTimes(theirs);
  ASSERT_FALSE(b.empty());
  EXPECT_LE(LargestDifference(a, b), 0.0015) << FirstDifference(a, b);
  EXPECT_GT(LargestStep(a), 25.0);
}

TEST_F(MainLoopTest, ContainerTimestampsBeyondTheErrorThresholdAreDropped) {
  // With the error threshold lowered below the jump, a container without discontinuous
  // timestamps drops the jumping timestamps (logged) instead of re-basing them.
  FFLogger().SetLogLevel(llDebug);
  const std::string ts = MakeJumpingTs("in", 30);
  const std::string in = Path("in.mkv");
  ASSERT_EQ(RunCommand("ffmpeg -v error -y -copyts -i " + Quote(ts) + " -c copy " + Quote(in)), 0);
  const std::string ours = Path("ours.mka"), opts = " -dts_error_threshold 10 -vn -c:a pcm_s16le";
  const TRunResult r = Convert({{in, ""}}, ours, opts);
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_TRUE(Logged("invalid dropping", llWarning, false));
  EXPECT_FALSE(Logged("timestamp discontinuity"));

  const std::string theirs = Oracle({{in, ""}}, opts, "tool.mka");
  const std::vector<double> a = PacketTimes(ours), b = PacketTimes(theirs);
  EXPECT_LE(LargestDifference(a, b), 0.0015) << FirstDifference(a, b);
  EXPECT_LT(LargestStep(a), 25.0);
}

TEST_F(MainLoopTest, JoinedTransportStreamDropsJumpingTimestampsInsteadOfRebasing) {
  // Joined inputs get their offsets from the join itself: a jump inside one of them is not
  // re-based but judged by the error threshold (lowered here below the jump).
  FFLogger().SetLogLevel(llDebug);
  const std::string jumping = MakeJumpingTs("in", 30);
  const std::string plain = Make("plain.wav", "-f lavfi -i sine=f=330:d=2 -c:a pcm_s16le");
  const std::string out = Path("joined.mp3");
  const TRunResult r = Convert({{jumping, ""}, {plain, ""}}, out,
                               " -dts_error_threshold 10 -vn -c:a libmp3lame -b:a 256k -ar 44100",
                               true);
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_TRUE(Logged("invalid dropping", llWarning, false));
  EXPECT_FALSE(Logged("timestamp discontinuity"));
  // Both halves of the first input and the second input follow each other: about 6 s.
  EXPECT_NEAR(Probe(out).duration, 6.0, 0.2);
}

// ---- -re with a pause ----------------------------------------------------------------------

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST_F(MainLoopTest, RealTimeInputResumesAtRealTimePaceAfterAPause) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=d=3 -c:a pcm_s16le");
  TOpenedJob opened;
  ASSERT_GE(opened.AddInput(in, "-re"), 0) << opened.job.FLastErrMsg;
  ASSERT_GE(opened.SetOutput(Path("out.wav"), " -vn -c:a pcm_s16le"), 0) << opened.job.FLastErrMsg;
  TCustomFFmpeg& job = opened.job;
  job.FReportInterval = 20000;

  std::mutex m;
  std::condition_variable cv;
  struct TEvent {
    std::chrono::steady_clock::time_point at;
    double position;
  };
  std::vector<TEvent> events;
  bool ended = false, finished = false;
  job.FOnProgress = [&](TCustomFFmpeg*, int file, int, int, float, float, int64_t, int64_t cur, int64_t) {
    std::lock_guard lock(m);
    if (file >= 0) events.push_back({std::chrono::steady_clock::now(), cur / 1e6});
    cv.notify_all();
  };
  job.FOnTerminate = [&](TCustomFFmpeg* j) {
    std::lock_guard lock(m);
    ended = true;
    finished = j->Finished();
    cv.notify_all();
  };
  job.StartConvert(true);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ended || (!events.empty() && events.back().position >= 0.5); });
    ASSERT_FALSE(ended);
  }
  job.Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double pausedAt;
  {
    std::lock_guard lock(m);
    pausedAt = events.back().position;
  }
  const auto resumed = std::chrono::steady_clock::now();
  job.Resume();
  platform::WaitDraining([&] {
    std::lock_guard lock(m);
    return ended;
  });
  ASSERT_TRUE(finished);

  // After the resume the input is read no faster than real time: the position never runs
  // ahead of the time since the resume by much (a catch-up burst would put it a whole
  // second ahead at once). Slowness is allowed: only running ahead is a fault.
  std::lock_guard lock(m);
  int after = 0;
  for (const TEvent& e : events) {
    if (e.at < resumed) continue;
    ++after;
    EXPECT_LE(e.position - pausedAt, Seconds(resumed, e.at) + 0.4)
        << "at " << Seconds(resumed, e.at) << " s after the resume";
  }
  EXPECT_GT(after, 0);
}

TEST_F(MainLoopTest, WaitingForARealTimeInputSleepsInsteadOfSpinning) {
  // A -re input has nothing to give most of the time: the loop sleeps between its tries, so
  // the run uses a small part of a processor while it lasts.
  const std::string in = Make("in.wav", "-f lavfi -i sine=d=2 -c:a pcm_s16le");
  TOpenedJob opened;
  ASSERT_GE(opened.AddInput(in, "-re"), 0) << opened.job.FLastErrMsg;
  ASSERT_GE(opened.SetOutput(Path("out.wav"), " -vn -c:a pcm_s16le"), 0) << opened.job.FLastErrMsg;
  bool finished = false;
  opened.job.FOnTerminate = [&](TCustomFFmpeg* j) { finished = j->Finished(); };
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  opened.job.StartConvert(false);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  ASSERT_TRUE(finished);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  // Spinning would use the whole 2 s of the input's pace.
  EXPECT_LT(cpu, 1.0);
}

}  // namespace
}  // namespace engine_test
