// The priority of the task component's worker threads, read back as each thread's nice value
// from /proc while the worker converts.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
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

// Whether this process may raise a thread's priority at all (root or CAP_SYS_NICE, or
// RLIMIT_NICE): tried on a thread of its own, which then ends.
bool MayRaise() {
  bool may = false;
  std::thread([&] { may = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -5) == 0; }).join();
  return may;
}

TEST_F(EncoderComponentTest, EachWorkerRunsAtTheNiceValueOfThePriority) {
  const std::string in = Source("a.wav", 1);
  const int callerNice = OwnNice();
  ASSERT_EQ(callerNice, 0) << "the tests must start at the normal priority";
  const bool mayRaise = MayRaise();
  struct Case {
    platform::TThreadPriority priority;
    int threads;
    int nice;  // expected on the thread that converts
  } cases[] = {
      {platform::tpIdle, 1, 19},
      {platform::tpLowest, 2, 10},
      {platform::tpLower, 1, 5},
      {platform::tpNormal, 1, 0},
      {platform::tpHigher, 1, mayRaise ? -5 : 0},
      {platform::tpTimeCritical, 1, mayRaise ? -15 : 0},
      // Without workers the caller's own thread converts and keeps its priority.
      {platform::tpIdle, 0, callerNice},
  };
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
    enc_->ClearTasks();
    fs::remove(Path("out.mp3"));
  }
  EXPECT_EQ(OwnNice(), callerNice);
  if (!mayRaise) {
    EXPECT_TRUE(Logged("The worker thread's priority is left as it is: nice -5", llVerbose, false));
  }
}

}  // namespace
