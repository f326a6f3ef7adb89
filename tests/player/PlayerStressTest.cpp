// Random control cycles on both deliveries, each cycle making one cell of the player's table of
// calls and moments (FXPlay.h): the cells not made yet first, in a shuffled order, then cells at
// random. A cycle opens the file that brings its cell's moment (pictures for the picture
// handlers, sound for the audio ones, a missing or garbage file for OnOpenFailed, a brief file
// for the end), does what brings it (a pause, a resume, a step, a stop), waits a bounded time
// for it and makes the call there, checking its outcome against the table. Around that, the
// random control goes on: seeks (a third waiting), pauses, resumes and stops at random moments,
// stops asked from inside OnState, OnPosition, OnDisplayFrame, OnBeforeFindStreamInfo and
// OnFileOpen, the next file opened from inside OnOpenFailed and OnState(psEnd). In a third of
// the cycles the main thread calls the player 0, 1 or 5 ms after a handler began the cell's
// call or the next open (a waiting stop, most often against a handler's open; an asked stop,
// an open, a waiting seek, a pause, an unload or freeing the player), checked against the
// header's table of two callers. Every cycle ends, nothing dead-locks (a watchdog aborts the run after 60 s without progress), and no
// thread or file descriptor of the player is left. CI runs a few cycles;
// scripts/player-stress.sh runs many under the sanitizers.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include "PlayerCallTable.h"
#include "PlayerTestSupport.h"

using namespace player_test;
using namespace player_calls;

namespace {

using std::chrono::seconds;

int Cycles() {
  const char* env = getenv("CADENZO_PLAYER_STRESS_CYCLES");
  return env ? atoi(env) : 10;
}

// Where a stop is asked from in a cycle.
enum TStopFrom { sfNowhere, sfState, sfPosition, sfDisplayFrame, sfBeforeFindStreamInfo, sfFileOpen, sfKinds };
// Where the next file is opened from in a cycle.
enum TOpenFrom { ofNowhere, ofOpenFailed, ofEnd, ofKinds };

// The main thread's calls made against a handler's call.
enum TRaceCall { rcStopWait, rcStop, rcOpen, rcSeekWait, rcPause, rcResume, rcStep, rcUnload, rcFree, kRaceCalls };
const char* const kRaceCallNames[kRaceCalls] = {"Stop(True)", "Stop(False)", "Open",        "Seek(w)", "Pause",
                                                "Resume",     "Step",        "UnloadAVLib", "Free"};

bool IsOpenRefusal(const std::string& err) { return err == kOpenBusy || err == kOpenOwnThread || err == kOpenStopping; }

// The files of the stress, by index.
enum TFile { fWav, fMp3, fMp4, fGarbage, fMissing, fBrief, kFiles };

// The cell a cycle makes, in one word so that the handler that makes it takes all of it at once.
int Pack(TMoment m, TCall c, int file) { return (int(m) << 16) | (int(c) << 8) | file; }
TMoment MomentOf(int packed) { return TMoment(packed >> 16); }
TCall CallOf(int packed) { return TCall((packed >> 8) & 0xff); }
int FileOf(int packed) { return packed & 0xff; }

// The row of a failure whose open an OnOpenFailed handler made, when the table has one.
int FailedAgainMoment() {
  for (int m = 0; m < kMoments; m++)
    if (std::string(kMomentNames[m]) == "OnOpenFailed, failing file") return m;
  return -1;
}

// The file whose playback brings the moment.
int FileFor(TMoment m, std::mt19937& gen) {
  if (int(m) == FailedAgainMoment()) return gen() % 2 ? fGarbage : fMissing;
  switch (m) {
    case mAtEnd:
    case mStateEnd: return fBrief;
    case mOpenFailed: return gen() % 2 ? fGarbage : fMissing;
    case mDisplayFrame:
    case mDisplayVideo:
    case mFrameHook:
    case mVideoHook: return fMp4;
    case mDisplayAudio:
    case mMeasureAudioScreen:
    case mAudioHook: return gen() % 2 ? fWav : fMp3;
    case mBeforeOpen:
    case mAfterStop: return int(gen() % kFiles);
    default: return int(gen() % 3);  // a file that plays: wav, mp3 or mp4
  }
}

// Handlers of the player running on this thread, one inside the other: a display handler that
// the main thread serves while it waits inside another handler is in that handler's moment.
thread_local int t_handlers = 0;
struct THandlerScope {
  THandlerScope() { t_handlers++; }
  ~THandlerScope() { t_handlers--; }
};

class PlayerStress : public ::testing::TestWithParam<bool> {};

TEST_P(PlayerStress, RandomControlCyclesEndWithoutDeadlockOrLeftovers) {
  const bool mainThread = GetParam();
  const char* const delivery = mainThread ? "main-thread" : "engine-thread";
  std::string files[kFiles];
  files[fWav] = MakeIndexWav("index.wav", 13);
  files[fMp3] = SharedMedia("stress.mp3", "-f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame");
  files[fMp4] = SharedMedia("stress.mp4",
                            "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 "
                            "-t 3 -c:v mpeg4 -c:a aac -ac 2");
  files[fGarbage] = WorkDir() + "/garbage.mp3";
  {
    std::ofstream f(files[fGarbage], std::ios::binary);
    std::mt19937 bytes(7);
    for (int i = 0; i < 4096; i++) f.put(char(bytes()));
  }
  files[fMissing] = WorkDir() + "/no-such-file.wav";
  // Ends within a cycle, so that the end is reached and told.
  files[fBrief] = SharedMedia("brief.wav", "-f lavfi -i sine=frequency=440:duration=0.1 -ac 2");

  // The table's cells that a cycle may make. A free asked from a handler on another thread
  // would race with this loop's own use of `player`; the table test makes those cells.
  std::vector<std::pair<TMoment, TCall>> cells;
  for (int m = 0; m < kMoments; m++)
    for (int c = 0; c < kCalls; c++)
      if (const char e = Expected(TMoment(m), TCall(c)); e == 's' || (e == 'a' && c != cFree) || e == 'r')
        cells.emplace_back(TMoment(m), TCall(c));
  ASSERT_FALSE(cells.empty()) << "the table of FXPlay.h was not read";

  int baseThreads = -1, baseFds = -1;
  std::atomic<int> stopsFrom[sfKinds] = {};
  std::atomic<int> opensFrom[ofKinds] = {};
  // Refused because an open or a waiting stop served the handler.
  std::atomic<int> handlerOpensRefused{0};
  std::atomic<int> cellsMade{0}, cellsServed{0}, cellsAsked{0}, cellsRefused{0}, frees{0}, unloads{0};
  // Cells the table serves whose open or unload was refused because another open or a waiting
  // stop was in progress on another thread or further up this one.
  std::atomic<int> cellsBusy{0};
  std::unique_ptr<std::atomic<int>[]> cellHits(new std::atomic<int>[size_t(kMoments) * kCalls]());
  std::vector<int> cellTries(size_t(kMoments) * kCalls, 0);
  int opens = 0, refused = 0, waitingSeeks = 0, rangePlays = 0, stepCalls = 0;
  // Where each player's states begin in the recorder: a freed player tells no psStop.
  std::vector<size_t> playerStates;
  std::vector<TPlayState> allStates;
  // The main thread's calls against a handler's call, by call, and those against a handler's open.
  int races[kRaceCalls] = {};
  int racesAgainstOpens = 0;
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
    // The cycle's cell (Pack), -1 once taken or given up.
    std::atomic<int> cellArmed{-1};
    // Calls of cells under way, and whether the cycle's one was made.
    std::atomic<int> cellCalls{0};
    std::atomic<bool> cellDone{false};
    // The cycle's cell asked a waiting stop: the playback must end once its handler returned.
    std::atomic<bool> stopAsked{false};
    // The main loop waits for the cell's call and does nothing else meanwhile.
    std::atomic<bool> loopWaits{false};
    // Handlers making the cycle's stop or next open (a waiting stop or an open in progress).
    std::atomic<int> handlerStops{0}, handlerOpens{0};
    // Opens that handlers began: one that overlaps the cell's open may leave its refusal in
    // LastErrMsg (there is one for the player) after the cell's own open has failed.
    std::atomic<int> handlerOpensBegun{0};
    // An OnOpenFailed handler opened a file (that may fail in turn).
    std::atomic<bool> failingOpened{false};
    std::atomic<int> cycle{0};
    // The player a handler freed: the main loop makes the next one.
    std::atomic<bool> freed{false};
    // The main thread's call against a handler's (-1: none this cycle), its delay, and whether
    // a handler began the call it races (an open, when `raceOpen`) and the main call began.
    std::atomic<int> raceCall{-1};
    int raceDelay = 0;
    std::atomic<bool> raceBegan{false}, raceOpen{false}, raceStarted{false};
    // The main thread's call made this cycle (-1: none).
    std::atomic<int> raceMade{-1};

    // Everything the handlers use lives here, outside the player: a handler that frees the
    // player destroys the handler itself, and then touches nothing.
    // Each handler passes the player it belongs to: the main loop may be freeing it.
    struct TContext {
      std::function<void(TFXPlayer*, TStopFrom)> stopHere;
      std::function<void(TFXPlayer*, TOpenFrom)> openHere;
      std::function<void(TFXPlayer*, TMoment)> cellHere;
      std::atomic<bool>* failingOpened;
    } ctx;
    ctx.failingOpened = &failingOpened;
    TContext* c = &ctx;

    // The cell's call, on whichever thread its moment is, and its outcome against the table.
    auto makeCall = [&](TFXPlayer* p, TMoment here, TCall call, int fileIndex) {
      const char expected = Expected(here, call);
      const std::string& file = files[fileIndex];
      const std::string what = std::string(delivery) + " delivery, cycle " + std::to_string(cycle.load()) + ", " +
                               kMomentNames[here] + " / " + kCallNames[call] + " (" + file.substr(file.rfind('/') + 1) +
                               ")";
      // Another open or a waiting stop in progress (this thread's own, or another's).
      const bool opening = p->FTryOpen || p->FInOpen || handlerOpens > 0;
      const int opensBegun = handlerOpensBegun;
      const bool inOpen = p->FInOpen;
      const bool stopping = p->FStopsWaiting > 0 || handlerStops > 0;
      const bool hadStream = p->VideoState() != nullptr;
      bool result = true;
      switch (call) {
        case cOpen:
        case cTryOpen:
          // From a failure's handler, a failing file's failure is the row of a failing file.
          if ((here == mOpenFailed || int(here) == FailedAgainMoment()) && (fileIndex == fGarbage || fileIndex == fMissing))
            failingOpened = true;
          result = call == cOpen ? p->Open(file, false) : p->TryOpen(file, false);
          if (!result && IsOpenRefusal(p->LastErrMsg())) failingOpened = false;
          break;
        case cResume: p->Resume(); break;
        case cPause: p->Pause(); break;
        case cSeek: p->Seek(int64_t(500000), TSeekFlags{}, false); break;
        case cSeekWait: p->Seek(int64_t(500000), TSeekFlags{}, true); break;
        case cStop: p->Stop(false); break;
        case cStopWait: p->Stop(true); break;
        case cUnload: p->UnloadAVLib(); break;
        case cFree:
          // Only where the table allows it: on the main thread, where `player` is p.
          freed = true;
          frees++;
          cellsServed++;
          player.reset();
          return;
        case kCalls: break;
      }
      const std::string err = p->LastErrMsg();
      switch (call) {
        case cOpen:
        case cTryOpen:
          if (expected == 'r') {
            EXPECT_FALSE(result) << what << ": served where the table refuses";
            if (!result) {
              EXPECT_TRUE(IsOpenRefusal(err)) << what << ": refused without its reason, LastErrMsg \"" << err << "\"";
            }
            cellsRefused++;
          } else if (!result && IsOpenRefusal(err)) {
            // Served by the table; refused only while another open or a waiting stop is in
            // progress, which the refusal names (or failed while a handler's open, refused for
            // this one, overlapped it: LastErrMsg then holds that refusal).
            const bool busy = (err == kOpenBusy && (opening || handlerOpensBegun != opensBegun)) ||
                              (err == kOpenStopping && stopping) || raceStarted;
            EXPECT_TRUE(busy) << what << ": refused where the table serves: \"" << err << "\"";
            cellsBusy++;
          } else {
            // Served: the file opens, or fails as that file fails (a missing or garbage file,
            // an open that a stop ended).
            cellsServed++;
          }
          break;
        case cUnload: {
          const bool loaded = p->AVLibLoaded();
          if (expected == 'r') {
            EXPECT_TRUE(loaded) << what << ": unloaded where the table refuses";
            // An open on another thread may have put its own failure in LastErrMsg since.
            const bool others = opening || p->FTryOpen || p->FInOpen || p->FFailThread.Running() || raceStarted;
            EXPECT_TRUE(err == kUnloadHandler || others) << what << ": refused without its reason: \"" << err << "\"";
            cellsRefused++;
          } else if (loaded) {
            EXPECT_TRUE((inOpen && err == kUnloadOpening) || raceStarted) << what << ": not unloaded where the table serves: \"" << err
                                                         << "\"";
            cellsBusy++;
          } else {
            unloads++;
            cellsServed++;
          }
          break;
        }
        case cPause:
          // Nothing else pauses or resumes meanwhile, and no stop is under way.
          if (hadStream && loopWaits && !stopping && !raceStarted && stopFrom == sfNowhere && p->VideoState() &&
              !p->VideoState()->stopping) {
            EXPECT_TRUE(p->Paused()) << what << ": not paused";
          }
          cellsServed++;
          break;
        case cStopWait:
          if (expected == 's') {
            // No open on another thread may start the next playback meanwhile (none is asked
            // in a cycle whose cell stops).
            if (!raceStarted) {
              EXPECT_EQ(p->VideoState(), nullptr) << what << ": a playback is left after the waiting stop returned";
            }
            cellsServed++;
          } else {
            stopAsked = true;
            cellsAsked++;
          }
          break;
        default:
          if (expected == 'a')
            cellsAsked++;
          else
            cellsServed++;
          break;
      }
    };
    ctx.cellHere = [&](TFXPlayer* p, TMoment here) {
      int armed = cellArmed.load();
      if (t_handlers > 1) return;
      if (armed < 0 || MomentOf(armed) != here || !cellArmed.compare_exchange_strong(armed, -1)) return;
      cellCalls++;
      cellHits[size_t(here) * kCalls + size_t(CallOf(armed))]++;
      if (IsHandler(here) && !raceBegan) {
        raceOpen = CallOf(armed) == cOpen || CallOf(armed) == cTryOpen;
        raceBegan = true;
      }
      cellsMade++;
      makeCall(p, here, CallOf(armed), FileOf(armed));
      cellDone = true;
      cellCalls--;
    };
    // Asks the cycle's stop once, from the handler it was meant for.
    ctx.stopHere = [&](TFXPlayer* p, TStopFrom here) {
      int expected = here;
      if (!stopFrom.compare_exchange_strong(expected, sfNowhere)) return;
      handlerStops++;
      p->Stop(stopWaits);
      handlerStops--;
      stopsFrom[here]++;
    };
    // Opens the cycle's next file once, from the handler it was meant for.
    ctx.openHere = [&](TFXPlayer* p, TOpenFrom here) {
      int expected = here;
      // Counted before it is taken: a main loop that sees no open of a handler under way and
      // then disarms knows that none begins after.
      handlerOpens++;
      if (!openFrom.compare_exchange_strong(expected, ofNowhere)) {
        handlerOpens--;
        return;
      }
      handlerOpensBegun++;
      if (!raceBegan) {
        raceOpen = true;
        raceBegan = true;
      }
      if (here == ofOpenFailed && (openFile == fGarbage || openFile == fMissing)) failingOpened = true;
      if (p->TryOpen(files[openFile], openPaused)) {
        opensFrom[here]++;
      } else {
        handlerOpensRefused++;
        failingOpened = false;
      }
      handlerOpens--;
    };

    auto makePlayer = [&] {
      playerStates.push_back(rec.States().size());
      player = MakePlayer(false);
      TFXPlayer* p = player.get();
      player->SetTriggerEventInMainThread(mainThread);
      Attach(*player, rec);
      player->SetFrameHook(true);
      player->SetVideoHook(true);
      player->SetAudioHook(true);
      auto recordState = player->OnState;
      player->OnState = [recordState, c, p](TFFBaseComponent* s, TPlayState st) {
        const THandlerScope scope;
        recordState(s, st);
        if (st == psPlay || st == psPause) c->stopHere(p, sfState);
        if (st == psEnd) c->openHere(p, ofEnd);
        c->cellHere(p, TMoment(mStatePlay + int(st)));
      };
      auto recordFailed = player->OnOpenFailed;
      player->OnOpenFailed = [recordFailed, c, p](TFFBaseComponent* s) {
        const THandlerScope scope;
        recordFailed(s);
        c->openHere(p, ofOpenFailed);
        // The failure of a file that an OnOpenFailed handler opened has a row of its own.
        const int again = FailedAgainMoment();
        c->cellHere(p, again >= 0 && c->failingOpened->exchange(false) ? TMoment(again) : mOpenFailed);
      };
      auto recordOpen = player->OnFileOpen;
      player->OnFileOpen = [recordOpen, c, p](TFFBaseComponent* s, int64_t d, int w, int h, int& aw, int& ah) {
        const THandlerScope scope;
        recordOpen(s, d, w, h, aw, ah);
        c->stopHere(p, sfFileOpen);
        c->cellHere(p, mFileOpen);
      };
      auto recordPosition = player->OnPosition;
      player->OnPosition = [recordPosition, c, p](TFFBaseComponent* s, int64_t pts) {
        const THandlerScope scope;
        recordPosition(s, pts);
        c->stopHere(p, sfPosition);
        c->cellHere(p, mPosition);
      };
      player->OnDisplayFrame = [c, p](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) {
        const THandlerScope scope;
        c->stopHere(p, sfDisplayFrame);
        c->cellHere(p, mDisplayFrame);
      };
      player->OnBeforeFindStreamInfo = [c, p](TFFBaseComponent*, AVFormatContext*) {
        const THandlerScope scope;
        c->stopHere(p, sfBeforeFindStreamInfo);
        c->cellHere(p, mBeforeFindStreamInfo);
      };
      player->OnClearVideo = [c, p](TFFBaseComponent*) { const THandlerScope scope; c->cellHere(p, mClearVideo); };
      player->OnClearAudio = [c, p](TFFBaseComponent*) { const THandlerScope scope; c->cellHere(p, mClearAudio); };
      player->OnDisplayVideo = [c, p](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { const THandlerScope scope; c->cellHere(p, mDisplayVideo); };
      player->OnDisplayAudio = [c, p](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { const THandlerScope scope; c->cellHere(p, mDisplayAudio); };
      player->OnMeasureAudioScreen = [c, p](TFFBaseComponent*, int&, int&) { const THandlerScope scope; c->cellHere(p, mMeasureAudioScreen); };
      player->OnFrameHook = [c, p](TFFBaseComponent*, TAVPicture*, int, int, int, int64_t) { const THandlerScope scope; c->cellHere(p, mFrameHook); };
      player->OnVideoHook = [c, p](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) { const THandlerScope scope; c->cellHere(p, mVideoHook); };
      player->OnAudioHook = [c, p](TFFBaseComponent*, int64_t, uint8_t*, int, int, int) { const THandlerScope scope; c->cellHere(p, mAudioHook); };
    };
    makePlayer();
    // Measured once a player exists: the loaded libraries' own threads and files stay.
    baseThreads = ThreadCount();
    baseFds = FdCount();
    // A plain moment's cell is made by the main loop when it gets there.
    auto cellAt = [&](TMoment here) {
      loopWaits = true;
      if (player) ctx.cellHere(player.get(), here);
      loopWaits = false;
    };
    // The main thread's call against the handler's, once a handler began it (on the main thread
    // the handler has returned by then; its call may still be under way). Polled by the main
    // loop's waits.
    auto racePoll = [&] {
      const int rc = raceCall.load();
      if (rc < 0 || !raceBegan || !player) return;
      raceCall = -1;
      raceMade = rc;
      const bool againstOpen = raceOpen;
      std::this_thread::sleep_for(std::chrono::milliseconds(raceDelay));
      const std::string what = std::string(delivery) + " delivery, cycle " + std::to_string(cycle.load()) +
                               ": the main thread's " + kRaceCallNames[rc] + " " + std::to_string(raceDelay) +
                               " ms after a handler's " + (againstOpen ? "open" : "call");
      races[rc]++;
      racesAgainstOpens += againstOpen;
      raceStarted = true;
      switch (rc) {
        case rcStopWait: {
          player->Stop(true);
          // Everything ended, the handler's open too, and nothing is told afterwards.
          EXPECT_EQ(player->VideoState(), nullptr) << what << ": a playback is left";
          EXPECT_FALSE(player->FTryOpen) << what << ": an open is left";
          EXPECT_NE(player->PlayState(), psPlay) << what;
          EXPECT_EQ(cellCalls.load(), 0) << what << ": the handler still runs";
          const size_t told = rec.States().size();
          const int opened = [&] { std::lock_guard<std::mutex> l(rec.lock); return rec.fileOpened; }();
          PumpFor(20);
          EXPECT_EQ(rec.States().size(), told) << what << ": a state told after the stop returned";
          std::lock_guard<std::mutex> l(rec.lock);
          EXPECT_EQ(rec.fileOpened, opened) << what << ": a file-open told after the stop returned";
          break;
        }
        case rcStop: player->Stop(false); break;
        case rcOpen:
          if (!player->Open(files[fWav], false)) {
            const std::string err = player->LastErrMsg();
            EXPECT_TRUE(IsOpenRefusal(err) || err.find("Open stopped.") != std::string::npos) << what << ": " << err;
          }
          break;
        case rcSeekWait: player->Seek(int64_t(300000), TSeekFlags{}, true); break;
        case rcPause: player->Pause(); break;
        case rcResume: player->Resume(); break;
        case rcStep: player->StepToNextFrame(); break;
        case rcUnload:
          player->UnloadAVLib();
          if (player->AVLibLoaded()) {
            EXPECT_EQ(player->LastErrMsg(), kUnloadOpening) << what;
          } else {
            EXPECT_EQ(player->VideoState(), nullptr) << what << ": a playback is left after the unload";
            EXPECT_EQ(cellCalls.load(), 0) << what << ": the handler still runs";
          }
          break;
        case rcFree:
          freed = true;
          frees++;
          player.reset();
          // The destructor waited for the handler and ended what it opened.
          EXPECT_EQ(cellCalls.load(), 0) << what << ": the handler still runs after the destructor returned";
          EXPECT_EQ(handlerOpens.load(), 0) << what << ": the handler's open still runs after the destructor returned";
          break;
        default: break;
      }
    };
    // After a cell that freed the player or unloaded its libraries.
    auto restore = [&] {
      if (freed.exchange(false) || !player) makePlayer();
      if (!player->AVLibLoaded()) {
        ASSERT_TRUE(player->LoadAVLib("", false)) << player->LastErrMsg();
      }
    };
    // The states told since `from`.
    auto toldSince = [&](size_t from, TPlayState s) {
      const std::vector<TPlayState> states = rec.States();
      return std::find(states.begin() + long(std::min(from, states.size())), states.end(), s) != states.end();
    };
    // Brings the cycle's playback to the cell's moment; a bound only: a random stop may end it
    // first, and then the cell waits for a later cycle.
    auto reach = [&](TMoment m, size_t statesFrom) {
      const auto bound = seconds(3);
      auto playing = [&] { return player && player->VideoState() && !player->Paused(); };
      // The playback (or the open) is over: its moments are past. A random stop ends many
      // before the cell's moment, and the cycle then goes on at once.
      auto over = [&] { return !player || (!player->VideoState() && !player->FTryOpen && !player->FInOpen); };
      switch (m) {
        case mPlaying:
          PumpUntil([&] { return !player || (toldSince(statesFrom, psPlay) && playing()); }, bound);
          if (playing() && player->PlayState() == psPlay) cellAt(mPlaying);
          break;
        case mPaused:
          PumpUntil([&] { return !player || toldSince(statesFrom, psPlay) || toldSince(statesFrom, psPause); }, bound);
          if (player) player->Pause();
          if (player && player->VideoState() && player->Paused()) cellAt(mPaused);
          break;
        case mAtEnd:
          PumpUntil([&] { return over() || player->PlayState() == psEnd; }, bound);
          if (player && player->PlayState() == psEnd) cellAt(mAtEnd);
          break;
        case mAfterStop:
          PumpFor(int(gen() % 80));
          if (player) player->Stop(true);
          if (player && !player->VideoState()) cellAt(mAfterStop);
          break;
        case mStateResume:
          PumpUntil([&] { return !player || toldSince(statesFrom, psPause); }, bound);
          if (player) player->Resume();
          break;
        case mStateStep:
          PumpUntil([&] { return !player || toldSince(statesFrom, psPlay); }, bound);
          if (player) player->StepToNextFrame();
          break;
        case mStateStop:
          PumpUntil([&] { return !player || toldSince(statesFrom, psPlay); }, bound);
          PumpFor(int(gen() % 50));
          if (player) player->Stop(gen() % 2 == 0);
          break;
        default: break;
      }
      // A handler's moment: its call is made there.
      if (IsHandler(m)) {
        loopWaits = true;
        // A failure and a stop are told once the open or the playback is over.
        const bool toldAfter = m == mOpenFailed || int(m) == FailedAgainMoment() || m == mStateStop;
        PumpUntil([&] {
          racePoll();
          return cellDone || (!toldAfter && over());
        }, bound);
        loopWaits = false;
      }
    };

    // The cells not made yet, in a shuffled order; one that was not made goes to the back.
    std::deque<int> todo;
    {
      std::vector<int> order(cells.size());
      for (size_t i = 0; i < order.size(); i++) order[i] = int(i);
      std::shuffle(order.begin(), order.end(), gen);
      todo.assign(order.begin(), order.end());
    }
    const int cycles = Cycles();
    std::string stage;
    // The cell of the cycle before, and how that cycle stopped.
    std::string previous = "none";
    for (int i = 0; i < cycles; i++) {
      cycle = i;
      // Progress for long runs by hand: a run cut short still tells how far it got.
      if (i > 0 && i % 100 == 0) {
        printf("%s delivery: %d cycles done, %d table cells made\n", delivery, i, cellsMade.load());
        fflush(stdout);
      }
      watchdog.Beat("open");
      restore();
      const bool fresh = !todo.empty();
      const int pick = fresh ? todo.front() : int(gen() % cells.size());
      if (fresh) todo.pop_front();
      const TMoment moment = cells[size_t(pick)].first;
      const TCall call = cells[size_t(pick)].second;
      const size_t cellIndex = size_t(moment) * kCalls + size_t(call);
      cellTries[cellIndex]++;
      // Names the cell: a hang says which.
      stage = "open of cycle " + std::to_string(i) + ": " + kMomentNames[moment] + " / " + kCallNames[call];
      watchdog.Beat(stage.c_str());
      // A cell whose outcome is checked on its playback (the stop it asks ends it, the pause
      // holds) waits until the previous cycle's playback has ended: a handler of the ending
      // playback would take the cell. The other cycles open while it ends.
      if (call == cStopWait || call == cPause) {
        // A cycle whose own open was refused leaves the playback of its cell's open playing.
        // The handlers of the ending playback open and stop nothing more, and the stop comes
        // after every open they began: it ends them all (one begun after it would play).
        openFrom = ofNowhere;
        stopFrom = sfNowhere;
        ASSERT_TRUE(PumpUntil([&] { return handlerOpens == 0 && handlerStops == 0; }, seconds(50)))
            << "cycle " << i << ": a handler's open or stop never returned (" << previous << ")";
        player->Stop(false);
        ASSERT_TRUE(PumpUntil([&] { return !player->VideoState() && !player->FTryOpen; }, seconds(50)))
            << "cycle " << i << ": the previous playback never ended (" << previous << "): playback "
            << (player->VideoState() ? "left" : "gone") << ", open " << (player->FTryOpen ? "in progress" : "done")
            << ", state " << int(player->PlayState()) << ", play thread "
            << (player->FPlayThread.Running() ? "running" : "ended");
      }
      // Fewer random stops and opens from handlers while cells wait for their first time: they
      // end many playbacks before the cell's moment.
      const bool mix = !fresh || gen() % 3 == 0;
      stopFrom = mix && gen() % 2 ? int(1 + gen() % (sfKinds - 1)) : sfNowhere;
      stopWaits = gen() % 2 == 0;
      openFrom = mix && gen() % 2 ? int(1 + gen() % (ofKinds - 1)) : ofNowhere;
      // A stop cell is checked by the end of its playback: nothing opens another meanwhile.
      if (call == cStopWait) openFrom = ofNowhere;
      openFile = int(gen() % kFiles);
      // A failure's handler opens a failing file, whose failure is the cell's moment.
      if (int(moment) == FailedAgainMoment()) {
        openFrom = ofOpenFailed;
        openFile = gen() % 2 ? fGarbage : fMissing;
      }
      failingOpened = false;
      openPaused = gen() % 3 == 0;
      const int file = FileFor(moment, gen);
      const bool paused = moment == mStatePause || moment == mStateResume || (moment == mPaused && gen() % 2) ||
                          (!fresh && gen() % 6 == 0);
      cellDone = false;
      stopAsked = false;
      raceBegan = false;
      raceMade = -1;
      raceOpen = false;
      raceStarted = false;
      // A third of the cycles race the main thread against the handler that begins first; a
      // waiting stop most often, which meets every handler's open.
      raceDelay = std::array<int, 3>{0, 1, 5}[gen() % 3];
      raceCall = gen() % 3 == 0 ? (gen() % 2 ? int(rcStopWait) : int(gen() % kRaceCalls)) : -1;
      // A handler's pause or resume meets the main thread's pause, resume or step most often.
      if ((call == cPause || call == cResume) && gen() % 2) raceCall = int(std::array<TRaceCall, 3>{rcPause, rcResume, rcStep}[gen() % 3]);
      // Some playbacks are a play range, whose own pause at its end meets the main thread's
      // pauses, resumes and steps of the control below.
      const bool range = !fresh && gen() % 4 == 0;
      rangePlays += range;
      cellArmed = Pack(moment, call, int(gen() % kFiles));
      const size_t statesFrom = rec.States().size();
      if (moment == mBeforeOpen) cellAt(mBeforeOpen);
      restore();
      TFXPlayer* p = player.get();
      // Only the previous open still finishing, or a waiting stop asked by a handler, may refuse;
      // that open's own failure may then have replaced the refusal in LastErrMsg.
      const bool busy = p->FTryOpen || p->FInOpen || p->FStopsWaiting > 0 || handlerOpens > 0 || handlerStops > 0;
      if (range) {
        p->set_start_time(int64_t(gen() % 400000));
        p->SetPlayTime(int64_t(150000 + gen() % 300000));
      }
      if (!p->TryOpen(files[file], paused)) {
        const std::string err = p->LastErrMsg();
        ASSERT_TRUE(err == kOpenBusy || err == kOpenStopping || busy) << "cycle " << i << ": " << err;
        refused++;
        cellArmed = -1;
        ASSERT_TRUE(PumpUntil([&] { return cellCalls == 0 && (!player || !player->FTryOpen); }, seconds(50)))
            << "cycle " << i;
        if (fresh && !cellHits[cellIndex]) todo.push_back(pick);
        previous = std::string(kMomentNames[moment]) + " / " + kCallNames[call] + ", open refused";
        continue;
      }
      opens++;
      stage = "moment of cycle " + std::to_string(i) + ": " + kMomentNames[moment] + " / " + kCallNames[call];
      watchdog.Beat(stage.c_str());
      reach(moment, statesFrom);
      // A cell whose moment did not come in this cycle is not made later; one being made is
      // waited for.
      cellArmed = -1;
      ASSERT_TRUE(PumpUntil([&] {
        racePoll();
        return cellCalls == 0;
      }, seconds(50))) << "cycle " << i << ": " << stage;
      if (fresh && !cellHits[cellIndex]) todo.push_back(pick);
      // The main thread's open made after the asked stop plays its own file.
      if (stopAsked && player && raceMade != rcOpen) {
        EXPECT_TRUE(PumpUntil([&] { return !player || (!player->VideoState() && !player->FTryOpen); }, seconds(20)))
            << delivery << " delivery, cycle " << i << ": the stop asked by " << kMomentNames[moment]
            << " never ended the playback";
      }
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
            player->StepToNextFrame();
            stepCalls++;
            break;
          default: break;
        }
      }
      PumpFor(int(gen() % 60));
      // Gives a cycle that opens the next file at the end the time to get there (a bound only).
      if (openFrom == ofEnd) PumpUntil([&] { return openFrom != ofEnd; }, std::chrono::seconds(1));
      // A handler's call or open that came late still meets the main thread's call.
      PumpUntil([&] {
        racePoll();
        return raceCall < 0 || !player;
      }, std::chrono::milliseconds(raceCall >= 0 ? 150 : 0));
      raceCall = -1;
      watchdog.Beat("stop");
      const bool waits = gen() % 3 != 0;
      if (player) player->Stop(waits);
      previous = std::string(kMomentNames[moment]) + " / " + kCallNames[call] + (waits ? ", Stop(True)" : ", Stop(False)");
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
    allStates = rec.States();
  }
  // Every playback told its states in order, each only when it changed: the states of each
  // player split at its psStops (a freed player's last playback tells none).
  playerStates.push_back(allStates.size());
  for (size_t n = 0; n + 1 < playerStates.size(); n++) {
    size_t from = playerStates[n];
    for (size_t i = from; i < playerStates[n + 1]; i++) {
      const bool last = i + 1 == playerStates[n + 1];
      if (allStates[i] != psStop && !last) continue;
      const std::vector<TPlayState> playback(allStates.begin() + long(from), allStates.begin() + long(i) + 1);
      EXPECT_EQ(StateOrderFault(playback, allStates[i] == psStop), "")
          << delivery << " delivery, player " << n << ", states " << from << " to " << i << ": " << StateNames(playback);
      from = i + 1;
    }
  }
  // The player and every thread and file it opened are gone.
  PumpFor(100);
  EXPECT_LE(ThreadCount(), baseThreads);
  EXPECT_LE(FdCount(), baseFds);
  int distinct = 0;
  for (size_t i = 0; i < size_t(kMoments) * kCalls; i++) distinct += cellHits[i] > 0;
  printf("%s delivery, cycles %d: opens %d, refused %d, waiting seeks %d, range plays %d, steps %d; stops from OnState %d, OnPosition %d, "
         "OnDisplayFrame %d, OnBeforeFindStreamInfo %d, OnFileOpen %d; opens from OnOpenFailed %d, "
         "OnState(psEnd) %d, refused there %d; table cells made %d (%d of %zu cells): served %d, asked %d, "
         "refused %d, refused while another open or a waiting stop was in progress %d; frees %d, unloads %d; "
         "main-thread calls against a handler's: Stop(True) %d, Stop(False) %d, Open %d, Seek(w) %d, Pause %d, "
         "Resume %d, Step %d, UnloadAVLib %d, Free %d (against a handler's open %d); playbacks whose states were checked %d\n",
         delivery, Cycles(), opens, refused, waitingSeeks, rangePlays, stepCalls, stopsFrom[sfState].load(), stopsFrom[sfPosition].load(),
         stopsFrom[sfDisplayFrame].load(), stopsFrom[sfBeforeFindStreamInfo].load(), stopsFrom[sfFileOpen].load(),
         opensFrom[ofOpenFailed].load(), opensFrom[ofEnd].load(), handlerOpensRefused.load(), cellsMade.load(),
         distinct, cells.size(), cellsServed.load(), cellsAsked.load(), cellsRefused.load(), cellsBusy.load(),
         frees.load(), unloads.load(), races[rcStopWait], races[rcStop], races[rcOpen], races[rcSeekWait],
         races[rcPause], races[rcResume], races[rcStep], races[rcUnload], races[rcFree], racesAgainstOpens,
         int(std::count(allStates.begin(), allStates.end(), psStop)));
  // Only a run long enough to reach every cell says which were never made.
  if (Cycles() >= int(cells.size()))
    for (const auto& [m, call] : cells) {
      const size_t k = size_t(m) * kCalls + size_t(call);
      if (!cellHits[k])
        printf("%s delivery, never made: %s / %s (its moment did not come in %d tries)\n", delivery, kMomentNames[m],
               kCallNames[call], cellTries[k]);
    }
  fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerStress, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "MainThread" : "EngineThread"); });

}  // namespace
