// Open (files that play and files that fail), seek (a third of the seeks waiting), pause,
// resume and stop at random moments, with stops also asked from inside OnState, OnPosition,
// OnDisplayFrame, OnBeforeFindStreamInfo and OnFileOpen, and the next file opened from inside
// OnOpenFailed and OnState(psEnd): every cycle ends, nothing dead-locks (a watchdog aborts the
// run after 60 s without progress), and no thread or file descriptor of the player is left. CI runs a few cycles; scripts/player-stress.sh runs many under the
// sanitizers.
#include <cstdlib>
#include <fstream>
#include <random>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

int Cycles() {
  const char* env = getenv("CADENZO_PLAYER_STRESS_CYCLES");
  return env ? atoi(env) : 10;
}

// Where a stop is asked from in a cycle.
enum TStopFrom { sfNowhere, sfState, sfPosition, sfDisplayFrame, sfBeforeFindStreamInfo, sfFileOpen, sfKinds };
// Where the next file is opened from in a cycle.
enum TOpenFrom { ofNowhere, ofOpenFailed, ofEnd, ofKinds };

TEST(PlayerStress, RandomControlCyclesEndWithoutDeadlockOrLeftovers) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const std::string mp3 = MakeMedia("stress.mp3", "-f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame");
  const std::string mp4 = MakeMedia("stress.mp4",
                                    "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 "
                                    "-t 3 -c:v mpeg4 -c:a aac -ac 2");
  const std::string garbage = WorkDir() + "/garbage.mp3";
  {
    std::ofstream f(garbage, std::ios::binary);
    std::mt19937 bytes(7);
    for (int i = 0; i < 4096; i++) f.put(char(bytes()));
  }
  const std::string missing = WorkDir() + "/no-such-file.wav";
  // Ends within a cycle, so that the end is reached and told.
  const std::string brief = MakeMedia("brief.wav", "-f lavfi -i sine=frequency=440:duration=0.1 -ac 2");
  const std::string files[] = {wav, mp3, mp4, garbage, missing, brief};
  constexpr int kFiles = 6;

  int baseThreads = -1, baseFds = -1;
  std::atomic<int> stopsFrom[sfKinds] = {};
  std::atomic<int> opensFrom[ofKinds] = {};
  // Refused because an open or a waiting stop served the handler.
  std::atomic<int> handlerOpensRefused{0};
  int opens = 0, refused = 0, waitingSeeks = 0;
  {
    TWatchdog watchdog(std::chrono::seconds(60));
    auto player = MakePlayer(false);
    baseThreads = ThreadCount();
    baseFds = FdCount();
    TRecorder rec;
    Attach(*player, rec);
    TFXPlayer* p = player.get();
    std::mt19937 gen(1234);
    std::atomic<int> stopFrom{sfNowhere};
    std::atomic<bool> stopWaits{false};
    // Asks the cycle's stop once, from the handler it was meant for.
    auto stopHere = [&, p](TStopFrom here) {
      int expected = here;
      if (!stopFrom.compare_exchange_strong(expected, sfNowhere)) return;
      p->Stop(stopWaits);
      stopsFrom[here]++;
    };
    std::atomic<int> openFrom{ofNowhere};
    std::atomic<int> openFile{0};
    std::atomic<bool> openPaused{false};
    // Opens the cycle's next file once, from the handler it was meant for.
    auto openHere = [&, p](TOpenFrom here) {
      int expected = here;
      if (!openFrom.compare_exchange_strong(expected, ofNowhere)) return;
      if (p->TryOpen(files[openFile], openPaused))
        opensFrom[here]++;
      else
        handlerOpensRefused++;
    };
    auto recordState = player->OnState;
    player->OnState = [recordState, stopHere, openHere](TFFBaseComponent* s, TPlayState st) {
      recordState(s, st);
      if (st == psPlay || st == psPause) stopHere(sfState);
      if (st == psEnd) openHere(ofEnd);
    };
    auto recordFailed = player->OnOpenFailed;
    player->OnOpenFailed = [recordFailed, openHere](TFFBaseComponent* s) {
      recordFailed(s);
      openHere(ofOpenFailed);
    };
    auto recordOpen = player->OnFileOpen;
    player->OnFileOpen = [recordOpen, stopHere](TFFBaseComponent* s, int64_t d, int w, int h, int& aw, int& ah) {
      recordOpen(s, d, w, h, aw, ah);
      stopHere(sfFileOpen);
    };
    auto recordPosition = player->OnPosition;
    player->OnPosition = [recordPosition, stopHere](TFFBaseComponent* s, int64_t pts) {
      recordPosition(s, pts);
      stopHere(sfPosition);
    };
    player->OnDisplayFrame = [stopHere](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) {
      stopHere(sfDisplayFrame);
    };
    player->OnBeforeFindStreamInfo = [stopHere](TFFBaseComponent*, AVFormatContext*) {
      stopHere(sfBeforeFindStreamInfo);
    };

    const int cycles = Cycles();
    for (int i = 0; i < cycles; i++) {
      watchdog.Beat("open");
      stopFrom = gen() % 2 ? sfNowhere : int(1 + gen() % (sfKinds - 1));
      stopWaits = gen() % 2 == 0;
      openFrom = gen() % 2 ? ofNowhere : int(1 + gen() % (ofKinds - 1));
      openFile = int(gen() % kFiles);
      openPaused = gen() % 3 == 0;
      // A cycle that opens the next file at the end mostly plays one that ends within it.
      const std::string& file = openFrom == ofEnd && gen() % 4 ? brief : files[gen() % kFiles];
      if (!player->TryOpen(file, gen() % 3 == 0)) {
        // Only the previous open still finishing may refuse.
        ASSERT_EQ(player->LastErrMsg(), "Current trying open is not completed.") << "cycle " << i;
        refused++;
        ASSERT_TRUE(PumpUntil([&] { return !p->FTryOpen; }, std::chrono::seconds(50))) << "cycle " << i;
        continue;
      }
      opens++;
      const int steps = int(gen() % 5);
      for (int s = 0; s < steps; s++) {
        watchdog.Beat("control");
        PumpFor(int(gen() % 80));
        switch (gen() % 5) {
          case 0: {
            const bool wait = gen() % 3 == 0;
            waitingSeeks += wait;
            player->Seek(int64_t(gen() % 3000000), TSeekFlags{}, wait);
            break;
          }
          case 1: player->Pause(); break;
          case 2: player->Resume(); break;
          case 3: player->Seek(0.5, TSeekFlags{}, gen() % 3 == 0); break;
          default: break;
        }
      }
      PumpFor(int(gen() % 60));
      // Gives a cycle that opens the next file at the end the time to get there (a bound only).
      if (openFrom == ofEnd) PumpUntil([&] { return openFrom != ofEnd; }, std::chrono::seconds(1));
      watchdog.Beat("stop");
      player->Stop(gen() % 3 != 0);
    }
    watchdog.Beat("final stop");
    openFrom = ofNowhere;
    player->Stop(true);
    ASSERT_TRUE(PumpUntil([&] { return !p->FTryOpen; }, std::chrono::seconds(50)));
    player->Stop(true);
    EXPECT_EQ(player->PlayState(), psStop);
    EXPECT_EQ(player->VideoState(), nullptr);
    // The player itself is still there: only the threads and files of its playbacks must be gone.
    PumpFor(100);
    EXPECT_LE(ThreadCount(), baseThreads) << "after the final stop";
    EXPECT_LE(FdCount(), baseFds) << "after the final stop";
    watchdog.Beat("destroy");
    // Gone while the handlers' captures still live: the event thread may still be in one.
    player.reset();
  }
  // The player and every thread and file it opened are gone.
  PumpFor(100);
  EXPECT_LE(ThreadCount(), baseThreads);
  EXPECT_LE(FdCount(), baseFds);
  printf("cycles %d: opens %d, refused %d, waiting seeks %d; stops from OnState %d, OnPosition %d, "
         "OnDisplayFrame %d, OnBeforeFindStreamInfo %d, OnFileOpen %d; opens from OnOpenFailed %d, "
         "OnState(psEnd) %d, refused there %d\n",
         Cycles(), opens, refused, waitingSeeks, stopsFrom[sfState].load(), stopsFrom[sfPosition].load(),
         stopsFrom[sfDisplayFrame].load(), stopsFrom[sfBeforeFindStreamInfo].load(),
         stopsFrom[sfFileOpen].load(), opensFrom[ofOpenFailed].load(), opensFrom[ofEnd].load(),
         handlerOpensRefused.load());
}

}  // namespace
