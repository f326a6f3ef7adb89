// Freeing the player while a call of it is still under way: from a handler that a filter
// command serves on the main thread while it waits for the filter lock, and from a handler on
// the player's own threads while the main thread waits inside Stop(True), a waiting Seek or a
// waiting Open. The player is destroyed only once no call of it is under way on any thread,
// and a process's exit right after such a free waits for the destruction.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "PlayerTestSupport.h"
#include "Src/player/FXPlayInternal.h"
#include "platform/MainThread.h"
#include "tests/common/Watchdog.h"

using namespace player_test;

namespace {

using std::chrono::seconds;

// Whether the player's handlers (and so their captures) were destroyed, and whether that came
// while a call of the player was certainly still under way.
struct TDestruction {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> duringTheCall{false};
};

struct TCapture {
  explicit TCapture(TDestruction* destruction) : d(destruction) {}
  TDestruction* d;
  ~TCapture() { d->destroyed = true; }
};

// Waits up to `ms` for `done`, without serving the main thread's queue: the main thread stays
// inside the call it is in.
void HoldFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- A filter command's wait serves the handler that frees the player -------------------------

enum TFilterCall { fcSendAudio, fcQueueAudio, fcSendVideo, fcQueueVideo };

struct FilterCase {
  const char* name;
  TFilterCall call;
};

class PlayerFreedDuringAFilterCommand : public ::testing::TestWithParam<FilterCase> {};

// The command waits for its filter lock, which another thread holds, and serves the main
// thread's queue meanwhile: OnPosition runs there and frees the player. The command returns
// without a filter, and only then is the player destroyed.
TEST_P(PlayerFreedDuringAFilterCommand, ThePlayerGoesOnlyOnceTheCommandHasReturned) {
  const FilterCase& c = GetParam();
  const bool audio = c.call == fcSendAudio || c.call == fcQueueAudio;
  // Nothing of the player takes the lock the command waits for: a file without that kind of
  // stream.
  const std::string file = audio ? SharedMedia("free-pictures.mp4", "-f lavfi -i testsrc=size=32x24:rate=25 -t 4 -c:v mpeg4")
                                 : MakeIndexWav("free-sound.wav", 4);
  TFXPlayer* p = MakePlayer(false).release();
  TDestruction d;
  TRecorder rec;
  Attach(*p, rec);
  std::atomic<bool> armed{false}, freed{false};
  p->OnPosition = [p, &armed, &freed, capture = std::make_shared<TCapture>(&d)](TFFBaseComponent*, int64_t) {
    if (!armed.exchange(false)) return;
    delete p;
    freed = true;
  };
  ASSERT_TRUE(p->TryOpen(file, false)) << p->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }));
  TVideoState* is = p->VideoState();
  ASSERT_NE(is, nullptr);
  std::mutex& filterLock = audio ? is->afilter_lock : is->vfilter_lock;
  const test_watchdog::TWatchdog guard(seconds(60), c.name);
  std::atomic<bool> locked{false}, returned{false}, gaveUp{false};
  std::thread holder([&] {
    // A call of the player's own under way on this thread meanwhile: the player is destroyed
    // only once it is over, so that the lock it takes lives until it lets go.
    const THandlerFrame busy(p);
    std::unique_lock<std::mutex> lock(filterLock);
    locked = true;
    // Held until the command returned, or until the player was destroyed while the command
    // waited for the lock; a command still waiting after that long waits for a freed player.
    HoldFor([&] { return returned || d.destroyed; }, 10000);
    if (!returned) {
      d.duringTheCall = d.destroyed.load();
      gaveUp = !d.destroyed;
    }
  });
  HoldFor([&] { return locked.load(); }, 20000);
  armed = true;
  bool result = true;
  switch (c.call) {
    case fcSendAudio: result = p->SendAudioFilterCommand("volume", "volume", "0.5", 0); break;
    case fcQueueAudio: result = p->QueueAudioFilterCommand("volume", "volume", "0.5", 0, 1.0); break;
    case fcSendVideo: result = p->SendVideoFilterCommand("scale", "w", "16", 0); break;
    case fcQueueVideo: result = p->QueueVideoFilterCommand("scale", "w", "16", 0, 1.0); break;
  }
  returned = true;
  holder.join();
  EXPECT_TRUE(freed) << "the handler never freed the player";
  EXPECT_FALSE(gaveUp) << "the command went on waiting for the filter lock of the freed player";
  EXPECT_FALSE(result) << "a command reached a filter of a freed player";
  EXPECT_TRUE(PumpUntil([&] { return d.destroyed.load(); })) << "the freed player was never destroyed";
  EXPECT_FALSE(d.duringTheCall) << "the player was destroyed while the command waited for the filter lock";
}

INSTANTIATE_TEST_SUITE_P(Commands, PlayerFreedDuringAFilterCommand,
                         ::testing::Values(FilterCase{"SendAudio", fcSendAudio}, FilterCase{"QueueAudio", fcQueueAudio},
                                           FilterCase{"SendVideo", fcSendVideo}, FilterCase{"QueueVideo", fcQueueVideo}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A handler on the player's threads frees it while the main thread waits in a call ---------

enum TMainCall { mcStopWait, mcSeekWait, mcOpen };

struct MainCallCase {
  const char* name;
  TMainCall call;
};

class PlayerFreedWhileTheMainThreadWaits : public ::testing::TestWithParam<MainCallCase> {};

// The main thread is held inside its call (by the stop's seam once the play thread ended, by a
// seek the read thread serves only after the free, by an open's wait for its file) until the
// player is destroyed or a second has passed; meanwhile the handler frees it. The player must
// outlive the call: it is not destroyed while the main thread is held there.
TEST_P(PlayerFreedWhileTheMainThreadWaits, ThePlayerGoesOnlyOnceTheCallHasReturned) {
  const MainCallCase& c = GetParam();
  const std::string file = MakeIndexWav("free-index.wav", 13);
  TFXPlayer* p = MakePlayer(false).release();
  p->SetTriggerEventInMainThread(false);
  TDestruction d;
  TRecorder rec;
  Attach(*p, rec);
  std::atomic<bool> armed{false}, waiting{false}, inside{false}, freed{false};
  // The main thread, inside its call: held until the player is gone (or a second has passed).
  auto hold = [&d, &inside] {
    inside = true;
    HoldFor([&] { return d.destroyed.load(); }, 1000);
    d.duringTheCall = d.destroyed.load();
  };
  // The handler: waits until the main thread is inside its call, then frees the player.
  auto freeWhenInside = [p, &armed, &waiting, &inside, &freed, hold, open = c.call == mcOpen] {
    if (!armed.exchange(false)) return;
    waiting = true;
    // The open's read thread tells this while the main thread waits in the open.
    if (open) platform::Queue(hold);
    HoldFor([&] { return inside.load(); }, 20000);
    delete p;
    freed = true;
  };
  auto capture = std::make_shared<TCapture>(&d);
  if (c.call == mcOpen) {
    p->OnBeforeFindStreamInfo = [freeWhenInside, capture](TFFBaseComponent*, AVFormatContext*) { freeWhenInside(); };
  } else {
    p->OnPosition = [freeWhenInside, capture](TFFBaseComponent*, int64_t) { freeWhenInside(); };
  }
  capture.reset();
  // The waiting stop, once the play thread has ended (and before the destructor's own stop).
  if (c.call == mcStopWait)
    p->FBeforePlayThreadJoined = [hold, &waiting, &inside] {
      if (platform::IsMainThread() && waiting && !inside) hold();
    };
  // The seek is served only after the free; the main thread waits for it meanwhile.
  if (c.call == mcSeekWait)
    p->FBeforeSeekServed = [hold, &waiting, &freed] {
      if (!waiting) return;
      platform::Queue(hold);
      HoldFor([&] { return freed.load(); }, 20000);
    };
  ASSERT_TRUE(p->TryOpen(file, false)) << p->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }));
  const test_watchdog::TWatchdog guard(seconds(60), c.name);
  armed = true;
  switch (c.call) {
    case mcStopWait:
      ASSERT_TRUE(PumpUntil([&] { return waiting.load(); })) << "no position came";
      p->Stop(true);
      break;
    case mcSeekWait:
      ASSERT_TRUE(PumpUntil([&] { return waiting.load(); })) << "no position came";
      p->Seek(int64_t(5000000), TSeekFlags{}, true);
      break;
    case mcOpen: EXPECT_FALSE(p->Open(file, false)) << "the open of a freed player played"; break;
  }
  EXPECT_TRUE(inside) << "the main thread's call never waited";
  EXPECT_TRUE(freed) << "the handler never freed the player";
  EXPECT_TRUE(PumpUntil([&] { return d.destroyed.load(); })) << "the freed player was never destroyed";
  EXPECT_FALSE(d.duringTheCall) << "the player was destroyed while the main thread's call still ran";
}

INSTANTIATE_TEST_SUITE_P(Calls, PlayerFreedWhileTheMainThreadWaits,
                         ::testing::Values(MainCallCase{"StopTrue", mcStopWait}, MainCallCase{"SeekWaiting", mcSeekWait},
                                           MainCallCase{"Open", mcOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The process ends right after a free ------------------------------------------------------

// Frees a playing player from its OnPosition handler and exits right after the handler has
// returned, with 0 when all went as planned.
void FreeFromAHandlerAndExit(const std::string& file) {
  struct TSays {
    ~TSays() { fprintf(stderr, "the freed player's handlers are destroyed\n"); }
  };
  TFXPlayer* p = MakePlayer(false).release();
  std::atomic<bool> freed{false};
  p->OnPosition = [p, &freed, says = std::make_shared<TSays>()](TFFBaseComponent*, int64_t) {
    if (freed.exchange(true)) return;
    delete p;
  };
  if (!p->TryOpen(file, false)) std::exit(2);
  if (!PumpUntil([&] { return freed.load(); })) std::exit(3);
  std::exit(0);
}

// Freed from its handler, the player is destroyed by a thread of its own once the handler has
// returned; a process that exits right then still sees the destruction through (its handlers
// are destroyed, which says so on the error output).
TEST(PlayerFreedFromAHandler, AnExitRightAfterwardsWaitsForTheDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = MakeIndexWav("free-exit.wav", 4);
  EXPECT_EXIT(FreeFromAHandlerAndExit(file), ::testing::ExitedWithCode(0), "the freed player's handlers are destroyed");
}

}  // namespace
