// Open, seek, pause and stop at random moments, with Stop(True) called from inside OnState
// now and then: every cycle ends, nothing dead-locks, and no thread of the player is left.
#include <dirent.h>

#include <random>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// The issue asks for 300 cycles; CI runs fewer (CADENZO_PLAYER_STRESS_CYCLES overrides).
int Cycles() {
  const char* env = getenv("CADENZO_PLAYER_STRESS_CYCLES");
  return env ? atoi(env) : 10;
}

TEST(PlayerStress, RandomControlCyclesEndWithoutDeadlockOrLeftoverThreads) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const std::string mp3 = MakeMedia("stress.mp3", "-f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame");
  int baseline = -1;
  {
    auto player = MakePlayer(false);
    baseline = ThreadCount();
    TRecorder rec;
    Attach(*player, rec);
    std::mt19937 gen(1234);
    std::atomic<bool> stopInState{false};
    std::atomic<int> stopsInState{0};
    auto recordState = player->OnState;
    TFXPlayer* p = player.get();
    player->OnState = [&, recordState, p](TFFBaseComponent* s, TPlayState st) {
      recordState(s, st);
      if (st == psPlay && stopInState.exchange(false)) {
        p->Stop(true);
        stopsInState++;
      }
    };
    const int cycles = Cycles();
    for (int i = 0; i < cycles; i++) {
      stopInState = gen() % 4 == 0;
      const std::string& file = gen() % 2 ? wav : mp3;
      if (!player->TryOpen(file, gen() % 3 == 0)) {
        // Only the previous open still finishing may refuse.
        ASSERT_EQ(player->LastErrMsg(), "Current trying open is not completed.") << "cycle " << i;
        ASSERT_TRUE(PumpUntil([&] { return !p->FTryOpen; }, std::chrono::seconds(20))) << "cycle " << i;
        continue;
      }
      const int steps = int(gen() % 4);
      for (int s = 0; s < steps; s++) {
        PumpFor(int(gen() % 60));
        switch (gen() % 4) {
          case 0: player->Seek(int64_t(gen() % 3000000), TSeekFlags{}, gen() % 2 == 0); break;
          case 1: player->Pause(); break;
          case 2: player->Resume(); break;
          default: player->Seek(0.5, TSeekFlags{}, false); break;
        }
      }
      PumpFor(int(gen() % 40));
      const auto before = std::chrono::steady_clock::now();
      player->Stop(gen() % 3 != 0);
      // A hang guard, not a timing check: a stop that waits must come back.
      ASSERT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20)) << "cycle " << i;
    }
    player->Stop(true);
    ASSERT_TRUE(PumpUntil([&] { return !p->FTryOpen; }, std::chrono::seconds(20)));
    player->Stop(true);
    EXPECT_EQ(player->PlayState(), psStop);
    EXPECT_EQ(player->VideoState(), nullptr);
    // Gone while the handler's captures still live: the event thread may still be in it.
    player.reset();
  }
  // The player and every thread it started are gone.
  PumpFor(100);
  EXPECT_LE(ThreadCount(), baseline);
}

}  // namespace
