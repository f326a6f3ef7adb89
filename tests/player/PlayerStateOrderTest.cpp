// The order of a playback's states: the start (psPlay, or psPause for an open made paused)
// first, then pauses, resumes, steps and ends as they happen, psStop last, none lost; also when
// a call or the end comes before the play thread or the first picture could tell the start.
#include <atomic>
#include <thread>

#include "PlayerTestSupport.h"
#include "Src/player/FXPlayInternal.h"

using namespace player_test;

namespace {

TEST(PlayerStateOrder, TheCheckKnowsTheOrder) {
  const struct {
    std::vector<TPlayState> states;
    bool kept;
  } cases[] = {
      {{psStop}, true},
      {{psPlay, psStop}, true},
      {{psPlay, psEnd, psStop}, true},
      {{psPause, psResume, psPause, psStep, psResume, psEnd, psStop}, true},
      {{psPlay, psStep, psPause, psStep, psStep, psEnd, psStop}, true},
      {{psEnd, psStop}, false},
      {{psResume, psStop}, false},
      {{psPlay, psPlay, psStop}, false},
      {{psPlay, psResume, psStop}, false},
      {{psPause, psEnd, psPause, psStop}, false},
      {{psPlay, psStop, psEnd}, false},
      {{psPlay, psEnd}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(StateOrderFault(c.states).empty(), c.kept) << StateNames(c.states);
}

// The event ring: positions collapse into the newest, states never; a full ring makes room by
// dropping its oldest position.
TEST(PlayerStateOrder, TheRingKeepsEveryStateInOrder) {
  TFXPlayer player;
  auto drain = [&] {
    std::vector<std::pair<int, int64_t>> out;
    for (TPlayRingEvent ev = PopPlayEvent(&player); ev.Kind != 0; ev = PopPlayEvent(&player))
      out.emplace_back(ev.Kind, ev.Value);
    return out;
  };
  PushPlayEvent(&player, 2, psPlay);
  PushPlayEvent(&player, 2, psEnd);
  PushPlayEvent(&player, 1, 100);
  PushPlayEvent(&player, 1, 200);
  PushPlayEvent(&player, 2, psPause);
  PushPlayEvent(&player, 2, psResume);
  EXPECT_EQ(drain(), (std::vector<std::pair<int, int64_t>>{{2, psPlay}, {2, psEnd}, {1, 200}, {2, psPause}, {2, psResume}}));

  // Nine events fill it: a tenth drops the oldest position, not a state.
  PushPlayEvent(&player, 2, psPlay);
  PushPlayEvent(&player, 1, 10);
  for (int i = 0; i < 7; i++) PushPlayEvent(&player, 2, i % 2 ? psResume : psPause);
  PushPlayEvent(&player, 2, psEnd);
  const auto full = drain();
  ASSERT_EQ(full.size(), 9u);
  EXPECT_EQ(full.front(), (std::pair<int, int64_t>{2, psPlay}));
  EXPECT_EQ(full.back(), (std::pair<int, int64_t>{2, psEnd}));
  for (const auto& ev : full) EXPECT_EQ(ev.first, 2) << "the position should have made room";
}

// Full of states, with no position left to drop, the ring still loses none: what comes after
// them waits in order, and positions there still collapse into the newest.
TEST(PlayerStateOrder, AFullRingOfStatesLosesNone) {
  TFXPlayer player;
  std::vector<std::pair<int, int64_t>> pushed;
  for (int i = 0; i < 14; i++) {
    const TPlayState s = i % 2 ? psResume : psPause;
    PushPlayEvent(&player, 2, s);
    pushed.emplace_back(2, s);
  }
  PushPlayEvent(&player, 1, 5);
  PushPlayEvent(&player, 1, 6);
  PushPlayEvent(&player, 2, psEnd);
  pushed.emplace_back(1, 6);
  pushed.emplace_back(2, psEnd);
  // Taken while more come: the order holds across the ring's edge.
  std::vector<std::pair<int, int64_t>> out;
  for (int i = 0; i < 3; i++) {
    const TPlayRingEvent ev = PopPlayEvent(&player);
    out.emplace_back(ev.Kind, ev.Value);
  }
  PushPlayEvent(&player, 2, psStop);
  pushed.emplace_back(2, psStop);
  for (TPlayRingEvent ev = PopPlayEvent(&player); ev.Kind != 0; ev = PopPlayEvent(&player))
    out.emplace_back(ev.Kind, ev.Value);
  EXPECT_EQ(out, pushed);
  EXPECT_FALSE(player.FPlayEvent.Event.IsSet()) << "the ring is empty but says it is not";
}

// A handler that the event thread waits for pauses and resumes many times: every state is told,
// in order, however many the ring holds.
TEST(PlayerStateOrder, EveryStateOfABurstIsTold) {
  const std::string sound = SharedMedia("order.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.3 -ac 2 -c:a pcm_s16le");
  auto player = MakePlayer(false);
  player->SetTriggerEventInMainThread(false);
  TRecorder rec;
  Attach(*player, rec);
  TFXPlayer* p = player.get();
  constexpr int kPairs = 8;
  std::atomic<bool> done{false};
  player->OnState = [&rec, p, &done](TFFBaseComponent*, TPlayState s) {
    {
      std::lock_guard<std::mutex> l(rec.lock);
      rec.states.push_back(s);
    }
    if (s != psPlay) return;
    for (int i = 0; i < kPairs; i++) {
      p->Pause();
      p->Resume();
    }
    done = true;
  };
  TWatchdog watchdog(std::chrono::seconds(30));
  ASSERT_TRUE(player->TryOpen(sound, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); })) << StateNames(rec.States());
  player->Stop(true);
  std::vector<TPlayState> expected{psPlay};
  for (int i = 0; i < kPairs; i++) {
    expected.push_back(psPause);
    expected.push_back(psResume);
  }
  expected.push_back(psEnd);
  expected.push_back(psStop);
  EXPECT_EQ(rec.States(), expected) << StateNames(rec.States());
}

// What a playback's owner does, and when.
enum TAct {
  kNothing,            // plays to its end
  kWaitForEndInOpen,   // a waiting Open whose OnFileOpen lasts until the sound has ended
  kPauseInOpen,        // Pause from OnFileOpen (before the play thread runs), later Resume
  kResumeInOpen,       // an open made paused, resumed from OnFileOpen
  kResumeAfterOpen,    // a waiting open made paused, resumed as soon as it returns
};

struct TOrderCase {
  bool mainThread;  // TriggerEventInMainThread
  TAct act;
  bool paused;  // the open is made paused
  bool wait;    // Open, else TryOpen
  std::vector<TPlayState> expected;
};

class PlayerStateOrderCases : public ::testing::TestWithParam<TOrderCase> {};

// A few short playbacks of a file with sound only and one with pictures too; each tells the
// states it should, in the order the header states.
TEST_P(PlayerStateOrderCases, EveryPlaybackTellsItsStatesInOrder) {
  const TOrderCase& c = GetParam();
  const std::string sound = SharedMedia("order.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.3 -ac 2 -c:a pcm_s16le");
  const std::string video = SharedMedia(
      "order.mkv", "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                   "-t 0.3 -c:v mpeg4 -c:a pcm_s16le -ac 2");
  auto player = MakePlayer(false);
  player->SetTriggerEventInMainThread(c.mainThread);
  TRecorder rec;
  Attach(*player, rec);
  TFXPlayer* p = player.get();
  player->OnFileOpen = [&rec, p, &c](TFFBaseComponent*, int64_t, int, int, int&, int&) {
    {
      std::lock_guard<std::mutex> l(rec.lock);
      rec.fileOpened++;
    }
    if (c.act == kPauseInOpen) p->Pause();
    if (c.act == kResumeInOpen) p->Resume();
    // Sound only: the read thread ends it while the owner is still being told of the file.
    if (c.act == kWaitForEndInOpen) PumpUntil([p] { return p->PlayState() == psEnd; }, std::chrono::seconds(10));
  };
  constexpr int kRepeats = 3;
  for (const std::string& file : {sound, video}) {
    // The end of a file with pictures needs the play thread, which the waiting OnFileOpen holds back.
    if (c.act == kWaitForEndInOpen && file == video) continue;
    for (int n = 0; n < kRepeats; n++) {
      SCOPED_TRACE(file + ", playback " + std::to_string(n));
      {
        std::lock_guard<std::mutex> l(rec.lock);
        rec.states.clear();
      }
      TWatchdog watchdog(std::chrono::seconds(30));
      if (c.wait) ASSERT_TRUE(player->Open(file, c.paused)) << player->LastErrMsg();
      else ASSERT_TRUE(player->TryOpen(file, c.paused)) << player->LastErrMsg();
      watchdog.Beat("opened");
      if (c.act == kResumeAfterOpen) player->Resume();
      if (c.act == kPauseInOpen) {
        EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psPause); }, std::chrono::seconds(10)));
        player->Resume();
      }
      EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }, std::chrono::seconds(10)))
          << "no end told: " << StateNames(rec.States());
      watchdog.Beat("ended");
      player->Stop(true);
      watchdog.Beat("stopped");
      const std::vector<TPlayState> states = rec.States();
      EXPECT_EQ(StateOrderFault(states), "") << StateNames(states);
      EXPECT_EQ(states, c.expected) << StateNames(states);
      EXPECT_EQ(player->PlayState(), psStop);
    }
  }
}

// Whoever finds the playback gone finds the player stopped: psStop is told once the playback's
// threads have ended, but the state that PlayState reads does not say psPlay meanwhile (the
// play thread still closes the audio device then). Each stop is asked and then watched from
// another thread, with no pause between the two looks.
TEST(PlayerStateOrder, NoPlaybackLeftIsNeverPlaying) {
  const std::string wav = MakeIndexWav("state-gone.wav", 3);
  for (bool sdl : {false, true}) {
    SCOPED_TRACE(sdl ? "SDL audio" : "wave device");
    const std::string disk = WorkDir() + "/state-gone.raw";
    std::unique_ptr<TDiskAudio> diskAudio;
    if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
    auto player = MakePlayer(sdl);
    player->SetTriggerEventInMainThread(false);
    TRecorder rec;
    Attach(*player, rec);
    int playingAfter = 0;
    for (int round = 0; round < 6; round++) {
      {
        std::lock_guard<std::mutex> l(rec.lock);
        rec.states.clear();
      }
      ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
      ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }, std::chrono::seconds(10)));
      TWatchdog watchdog(std::chrono::seconds(10));
      TPlayState seen = psPlay;
      std::thread watcher([&] {
        while (player->VideoState()) std::this_thread::yield();
        seen = player->PlayState();
      });
      player->Stop(false);
      watcher.join();
      watchdog.Beat("gone");
      playingAfter += seen == psPlay;
      player->Stop(true);
    }
    EXPECT_EQ(playingAfter, 0) << "stops of 6 after which PlayState said psPlay with no playback";
    EXPECT_EQ(player->PlayState(), psStop);
  }
}

std::vector<TOrderCase> OrderCases() {
  std::vector<TOrderCase> cases;
  for (bool mainThread : {true, false}) {
    auto add = [&](TAct act, bool paused, bool wait, std::vector<TPlayState> expected) {
      cases.push_back(TOrderCase{mainThread, act, paused, wait, std::move(expected)});
    };
    add(kNothing, false, false, {psPlay, psEnd, psStop});
    add(kWaitForEndInOpen, false, true, {psPlay, psEnd, psStop});
    add(kPauseInOpen, false, false, {psPlay, psPause, psResume, psEnd, psStop});
    add(kResumeInOpen, true, false, {psPause, psResume, psEnd, psStop});
    add(kResumeAfterOpen, true, true, {psPause, psResume, psEnd, psStop});
  }
  return cases;
}

std::string OrderCaseName(const ::testing::TestParamInfo<TOrderCase>& info) {
  static const char* const kActs[] = {"PlaysToItsEnd", "EndsWhileTheOpenTellsTheFile", "PausedWhileTheOpenTellsTheFile",
                                      "OpenedPausedResumedWhileTheOpenTellsTheFile",
                                      "OpenedPausedResumedAsTheOpenReturns"};
  return std::string(kActs[info.param.act]) + (info.param.mainThread ? "MainThread" : "EngineThread");
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerStateOrderCases, ::testing::ValuesIn(OrderCases()), OrderCaseName);

}  // namespace
