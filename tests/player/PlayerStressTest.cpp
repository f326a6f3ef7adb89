// Open (files that play and files that fail), seek (a third of the seeks waiting), pause,
// resume and stop at random moments, with stops also asked from inside OnState, OnPosition,
// OnDisplayFrame, OnBeforeFindStreamInfo and OnFileOpen, the next file opened from inside
// OnOpenFailed and OnState(psEnd), and in every other cycle one cell of the player's table of
// calls and moments (FXPlay.h) chosen at random, on both deliveries: every cycle ends, nothing
// dead-locks (a watchdog aborts the run after 60 s without progress), and no thread or file
// descriptor of the player is left. CI runs a few cycles; scripts/player-stress.sh runs many
// under the sanitizers.
#include <cstdlib>
#include <fstream>
#include <random>

#include "PlayerCallTable.h"
#include "PlayerTestSupport.h"

using namespace player_test;
using namespace player_calls;

namespace {

int Cycles() {
  const char* env = getenv("CADENZO_PLAYER_STRESS_CYCLES");
  return env ? atoi(env) : 10;
}

// Where a stop is asked from in a cycle.
enum TStopFrom { sfNowhere, sfState, sfPosition, sfDisplayFrame, sfBeforeFindStreamInfo, sfFileOpen, sfKinds };
// Where the next file is opened from in a cycle.
enum TOpenFrom { ofNowhere, ofOpenFailed, ofEnd, ofKinds };

class PlayerStress : public ::testing::TestWithParam<bool> {};

TEST_P(PlayerStress, RandomControlCyclesEndWithoutDeadlockOrLeftovers) {
  const bool mainThread = GetParam();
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
  // The table's cells that a cycle may make.
  std::vector<std::pair<TMoment, TCall>> cells;
  for (int m = 0; m < kMoments; m++)
    for (int c = 0; c < kCalls; c++)
      if (const char e = Expected(TMoment(m), TCall(c)); e == 's' || e == 'a' || e == 'r')
        cells.emplace_back(TMoment(m), TCall(c));
  ASSERT_FALSE(cells.empty()) << "the table of FXPlay.h was not read";

  int baseThreads = -1, baseFds = -1;
  std::atomic<int> stopsFrom[sfKinds] = {};
  std::atomic<int> opensFrom[ofKinds] = {};
  // Refused because an open or a waiting stop served the handler.
  std::atomic<int> handlerOpensRefused{0};
  std::atomic<int> cellsMade{0}, cellsRefused{0}, frees{0}, unloads{0};
  std::vector<int> cellHits(size_t(kMoments) * kCalls, 0);
  int opens = 0, refused = 0, waitingSeeks = 0;
  {
    TWatchdog watchdog(std::chrono::seconds(60));
    std::unique_ptr<TFXPlayer> player;
    TRecorder rec;
    std::mt19937 gen(mainThread ? 1234 : 4321);
    std::atomic<int> stopFrom{sfNowhere};
    std::atomic<bool> stopWaits{false};
    std::atomic<int> openFrom{ofNowhere};
    std::atomic<int> openFile{0};
    std::atomic<bool> openPaused{false};
    std::atomic<int> cellMoment{-1};
    std::atomic<int> cellCall{0};
    std::atomic<int> cellFile{0};
    // The player a handler freed: the main loop makes the next one.
    std::atomic<bool> freed{false};

    // Everything the handlers use lives here, outside the player: a handler that frees the
    // player destroys the handler itself, and then touches nothing.
    // Each handler passes the player it belongs to: the main loop may be freeing it.
    struct TContext {
      std::function<void(TFXPlayer*, TStopFrom)> stopHere;
      std::function<void(TFXPlayer*, TOpenFrom)> openHere;
      std::function<void(TFXPlayer*, TMoment)> cellHere;
    } ctx;
    TContext* c = &ctx;

    // The cell's call, on whichever thread its moment is.
    auto makeCall = [&](TFXPlayer* p, TCall call) {
      const std::string& file = files[cellFile];
      bool ok = true;
      switch (call) {
        case cOpen: ok = p->Open(file, false); break;
        case cTryOpen: ok = p->TryOpen(file, false); break;
        case cResume: p->Resume(); break;
        case cPause: p->Pause(); break;
        case cSeek: p->Seek(int64_t(500000), TSeekFlags{}, false); break;
        case cSeekWait: p->Seek(int64_t(500000), TSeekFlags{}, true); break;
        case cStop: p->Stop(false); break;
        case cStopWait: p->Stop(true); break;
        case cUnload:
          p->UnloadAVLib();
          ok = !p->AVLibLoaded();
          unloads += ok;
          break;
        case cFree:
          // Only where the table allows it: on the main thread, where `player` is p.
          freed = true;
          frees++;
          player.reset();
          return;
        default: break;
      }
      if (!ok) cellsRefused++;
    };
    ctx.cellHere = [&](TFXPlayer* p, TMoment here) {
      int expected = here;
      if (!cellMoment.compare_exchange_strong(expected, -1)) return;
      cellHits[size_t(here) * kCalls + size_t(cellCall.load())]++;
      cellsMade++;
      makeCall(p, TCall(cellCall.load()));
    };
    // Asks the cycle's stop once, from the handler it was meant for.
    ctx.stopHere = [&](TFXPlayer* p, TStopFrom here) {
      int expected = here;
      if (!stopFrom.compare_exchange_strong(expected, sfNowhere)) return;
      p->Stop(stopWaits);
      stopsFrom[here]++;
    };
    // Opens the cycle's next file once, from the handler it was meant for.
    ctx.openHere = [&](TFXPlayer* p, TOpenFrom here) {
      int expected = here;
      if (!openFrom.compare_exchange_strong(expected, ofNowhere)) return;
      if (p->TryOpen(files[openFile], openPaused))
        opensFrom[here]++;
      else
        handlerOpensRefused++;
    };

    auto makePlayer = [&] {
      player = MakePlayer(false);
      TFXPlayer* p = player.get();
      player->SetTriggerEventInMainThread(mainThread);
      Attach(*player, rec);
      player->SetFrameHook(true);
      player->SetVideoHook(true);
      player->SetAudioHook(true);
      auto recordState = player->OnState;
      player->OnState = [recordState, c, p](TFFBaseComponent* s, TPlayState st) {
        recordState(s, st);
        if (st == psPlay || st == psPause) c->stopHere(p, sfState);
        if (st == psEnd) c->openHere(p, ofEnd);
        c->cellHere(p, TMoment(mStatePlay + int(st)));
      };
      auto recordFailed = player->OnOpenFailed;
      player->OnOpenFailed = [recordFailed, c, p](TFFBaseComponent* s) {
        recordFailed(s);
        c->openHere(p, ofOpenFailed);
        c->cellHere(p, mOpenFailed);
      };
      auto recordOpen = player->OnFileOpen;
      player->OnFileOpen = [recordOpen, c, p](TFFBaseComponent* s, int64_t d, int w, int h, int& aw, int& ah) {
        recordOpen(s, d, w, h, aw, ah);
        c->stopHere(p, sfFileOpen);
        c->cellHere(p, mFileOpen);
      };
      auto recordPosition = player->OnPosition;
      player->OnPosition = [recordPosition, c, p](TFFBaseComponent* s, int64_t pts) {
        recordPosition(s, pts);
        c->stopHere(p, sfPosition);
        c->cellHere(p, mPosition);
      };
      player->OnDisplayFrame = [c, p](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) {
        c->stopHere(p, sfDisplayFrame);
        c->cellHere(p, mDisplayFrame);
      };
      player->OnBeforeFindStreamInfo = [c, p](TFFBaseComponent*, AVFormatContext*) {
        c->stopHere(p, sfBeforeFindStreamInfo);
        c->cellHere(p, mBeforeFindStreamInfo);
      };
      player->OnClearVideo = [c, p](TFFBaseComponent*) { c->cellHere(p, mClearVideo); };
      player->OnClearAudio = [c, p](TFFBaseComponent*) { c->cellHere(p, mClearAudio); };
      player->OnDisplayVideo = [c, p](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { c->cellHere(p, mDisplayVideo); };
      player->OnDisplayAudio = [c, p](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { c->cellHere(p, mDisplayAudio); };
      player->OnMeasureAudioScreen = [c, p](TFFBaseComponent*, int&, int&) { c->cellHere(p, mMeasureAudioScreen); };
      player->OnFrameHook = [c, p](TFFBaseComponent*, TAVPicture*, int, int, int, int64_t) { c->cellHere(p, mFrameHook); };
      player->OnVideoHook = [c, p](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) { c->cellHere(p, mVideoHook); };
      player->OnAudioHook = [c, p](TFFBaseComponent*, int64_t, uint8_t*, int, int, int) { c->cellHere(p, mAudioHook); };
    };
    makePlayer();
    // Measured once a player exists: the loaded libraries' own threads and files stay.
    baseThreads = ThreadCount();
    baseFds = FdCount();
    // A plain moment's cell is made by the main loop when it gets there.
    auto cellAt = [&](TMoment here) {
      if (player && cellMoment == here) ctx.cellHere(player.get(), here);
    };
    // After a cell that freed the player or unloaded its libraries.
    auto restore = [&] {
      if (freed.exchange(false) || !player) makePlayer();
      if (!player->AVLibLoaded()) ASSERT_TRUE(player->LoadAVLib("", false)) << player->LastErrMsg();
    };

    const int cycles = Cycles();
    for (int i = 0; i < cycles; i++) {
      // Progress for long runs by hand: a run cut short still tells how far it got.
      if (i > 0 && i % 100 == 0) {
        printf("%s delivery: %d cycles done, %d table cells made\n", mainThread ? "main-thread" : "engine-thread", i,
               cellsMade.load());
        fflush(stdout);
      }
      watchdog.Beat("open");
      restore();
      stopFrom = gen() % 2 ? sfNowhere : int(1 + gen() % (sfKinds - 1));
      stopWaits = gen() % 2 == 0;
      openFrom = gen() % 2 ? ofNowhere : int(1 + gen() % (ofKinds - 1));
      openFile = int(gen() % kFiles);
      openPaused = gen() % 3 == 0;
      cellMoment = -1;
      if (gen() % 2 == 0) {
        const auto& cell = cells[gen() % cells.size()];
        cellCall = cell.second;
        cellFile = int(gen() % kFiles);
        cellMoment = cell.first;
      }
      cellAt(mBeforeOpen);
      restore();
      // A cycle that opens the next file at the end mostly plays one that ends within it.
      const std::string& file = openFrom == ofEnd && gen() % 4 ? brief : files[gen() % kFiles];
      TFXPlayer* p = player.get();
      if (!p->TryOpen(file, gen() % 3 == 0)) {
        // Only the previous open still finishing, or a waiting stop asked by a handler, may refuse.
        const std::string err = p->LastErrMsg();
        ASSERT_TRUE(err == "Current trying open is not completed." || err == "Cannot open while the player is stopping.")
            << "cycle " << i << ": " << err;
        refused++;
        ASSERT_TRUE(PumpUntil([&] { return !player || !player->FTryOpen; }, std::chrono::seconds(50))) << "cycle " << i;
        continue;
      }
      opens++;
      const int steps = int(gen() % 5);
      for (int s = 0; s < steps && player; s++) {
        watchdog.Beat("control");
        PumpFor(int(gen() % 80));
        if (!player) break;
        switch (gen() % 6) {
          case 0: {
            const bool wait = gen() % 3 == 0;
            waitingSeeks += wait;
            player->Seek(int64_t(gen() % 3000000), TSeekFlags{}, wait);
            break;
          }
          case 1: player->Pause(); break;
          case 2: player->Resume(); break;
          case 3: player->Seek(0.5, TSeekFlags{}, gen() % 3 == 0); break;
          case 4:
            if (cellMoment == mPaused) player->Pause();
            cellAt(mPlaying);
            cellAt(mPaused);
            break;
          default: break;
        }
      }
      PumpFor(int(gen() % 60));
      if (cellMoment == mAtEnd) PumpUntil([&] { return rec.HasState(psEnd); }, std::chrono::seconds(1));
      cellAt(mAtEnd);
      // Gives a cycle that opens the next file at the end the time to get there (a bound only).
      if (openFrom == ofEnd) PumpUntil([&] { return openFrom != ofEnd; }, std::chrono::seconds(1));
      watchdog.Beat("stop");
      if (player) player->Stop(cellMoment == mAfterStop || gen() % 3 != 0);
      cellAt(mAfterStop);
      // A handler cell whose moment did not come in this cycle is not made later.
      cellMoment = -1;
    }
    watchdog.Beat("final stop");
    openFrom = ofNowhere;
    stopFrom = sfNowhere;
    restore();
    player->Stop(true);
    ASSERT_TRUE(PumpUntil([&] { return !player->FTryOpen; }, std::chrono::seconds(50)));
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
  int distinct = 0;
  for (int hits : cellHits) distinct += hits > 0;
  printf("%s delivery, cycles %d: opens %d, refused %d, waiting seeks %d; stops from OnState %d, OnPosition %d, "
         "OnDisplayFrame %d, OnBeforeFindStreamInfo %d, OnFileOpen %d; opens from OnOpenFailed %d, "
         "OnState(psEnd) %d, refused there %d; table cells made %d (%d of %zu cells), refused %d, "
         "frees %d, unloads %d\n",
         mainThread ? "main-thread" : "engine-thread", Cycles(), opens, refused, waitingSeeks,
         stopsFrom[sfState].load(), stopsFrom[sfPosition].load(), stopsFrom[sfDisplayFrame].load(),
         stopsFrom[sfBeforeFindStreamInfo].load(), stopsFrom[sfFileOpen].load(), opensFrom[ofOpenFailed].load(),
         opensFrom[ofEnd].load(), handlerOpensRefused.load(), cellsMade.load(), distinct, cells.size(),
         cellsRefused.load(), frees.load(), unloads.load());
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerStress, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "MainThread" : "EngineThread"); });

}  // namespace
