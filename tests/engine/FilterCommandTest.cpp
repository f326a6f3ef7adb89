// Filter commands sent to a job's graphs: at once from the controlling thread while the run
// goes on, queued for a time, refused for a wrong target or argument, and many of them while
// the run goes on.
#include <condition_variable>

#include "platform/MainThread.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

constexpr int kRate = 44100;

// Root mean square of the mono samples [from, to) (sample indices, clamped).
double Rms(const std::vector<int16_t>& pcm, long from, long to) {
  from = std::max(0L, from);
  to = std::min(static_cast<long>(pcm.size()), to);
  double sum = 0;
  for (long i = from; i < to; ++i) sum += double(pcm[i]) * pcm[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

class FilterCommandTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    input_ = Make("in.wav", "-f lavfi -i sine=f=440:d=4:r=44100 -c:a pcm_s16le");
  }
  // A job converting the tone to mono PCM through a volume filter at full level.
  std::unique_ptr<TOpenedJob> Open(const std::string& out) {
    auto opened = std::make_unique<TOpenedJob>();
    EXPECT_GE(opened->AddInput(input_), 0) << opened->job.FLastErrMsg;
    EXPECT_GE(opened->SetOutput(out, " -vn -ac 1 -af volume=1.0 -c:a pcm_s16le"), 0)
        << opened->job.FLastErrMsg;
    opened->job.FOnTerminate = [this](TCustomFFmpeg* j) {
      std::lock_guard lock(m_);
      ended_ = true;
      finished_ = j->Finished();
      message_ = j->FatalMessage();
    };
    return opened;
  }
  void WaitForEnd() {
    platform::WaitDraining([this] {
      std::lock_guard lock(m_);
      return ended_;
    });
  }

  std::string input_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool finished_ = false;
  std::string message_;
};

TEST_F(FilterCommandTest, SentDuringTheRunChangesTheLevelFromThatPointOn) {
  const std::string out = Path("out.wav");
  auto opened = Open(out);
  TCustomFFmpeg& job = opened->job;
  job.FReportInterval = 0;
  // The worker stops in its progress report at 1.5 s until the command has been sent.
  bool reached = false, sent = false;
  int64_t position = -1;
  job.FOnProgress = [&](TCustomFFmpeg*, int file, int, int, float, float, int64_t, int64_t cur, int64_t) {
    std::unique_lock lock(m_);
    if (file < 0 || reached || cur < 1500000) return;
    reached = true;
    position = cur;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sent; });
  };
  job.StartConvert(true);
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return reached || ended_; });
    ASSERT_TRUE(reached) << message_;
  }
  EXPECT_TRUE(job.SendFilterCommand("volume", "volume", "0.25", 0)) << job.FLastErrMsg;
  {
    std::lock_guard lock(m_);
    sent = true;
  }
  cv_.notify_all();
  WaitForEnd();
  ASSERT_TRUE(finished_) << message_;
  EXPECT_TRUE(Logged("Sending filter command target:volume cmd:volume arg:0.25 flags:0", llVerbose, false));

  const std::vector<int16_t> pcm = DecodePcm(out);
  ASSERT_GE(pcm.size(), size_t(4 * kRate - 10));
  // Everything written before the report kept the old level; everything after has the new.
  const long at = static_cast<long>(position * kRate / 1000000);
  const double before = Rms(pcm, at - kRate / 2, at), after = Rms(pcm, at, at + kRate / 2);
  EXPECT_NEAR(before, Rms(pcm, 0, kRate), 1.0);
  EXPECT_NEAR(after / before, 0.25, 0.01) << "at sample " << at;
  EXPECT_NEAR(Rms(pcm, 3 * kRate, 4 * kRate) / before, 0.25, 0.01);
}

TEST_F(FilterCommandTest, QueuedCommandTakesEffectAtItsTime) {
  const std::string out = Path("out.wav");
  auto opened = Open(out);
  TCustomFFmpeg& job = opened->job;
  // The graph exists once the job is initialised, as the task component does before it
  // passes a command on.
  ASSERT_TRUE(job.InitTranscode()) << job.FLastErrMsg;
  EXPECT_TRUE(job.QueueFilterCommand("volume", "volume", "0.25", 0, 2.0)) << job.FLastErrMsg;
  EXPECT_TRUE(Logged("Queueing filter command target:volume cmd:volume arg:0.25 time:2.000000 flags:0",
                     llVerbose, false));
  job.StartConvert(false);
  ASSERT_TRUE(ended_);
  ASSERT_TRUE(finished_) << message_;

  const std::vector<int16_t> pcm = DecodePcm(out);
  ASSERT_GE(pcm.size(), size_t(4 * kRate - 10));
  const double full = Rms(pcm, 0, 2 * kRate);
  EXPECT_GT(full, 1000.0);
  // The frame that starts at or after 2 s is the first one turned down.
  long change = -1;
  for (long i = 2 * kRate - 2048; i < 2 * kRate + 4096; i += 64)
    if (Rms(pcm, i, i + 64) < full * 0.5) {
      change = i;
      break;
    }
  EXPECT_GE(change, 2 * kRate);
  EXPECT_LT(change, 2 * kRate + 4096);
  EXPECT_NEAR(Rms(pcm, 2 * kRate + 4096, 4 * kRate) / full, 0.25, 0.01);
}

struct TBadCommand {
  const char* name;
  const char* target;
  const char* cmd;
  const char* arg;
  const char* error;  // the job's last error text
  const char* reply;  // the reply line logged
};

const TBadCommand kBadCommands[] = {
    {"UnknownTarget", "nosuch", "volume", "0.5",
     "avfilter_graph_send_command() failed for stream 0: Function not implemented",
     "Command reply for stream 0: ret:-38 response:"},
    {"UnknownCommand", "volume", "nosuch", "0.5",
     "avfilter_graph_send_command() failed for stream 0: Function not implemented",
     "Command reply for stream 0: ret:-38 response:"},
    {"BadArgument", "volume", "volume", "(",
     "avfilter_graph_send_command() failed for stream 0: Invalid argument / Invalid data found "
     "when processing input",
     "Command reply for stream 0: ret:-22 response:"},
};

class BadFilterCommandTest : public FilterCommandTest,
                             public ::testing::WithParamInterface<TBadCommand> {};

TEST_P(BadFilterCommandTest, IsRefusedWithTheErrorTextAndTheRunStillEnds) {
  const TBadCommand& c = GetParam();
  const std::string out = Path("out.wav");
  auto opened = Open(out);
  TCustomFFmpeg& job = opened->job;
  ASSERT_TRUE(job.InitTranscode()) << job.FLastErrMsg;
  EXPECT_FALSE(job.SendFilterCommand(c.target, c.cmd, c.arg, 0));
  EXPECT_EQ(job.FLastErrMsg, c.error);
  EXPECT_TRUE(Logged(c.error, llError, false));
  EXPECT_TRUE(Logged(c.reply, llInfo, false));
  job.StartConvert(false);
  EXPECT_TRUE(finished_) << message_;
  // The level was not touched.
  const std::vector<int16_t> pcm = DecodePcm(out);
  EXPECT_NEAR(Rms(pcm, 3 * kRate, 4 * kRate) / Rms(pcm, 0, kRate), 1.0, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFilterCommandTest, ::testing::ValuesIn(kBadCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterCommandTest, CommandsWithoutGraphsSucceedWithNothingToDo) {
  // Before initialisation a simple graph does not exist yet; after the run it is gone.
  const std::string out = Path("out.wav");
  auto opened = Open(out);
  TCustomFFmpeg& job = opened->job;
  EXPECT_TRUE(job.SendFilterCommand("volume", "volume", "0.5", 0));
  job.StartConvert(false);
  ASSERT_TRUE(finished_) << message_;
  EXPECT_TRUE(job.SendFilterCommand("volume", "volume", "0.5", 0));
  EXPECT_TRUE(job.QueueFilterCommand("volume", "volume", "0.5", 0, 1.0));
  const std::vector<int16_t> pcm = DecodePcm(out);
  EXPECT_NEAR(Rms(pcm, 3 * kRate, 4 * kRate) / Rms(pcm, 0, kRate), 1.0, 0.01);
}

TEST_F(FilterCommandTest, ManyCommandsDuringARunNeitherBlockItNorAreStarved) {
  // The controlling thread sends commands back to back while the worker filters: each one
  // gets through between two steps of the loop, and the run still ends properly.
  const std::string out = Path("out.wav");
  auto opened = Open(out);
  TCustomFFmpeg& job = opened->job;
  job.StartConvert(true);
  int sentDuringRun = 0;
  for (int i = 0; i < 2000 && job.Converting(); ++i) {
    ASSERT_TRUE(job.SendFilterCommand("volume", "volume", i % 2 ? "0.5" : "1.0", 0)) << job.FLastErrMsg;
    if (job.Converting()) ++sentDuringRun;
  }
  WaitForEnd();
  EXPECT_TRUE(finished_) << message_;
  EXPECT_GT(sentDuringRun, 0);
  EXPECT_GE(DecodePcm(out).size(), size_t(4 * kRate - 10));
}

}  // namespace
}  // namespace engine_test
