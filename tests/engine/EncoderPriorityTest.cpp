// The priority of the task component's worker threads, read back as each thread's nice value
// from /proc while the worker converts.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

// The nice value of the calling thread as the kernel shows it (field 19 of its stat line).
int OwnNice() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // after "pid (comm) "
  std::string field;
  for (int i = 3; i <= 19 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

// Whether a new thread of this process may take the nice value `nice`: a value below the one
// it starts with needs the right to raise priorities (root or CAP_SYS_NICE, or RLIMIT_NICE).
// Tried on a thread of its own, which then ends.
bool MayReach(int nice) {
  bool may = false;
  std::thread([&] { may = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0; }).join();
  return may;
}

// The suite may run under nice: each level is compared with what a worker started from this
// thread can reach, which is the level's value or, when that is out of reach, the value the
// worker inherits from here.
TEST_F(EncoderComponentTest, EachWorkerRunsAtTheNiceValueOfThePriority) {
  const std::string in = Source("a.wav", 1);
  const int callerNice = OwnNice();
  auto reached = [&](platform::TThreadPriority level) {
    const int nice = platform::NiceOfPriority(level);
    return MayReach(nice) ? nice : callerNice;
  };
  struct Case {
    platform::TThreadPriority priority;
    int threads;
    int nice;  // expected on the thread that converts
  } cases[] = {
      {platform::tpIdle, 1, reached(platform::tpIdle)},
      {platform::tpLowest, 2, reached(platform::tpLowest)},
      {platform::tpLower, 1, reached(platform::tpLower)},
      {platform::tpNormal, 1, reached(platform::tpNormal)},
      {platform::tpHigher, 1, reached(platform::tpHigher)},
      {platform::tpTimeCritical, 1, reached(platform::tpTimeCritical)},
      // Without workers the caller's own thread converts and keeps its priority.
      {platform::tpIdle, 0, callerNice},
  };
  // The first level out of reach is logged, once.
  std::optional<int> refused;
  for (const auto& c : cases)
    if (!refused && c.threads > 0 && c.nice != platform::NiceOfPriority(c.priority))
      refused = platform::NiceOfPriority(c.priority);
  EXPECT_EQ(enc_->ThreadPriority(), platform::tpNormal);
  enc_->SetTriggerEventInMainThread(false);  // the progress handler runs on the converting thread
  enc_->SetProgressInterval(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.priority) << ", Start(" << c.threads << ")");
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    AddMp3Task(in, Path("out.mp3"));
    std::mutex seenMutex;
    std::vector<int> seen;
    enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo*) {
      const int nice = OwnNice();
      std::lock_guard lock(seenMutex);
      seen.push_back(nice);
    };
    enc_->SetThreadPriority(c.priority);
    enc_->Start(c.threads);
    ASSERT_TRUE(WaitFinal());
    ASSERT_FALSE(seen.empty());
    for (int nice : seen) EXPECT_EQ(nice, c.nice);
    EXPECT_TRUE(Ends()[0].finished) << Ends()[0].msg;
    // The final handler ran on the delivery thread: the run is over once it has returned.
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    fs::remove(Path("out.mp3"));
  }
  EXPECT_EQ(OwnNice(), callerNice);
  if (refused) {
    EXPECT_TRUE(Logged("The worker thread's priority is left as it is: nice " +
                           std::to_string(*refused),
                       llVerbose, false));
  }
}

}  // namespace
