// A playlist that skips the files it cannot read: each OnOpenFailed handler opens the next
// file, three that fail (missing, garbage, missing) and then one that plays, with the waiting
// Open and with TryOpen, on both deliveries. Each failure is told once, in order, the good
// file plays, and once Stop(True) has returned no handler runs. Also a failure that comes
// before the TryOpen that made it has returned.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "PlayerTestSupport.h"
#include "tests/common/Watchdog.h"

using namespace player_test;

namespace {

struct TChainCase {
  const char* name;
  bool mainThread;  // TriggerEventInMainThread
  bool wait;        // the handlers open with Open, else TryOpen
};

void PrintTo(const TChainCase& c, std::ostream* os) { *os << c.name; }

class PlayerOpenFailedChain : public ::testing::TestWithParam<TChainCase> {};

TEST_P(PlayerOpenFailedChain, TellsEachFailureOnceAndPlaysTheGoodFile) {
  const TChainCase& c = GetParam();
  const std::string good = SharedMedia("table.mp4",
                                       "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                       "-t 0.6 -c:v mpeg4 -c:a aac -ac 2");
  const std::string garbage = WorkDir() + "/chain-garbage.mp4";
  {
    std::ofstream f(garbage, std::ios::binary);
    for (int i = 0; i < 4096; i++) f.put(char((i * 7919) & 0xff));
  }
  const std::vector<std::string> files = {WorkDir() + "/chain-missing-1.mp4", garbage,
                                          WorkDir() + "/chain-missing-3.mp4", good};
  auto player = MakePlayer(false);
  TFXPlayer* p = player.get();
  p->SetTriggerEventInMainThread(c.mainThread);

  std::mutex lock;
  std::vector<std::string> told;     // every handler call, in order
  std::vector<std::string> errors;   // LastErrMsg in each OnOpenFailed
  std::vector<bool> results;         // what the handlers' opens returned
  bool quiet = false;
  std::vector<std::string> late;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    told.push_back(what);
    if (quiet) late.push_back(what);
  };
  p->OnOpenFailed = [&, p](TFFBaseComponent*) {
    size_t next;
    {
      std::lock_guard<std::mutex> l(lock);
      errors.push_back(p->LastErrMsg());
      next = errors.size();
    }
    note("failed");
    if (next >= files.size()) return;
    const bool r = c.wait ? p->Open(files[next], false) : p->TryOpen(files[next], false);
    std::lock_guard<std::mutex> l(lock);
    results.push_back(r);
  };
  p->OnFileOpen = [&](TFFBaseComponent*, int64_t, int, int, int&, int&) { note("open"); };
  p->OnState = [&](TFFBaseComponent*, TPlayState s) { note("state " + std::to_string(int(s))); };
  p->OnPosition = [&](TFFBaseComponent*, int64_t) { note("position"); };
  auto count = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(lock);
    return int(std::count(told.begin(), told.end(), what));
  };

  const test_watchdog::TWatchdog guard(std::chrono::seconds(60), std::string("a chain of failing opens, ") + c.name);
  if (c.wait) {
    EXPECT_FALSE(p->Open(files[0], false));
  } else {
    ASSERT_TRUE(p->TryOpen(files[0], false)) << p->LastErrMsg();
  }
  // The stop comes once the good file plays and the handler's open of it has returned: a stop
  // made while that open is still under way ends it, and a waiting one then returns False.
  auto opensReturned = [&] {
    std::lock_guard<std::mutex> l(lock);
    return results.size() + 1 == files.size();
  };
  ASSERT_TRUE(PumpUntil([&] { return count("state " + std::to_string(int(psPlay))) > 0 && opensReturned(); },
                        std::chrono::seconds(20)))
      << "the good file never played; failures told: " << count("failed") << ", last error: " << p->LastErrMsg();
  p->Stop(true);
  {
    std::lock_guard<std::mutex> l(lock);
    quiet = true;
  }
  PumpFor(200);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_TRUE(late.empty()) << late.size() << " handler calls after Stop(True) returned, first: "
                            << (late.empty() ? "" : late[0]);
  EXPECT_EQ(std::count(told.begin(), told.end(), "failed"), 3);
  EXPECT_EQ(std::count(told.begin(), told.end(), "open"), 1);
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 0; i < errors.size(); i++)
    EXPECT_NE(errors[i].find(files[i]), std::string::npos) << "failure " << i << ": " << errors[i];
  // The waiting opens return False for the failing files; TryOpen starts every one.
  const std::vector<bool> expected = c.wait ? std::vector<bool>{false, false, true} : std::vector<bool>{true, true, true};
  EXPECT_EQ(results, expected);
  // Nothing is told after the good file's open but its play (the stop came after it).
  const auto opened = std::find(told.begin(), told.end(), "open");
  EXPECT_EQ(std::count(opened, told.end(), "failed"), 0);
}

// The read thread of a TryOpen fails before that TryOpen has returned (held there by the
// seam until the failure has been told, were it told at once): the failure is told once the
// call has returned, and the handler's open of the next file is served, not refused because
// the failed open still counted as under way.
TEST_P(PlayerOpenFailedChain, AFailureBeforeTheTryOpenReturnsLetsTheHandlerOpen) {
  const TChainCase& c = GetParam();
  const std::string good = SharedMedia("table.mp4",
                                       "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                       "-t 0.6 -c:v mpeg4 -c:a aac -ac 2");
  const std::string missing = WorkDir() + "/failing-before-return.mp4";
  auto player = MakePlayer(false);
  TFXPlayer* p = player.get();
  p->SetTriggerEventInMainThread(c.mainThread);
  TRecorder rec;
  Attach(*p, rec);
  std::mutex lock;
  std::vector<std::string> errors;  // LastErrMsg in each OnOpenFailed
  std::vector<std::string> results;  // the handler's open: "true", or "false: " + its error
  auto recordFailed = p->OnOpenFailed;
  p->OnOpenFailed = [&, recordFailed, p](TFFBaseComponent* s) {
    recordFailed(s);
    {
      std::lock_guard<std::mutex> l(lock);
      errors.push_back(p->LastErrMsg());
      if (errors.size() > 1) return;
    }
    const bool r = c.wait ? p->Open(good, false) : p->TryOpen(good, false);
    std::lock_guard<std::mutex> l(lock);
    results.push_back(r ? "true" : "false: " + p->LastErrMsg());
  };
  std::atomic<bool> first{true};
  bool readThreadEnded = false;
  p->FBeforeOpenReturns = [&, p] {
    if (!first.exchange(false)) return;
    TVideoState* is = p->FVideoStateT.get();
    readThreadEnded = PumpUntil([&] { return !is->read_tid.Running() && !p->FFailThread.Running(); },
                                std::chrono::seconds(20));
  };
  const test_watchdog::TWatchdog guard(std::chrono::seconds(60), std::string("a failure before the TryOpen returned, ") + c.name);
  ASSERT_TRUE(p->TryOpen(missing, false)) << p->LastErrMsg();
  ASSERT_TRUE(readThreadEnded) << "the read thread of the missing file did not end";
  // The handler's open has returned, and its file plays when it was served.
  auto settled = [&] {
    std::lock_guard<std::mutex> l(lock);
    return !results.empty() && (results[0] != "true" || rec.HasState(psPlay));
  };
  ASSERT_TRUE(PumpUntil(settled, std::chrono::seconds(20)))
      << "failures told: " << rec.OpenFailed();
  p->Stop(true);
  EXPECT_FALSE(p->FTryOpen);
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(results, std::vector<std::string>{"true"}) << "the handler's open of the next file";
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(missing), std::string::npos) << errors[0];
  EXPECT_TRUE(rec.HasState(psPlay));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerOpenFailedChain,
                         ::testing::Values(TChainCase{"MainThreadOpen", true, true},
                                           TChainCase{"MainThreadTryOpen", true, false},
                                           TChainCase{"EngineOpen", false, true},
                                           TChainCase{"EngineTryOpen", false, false}),
                         [](const ::testing::TestParamInfo<TChainCase>& info) { return std::string(info.param.name); });

}  // namespace
