// A state the player has decided is told, even when a stop ends the playback before the event
// thread got to it: a pause, an end or a play range's own pause that PlayState already reads
// comes before the psStop, once, in order, however slow the handlers or the main thread are.
// Also the end against a pause that lands between the read thread's look and its decision, and
// a playback torn down before its play thread ran, which has no start to tell.
#include <atomic>
#include <chrono>
#include <thread>

#include "PlayerTestSupport.h"
#include "Src/player/FXPlayInternal.h"
#include "tests/common/Watchdog.h"

using namespace player_test;

namespace {

// What the playback does just before the stop comes.
enum TBefore {
  kPause,       // the owner pauses it
  kEnd,         // it plays to its end (PlayState reads psEnd)
  kRangePause,  // its play range ends, and the range pauses it
};
// What ends it.
enum TStopper {
  kStopWaiting,  // Stop(True)
  kOpenNext,     // a waiting Open of the next file (its own stop of this playback)
};
// Why the event thread has not told that state yet when the stop comes.
enum TDelivery {
  kSlowHandler,  // on the event thread, an OnPosition handler that lasts until the stop ends that thread
  kBusyMain,     // through the main thread, which does not serve its queue until the stop waits
};

struct TStopCase {
  TBefore before;
  TStopper stopper;
  TDelivery delivery;
};

std::string CaseName(const TStopCase& c) {
  static const char* const kBefores[] = {"Pause", "End", "RangePause"};
  static const char* const kStoppers[] = {"ThenStop", "ThenOpenNext"};
  static const char* const kDeliveries[] = {"SlowHandler", "BusyMainThread"};
  return std::string(kBefores[c.before]) + kStoppers[c.stopper] + kDeliveries[c.delivery];
}

void PrintTo(const TStopCase& c, std::ostream* os) { *os << CaseName(c); }

// The states up to and including the first psStop: those of the first playback.
std::vector<TPlayState> FirstPlayback(const std::vector<TPlayState>& states) {
  std::vector<TPlayState> first;
  for (TPlayState s : states) {
    first.push_back(s);
    if (s == psStop) break;
  }
  return first;
}

// Waits for `done` without serving the main-thread queue; false after the hang guard.
bool WaitBusy(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class PlayerStopTellsStates : public ::testing::TestWithParam<TStopCase> {};

TEST_P(PlayerStopTellsStates, EveryStateDecidedBeforeTheStopIsToldBeforeItsStop) {
  const TStopCase& c = GetParam();
  const std::string longer = SharedMedia(
      "stop-tells-3s.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le");
  const std::string shorter = SharedMedia(
      "stop-tells-1s.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a pcm_s16le");
  auto player = MakePlayer(false);
  TFXPlayer* p = player.get();
  player->SetTriggerEventInMainThread(c.delivery == kBusyMain);
  TRecorder rec;
  Attach(*player, rec);
  if (c.before == kRangePause) player->SetPlayTime(300000);

  // The slow handler: the first position once armed holds the event thread until a stop has
  // ended that thread, so that whatever is decided meanwhile waits in the ring.
  std::atomic<bool> armed{false}, holding{false}, held{false};
  // The busy main thread: the event thread has taken a position once armed, and waits for the
  // main thread to deliver it; whatever is decided meanwhile waits in the ring behind it.
  std::atomic<bool> busyArmed{false}, inFlight{false};
  player->FBeforePositionTold = [&busyArmed, &inFlight] {
    if (busyArmed) inFlight = true;
  };
  player->OnPosition = [p, &armed, &holding, &held](TFFBaseComponent*, int64_t) {
    if (!armed || held.exchange(true)) return;
    TCustomPlayerX::TEventThread* self = p->FEventThread.get();
    holding = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (self && !self->thread.Terminated() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holding = false;
  };

  test_watchdog::TWatchdog watchdog(std::chrono::seconds(60), "a stop after a decided state");
  ASSERT_TRUE(player->TryOpen(c.before == kEnd ? shorter : longer, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); })) << StateNames(rec.States());
  if (c.delivery == kSlowHandler) {
    armed = true;
    ASSERT_TRUE(PumpUntil([&] { return holding.load(); })) << "no position came to hold the event thread";
  } else {
    // The main thread is busy from here on: the event thread takes the next position and waits
    // for it to be delivered.
    busyArmed = true;
    ASSERT_TRUE(WaitBusy([&] { return inFlight.load(); })) << "no position came to wait for the busy main thread";
  }
  TPlayState decided = psPause;
  switch (c.before) {
    case kPause:
      player->Pause();
      break;
    case kEnd:
      decided = psEnd;
      break;
    case kRangePause:
      break;
  }
  ASSERT_TRUE(WaitBusy([&] { return p->PlayState() == decided; })) << "PlayState never read " << StateName(decided);
  if (c.before != kEnd) {
    EXPECT_TRUE(player->Paused());
  }

  if (c.stopper == kStopWaiting) {
    player->Stop(true);
  } else {
    player->SetPlayTime(AV_NOPTS_VALUE);
    ASSERT_TRUE(player->Open(longer, false)) << player->LastErrMsg();
    player->Stop(true);
  }
  const std::vector<TPlayState> expected{psPlay, decided, psStop};
  EXPECT_EQ(FirstPlayback(rec.States()), expected) << StateNames(rec.States());
  EXPECT_EQ(StateOrderFault(FirstPlayback(rec.States())), "") << StateNames(rec.States());
}

std::vector<TStopCase> StopCases() {
  std::vector<TStopCase> cases;
  for (TDelivery delivery : {kSlowHandler, kBusyMain})
    for (TStopper stopper : {kStopWaiting, kOpenNext})
      for (TBefore before : {kPause, kEnd, kRangePause}) cases.push_back(TStopCase{before, stopper, delivery});
  return cases;
}

std::string StopCaseName(const ::testing::TestParamInfo<TStopCase>& info) { return CaseName(info.param); }

INSTANTIATE_TEST_SUITE_P(Stops, PlayerStopTellsStates, ::testing::ValuesIn(StopCases()), StopCaseName);

// Runs Body once on each delivery, with a fresh player whose states the recorder takes.
template <class TBody>
void OnEachDelivery(TBody Body) {
  for (bool mainThread : {false, true}) {
    SCOPED_TRACE(mainThread ? "main-thread delivery" : "engine delivery");
    auto player = MakePlayer(false);
    player->SetTriggerEventInMainThread(mainThread);
    TRecorder rec;
    Attach(*player, rec);
    Body(*player, rec);
  }
}

// A handler that pauses and then stops: the pause it decided is told, from within that
// handler, before the stop it told there too.
TEST(PlayerStopTellsStatesFromAHandler, APauseThenAStopInOneHandlerAreBothTold) {
  const std::string sound = SharedMedia(
      "stop-tells-3s.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le");
  OnEachDelivery([&](TFXPlayer& player, TRecorder& rec) {
    std::atomic<bool> done{false};
    player.OnPosition = [&player, &done](TFFBaseComponent*, int64_t) {
      if (done.exchange(true)) return;
      player.Pause();
      player.Stop(true);
    };
    test_watchdog::TWatchdog watchdog(std::chrono::seconds(30), "a pause and a stop from a handler");
    ASSERT_TRUE(player.TryOpen(sound, false)) << player.LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psStop); })) << StateNames(rec.States());
    player.Stop(true);
    EXPECT_EQ(rec.States(), (std::vector<TPlayState>{psPlay, psPause, psStop})) << StateNames(rec.States());
  });
}

// The read thread finds everything played and a pause lands before it decides: the end is
// decided under the lock that the pause took, so a paused playback tells no end; the end comes
// once it is resumed.
TEST(PlayerStopTellsStatesEnd, APauseBetweenTheLookAndTheDecisionHoldsTheEndBack) {
  const std::string sound = SharedMedia(
      "stop-tells-end.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.4 -ac 2 -c:a pcm_s16le");
  OnEachDelivery([&](TFXPlayer& player, TRecorder& rec) {
    std::atomic<bool> atEnd{false}, paused{false};
    std::atomic<int> looks{0};
    player.FBeforeEndDecided = [&] {
      if (looks++) return;
      atEnd = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!paused && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    test_watchdog::TWatchdog watchdog(std::chrono::seconds(30), "a pause against the end");
    ASSERT_TRUE(player.TryOpen(sound, false)) << player.LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return atEnd.load(); })) << "the read thread never found the end";
    player.Pause();
    // The read thread's next mark of a read comes after its decision.
    const int64_t lastRead = player.FLastRead;
    paused = true;
    ASSERT_TRUE(PumpUntil([&] { return player.FLastRead != lastRead; }));
    PumpFor(50);
    EXPECT_EQ(player.PlayState(), psPause) << StateNames(rec.States());
    player.Resume();
    EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }, std::chrono::seconds(10))) << StateNames(rec.States());
    player.Stop(true);
    EXPECT_EQ(rec.States(), (std::vector<TPlayState>{psPlay, psPause, psResume, psEnd, psStop}))
        << StateNames(rec.States());
  });
}

// A waiting open served from an OnPosition handler on the event thread; while its OnFileOpen
// runs, the main thread's waiting stop gives up on the start and tears the new playback down
// itself. The play thread then starts with no playback: it never played, and tells no start.
TEST(PlayerStopTellsStatesTornDown, APlaybackTornDownBeforeItsPlayThreadTellsNoStart) {
  const std::string sound = SharedMedia(
      "stop-tells-3s.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le");
  auto player = MakePlayer(false);
  TFXPlayer* p = player.get();
  player->SetTriggerEventInMainThread(false);
  TRecorder rec;
  Attach(*player, rec);
  std::atomic<bool> opening{false}, inFileOpen{false}, opened{true};
  player->OnPosition = [p, sound, &opening, &opened](TFFBaseComponent*, int64_t) {
    if (opening.exchange(true)) return;
    opened = p->Open(sound, false);
  };
  player->OnFileOpen = [p, &rec, &opening, &inFileOpen](TFFBaseComponent*, int64_t, int, int, int&, int&) {
    {
      std::lock_guard<std::mutex> l(rec.lock);
      rec.fileOpened++;
    }
    if (!opening) return;
    inFileOpen = true;
    // Held until the main thread's stop has torn the playback down.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p->VideoState() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  test_watchdog::TWatchdog watchdog(std::chrono::seconds(60), "a stop during the open's file event");
  ASSERT_TRUE(player->TryOpen(sound, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return inFileOpen.load(); })) << StateNames(rec.States());
  player->Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return p->PlayState() == psStop && !p->FPlayThread.Running(); }));
  player->Stop(true);
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(player->PlayState(), psStop);
  const std::vector<TPlayState> states = rec.States();
  // The first playback, then the second: stopped before its start, it tells psStop alone.
  EXPECT_EQ(states, (std::vector<TPlayState>{psPlay, psStop, psStop})) << StateNames(states);
}

}  // namespace
