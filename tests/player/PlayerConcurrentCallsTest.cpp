// The player's table of calls and moments (FXPlay.h) with a second caller: while a handler of a
// row makes its call, the owner's main thread makes one of its own (a waiting or an asked stop,
// an open, a waiting seek, a pause, an unload, or freeing the player) a few milliseconds after
// the handler began. A handler that runs on the main thread (main-thread delivery) has returned
// by then; its call may still be under way on the player's threads. Each cell is one row, one
// handler call and one delivery, every one that the header does not name as another cell; it
// runs every main-thread call at one of the
// delays that matter (0, 1 and 5 ms), each on a fresh player, and checks the outcome the header
// states:
// what the main thread's call did, what the handler's call returned, what plays afterwards and
// that no handler runs after a waiting stop, an unload or the destructor has returned. A hang
// guard started after set-up covers each run and its tear-down.
#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "PlayerCallTable.h"
#include "PlayerTestSupport.h"
#include "WavePlayTestSupport.h"
#include "platform/MainThread.h"
#include "tests/common/Watchdog.h"

using namespace player_test;
using namespace player_calls;

namespace {

using std::chrono::seconds;

// The main thread's calls.
enum TMainCall { mcStopWait, mcStop, mcOpen, mcSeekWait, mcPause, mcResume, mcStep, mcUnload, mcFree, kMainCalls };
const char* const kMainCallNames[kMainCalls] = {"Stop(True)", "Stop(False)", "Open", "Seek(w)", "Pause",
                                                "Resume",     "Step",        "UnloadAVLib", "Free"};
const int kDelaysMs[] = {0, 1, 5};

// The handler calls of a row whose call can still be under way, or take effect, when the main
// thread's call comes; the header says why the others are other cells.
bool MeetsTheMainCall(TMoment m, TCall c, bool onMain) {
  const char e = Expected(m, c);
  // A refused call changes nothing: the main thread's call meets the row's handler as if it
  // had made none. A handler that frees the player gives it away.
  if (e != 's' && e != 'a') return false;
  if (c == cFree) return false;
  if (!onMain) return true;
  // On the main thread the handler has returned before the main thread's call: only an open,
  // or what an asked or not-waiting call leaves to the player's threads, is still under way.
  return c == cOpen || c == cTryOpen || c == cSeek || c == cStop || e == 'a';
}

bool IsRefusal(const std::string& e) { return e == kOpenBusy || e == kOpenStopping || e == kOpenOwnThread; }
bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The rows of the header's table of two callers: the main thread's calls it states.
std::vector<std::string> HeaderMainCalls() {
  std::istringstream in(ReadHeader());
  std::vector<std::string> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (!inTable) {
      inTable = line.rfind("//   main call ", 0) == 0;
      continue;
    }
    if (line.rfind("//   ", 0) != 0) break;
    if (line.size() > 5 && line[5] != ' ') rows.push_back(line.substr(5, line.find(' ', 5) - 5));
  }
  return rows;
}

TEST(PlayerConcurrentCallsTable, TheHeaderStatesEveryMainThreadCall) {
  const std::vector<std::string> rows = HeaderMainCalls();
  ASSERT_EQ(rows.size(), size_t(kMainCalls)) << "rows of the table of two callers in FXPlay.h";
  for (int c = 0; c < kMainCalls; c++) EXPECT_EQ(rows[size_t(c)], kMainCallNames[c]);
}

struct TRaceCell {
  bool mainThread;
  TMoment row;
  TCall call;
  // The pause a play range makes at its end, on the player's own thread, instead of a
  // handler's call (`row` and `call` unused).
  bool rangeEnd = false;
};

// The main thread's Pause, Resume and Step against a handler's Pause or Resume, or against the
// range's own pause: one decision each.
bool PausePair(const TRaceCell& cell) { return cell.rangeEnd || cell.call == cPause || cell.call == cResume; }

std::vector<TRaceCell> RaceCells() {
  std::vector<TRaceCell> cells;
  for (int delivery = 0; delivery < 2; delivery++)
    for (int m = mBeforeFindStreamInfo; m < kMoments; m++) {
      // The failure of a handler's own failing open is the row above once more.
      if (m == mOpenFailedAgain) continue;
      // These handlers run on the player's own threads whatever the delivery: one delivery
      // covers them.
      const bool engineRow = m == mDisplayFrame || m == mMeasureAudioScreen || m == mFrameHook || m == mVideoHook ||
                             m == mAudioHook;
      if (engineRow && delivery == 0) continue;
      // A handler on the main thread has returned before the main thread's call: only an open
      // is still under way then; its other calls are the one-thread table's moments.
      const bool onMain = m == mDisplayVideo || m == mDisplayAudio || (delivery == 0 && !engineRow);
      for (int c = 0; c < kCalls; c++)
        if (MeetsTheMainCall(TMoment(m), TCall(c), onMain)) cells.push_back(TRaceCell{delivery == 0, TMoment(m), TCall(c)});
    }
  for (int delivery = 0; delivery < 2; delivery++) cells.push_back(TRaceCell{delivery == 0, mPosition, cPause, true});
  return cells;
}

std::string RaceCellName(const ::testing::TestParamInfo<TRaceCell>& info) {
  std::string s = std::string(info.param.mainThread ? "Main_" : "Engine_") +
                  (info.param.rangeEnd ? "RangeEnd" : kMomentNames[info.param.row]) + "_" + kCallNames[info.param.call];
  for (char& ch : s)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

// What the handler did, in the order of one counter shared with the main thread: a call that
// began before the main thread's call (its number is lower) was under way when that came.
struct THandlerCall {
  std::atomic<bool> began{false};
  std::atomic<bool> done{false};
  std::atomic<int> startSeq{-1};
  std::atomic<int> endSeq{-1};
  bool result = false;
  bool hadPlayback = false;  // a playback was there when the call began
  std::string err;
};

class PlayerConcurrentCalls : public ::testing::TestWithParam<TRaceCell> {
 protected:
  static void SetUpTestSuite() {
    file_ = SharedMedia("race.mp4",
                        "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 0.3 -c:v mpeg4 -c:a aac -ac 2");
    other_ = SharedMedia("race-other.mp4",
                         "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=660:sample_rate=44100 "
                         "-t 0.6 -c:v mpeg4 -c:a aac -ac 2");
    missing_ = WorkDir() + "/no-such-race-file.mp4";
    // Long enough that a pause decided while it plays stops a sound that would go on.
    pairs_ = SharedMedia("race-pairs.mp4",
                         "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                         "-t 2 -c:v mpeg4 -c:a aac -ac 2");
  }

  void Log(const std::string& what) {
    std::lock_guard<std::mutex> l(lock_);
    log_.push_back(what);
  }
  std::vector<std::string> LogCopy() {
    std::lock_guard<std::mutex> l(lock_);
    return log_;
  }
  size_t LogSize() {
    std::lock_guard<std::mutex> l(lock_);
    return log_.size();
  }
  int Count(const std::string& what) {
    std::lock_guard<std::mutex> l(lock_);
    return int(std::count(log_.begin(), log_.end(), what));
  }
  static std::string StateName(TPlayState s) { return std::string("state ") + std::to_string(int(s)); }

  std::vector<TPlayState> States() {
    std::lock_guard<std::mutex> l(lock_);
    return states_;
  }

  void Record(TFXPlayer* p) {
    const TMoment m = GetParam().rangeEnd ? kMoments : GetParam().row;
    // The decision of the handler's pause or resume (or of the range's pause) waits there until
    // the main thread's call has returned: the main thread's decision comes first.
    p->FBeforePauseDecided = [this] {
      const bool theirs = GetParam().rangeEnd ? !platform::IsMainThread() : std::this_thread::get_id() == handlerThread_;
      if (!theirs || !seamArmed_.exchange(false)) return;
      if (GetParam().rangeEnd) {
        h_.began = true;
        h_.hadPlayback = true;
        h_.startSeq = seq_++;
      }
      seamReached_ = true;
      const auto end = std::chrono::steady_clock::now() + seconds(5);
      while (!mainReturned_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (GetParam().rangeEnd) {
        h_.endSeq = seq_++;
        h_.done = true;
      }
    };
    p->OnFileOpen = [this, m](TFFBaseComponent*, int64_t, int, int, int&, int&) {
      Log("open");
      Moment(mFileOpen, m);
    };
    p->OnOpenFailed = [this, m](TFFBaseComponent*) {
      Log("failed");
      Moment(mOpenFailed, m);
    };
    p->OnState = [this, m](TFFBaseComponent*, TPlayState s) {
      {
        std::lock_guard<std::mutex> l(lock_);
        states_.push_back(s);
      }
      Log(StateName(s));
      Moment(TMoment(mStatePlay + int(s)), m);
    };
    p->OnPosition = [this, m](TFFBaseComponent*, int64_t) {
      Log("position");
      Moment(mPosition, m);
    };
    switch (m) {
      case mBeforeFindStreamInfo:
        p->OnBeforeFindStreamInfo = [this, m](TFFBaseComponent*, AVFormatContext*) { Moment(mBeforeFindStreamInfo, m); };
        break;
      case mClearVideo: p->OnClearVideo = [this, m](TFFBaseComponent*) { Moment(mClearVideo, m); }; break;
      case mClearAudio: p->OnClearAudio = [this, m](TFFBaseComponent*) { Moment(mClearAudio, m); }; break;
      case mDisplayFrame:
        p->OnDisplayFrame = [this, m](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) {
          Moment(mDisplayFrame, m);
        };
        break;
      case mDisplayVideo:
        p->OnDisplayVideo = [this, m](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { Moment(mDisplayVideo, m); };
        break;
      case mDisplayAudio:
      case mMeasureAudioScreen:
        p->OnDisplayAudio = [this, m](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { Moment(mDisplayAudio, m); };
        p->OnMeasureAudioScreen = [this, m](TFFBaseComponent*, int&, int&) { Moment(mMeasureAudioScreen, m); };
        break;
      case mFrameHook:
        p->SetFrameHook(true);
        p->OnFrameHook = [this, m](TFFBaseComponent*, TAVPicture*, int, int, int, int64_t) { Moment(mFrameHook, m); };
        break;
      case mVideoHook:
        p->SetVideoHook(true);
        p->OnVideoHook = [this, m](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) { Moment(mVideoHook, m); };
        break;
      case mAudioHook:
        p->SetAudioHook(true);
        p->OnAudioHook = [this, m](TFFBaseComponent*, int64_t, uint8_t*, int, int, int) { Moment(mAudioHook, m); };
        break;
      default: break;
    }
  }

  void Moment(TMoment here, TMoment row) {
    if (here != row || !armed_.exchange(false)) return;
    // The player as the handler knows it: the main thread may be freeing it meanwhile, which
    // waits for this handler to return.
    TFXPlayer* p = current_;
    handlerThread_ = std::this_thread::get_id();
    h_.hadPlayback = p->VideoState() != nullptr;
    h_.began = true;
    h_.startSeq = seq_++;
    switch (GetParam().call) {
      case cOpen: h_.result = p->Open(file_, false); break;
      case cTryOpen: h_.result = p->TryOpen(file_, false); break;
      case cResume: p->Resume(); break;
      case cPause: p->Pause(); break;
      case cSeek: p->Seek(int64_t(100000), TSeekFlags{}, false); break;
      case cSeekWait: p->Seek(int64_t(100000), TSeekFlags{}, true); break;
      case cStop: p->Stop(false); break;
      case cStopWait: p->Stop(true); break;
      default: break;
    }
    h_.err = p->LastErrMsg();
    h_.endSeq = seq_++;
    h_.done = true;
  }

  // Brings a fresh playback towards the row's moment, whose handler makes the call; a pause
  // pair plays the longer file. A range plays from 0.3 s to 0.6 s, and pauses there.
  void Reach(TFXPlayer* p, bool pair) {
    if (GetParam().rangeEnd) {
      p->SetStartTime(300000);
      p->SetPlayTime(300000);
      ASSERT_TRUE(p->TryOpen(pairs_, false)) << p->LastErrMsg();
      return;
    }
    ReachMoment(p, GetParam().row, pair ? pairs_ : file_, missing_, [this](TPlayState s) { return Count(StateName(s)) > 0; });
  }

  // Waits until the audio device's callback has run `n` more times (a bound only).
  void WaitCallbacks(int n) {
    int64_t seen = player_->Faudio_callback_time;
    int runs = 0;
    PumpUntil([&] {
      const int64_t now = player_->Faudio_callback_time;
      if (now != seen) {
        seen = now;
        runs++;
      }
      return runs >= n;
    }, seconds(10));
  }

  // The main thread's Pause, Resume or Step made while the handler's pause or resume (or the
  // range's pause) waited at its decision: once both are over, the states keep their order
  // (each told once, only when it changed), the last one says what the playback does, and
  // nothing sounds while it is paused. The later decision wins.
  void ExpectPairSettled(TMainCall mc, const std::string& what) {
    ASSERT_TRUE(PumpUntil([&] { return h_.done.load(); }, seconds(20))) << what << ": the handler's call never returned";
    if (!player_->VideoState()) return;
    // Past what the device held when the decisions were made.
    WaitCallbacks(6);
    const std::string output = playcore_test::AlsaFileDeviceOutput();
    // A step's playback stands once its picture is shown, which may come during the wait.
    const bool pausedBefore = player_->Paused();
    const size_t from = ReadPCM(output).size();
    const std::vector<TPlayState> states = States();
    WaitCallbacks(4);
    if (!player_->VideoState()) return;
    const std::vector<int16_t> pcm = ReadPCM(output);
    EXPECT_EQ(StateOrderFault(states, false), "") << what << ": " << StateNames(states);
    EXPECT_EQ(States(), states) << what << ": states told once the playback had settled";
    enum { kUnknown, kPlaying, kPaused } told = kUnknown;
    for (TPlayState st : states) {
      if (st == psPlay || st == psResume) told = kPlaying;
      if (st == psPause) told = kPaused;
      if (st == psStep) told = kUnknown;  // paused again once its picture is shown
    }
    const bool paused = player_->Paused();
    if (told == kPaused) {
      EXPECT_TRUE(paused) << what << ": plays after psPause " << StateNames(states);
    }
    if (told == kPlaying) {
      EXPECT_FALSE(paused) << what << ": paused after " << StateNames(states);
    }
    if (paused && pausedBefore) {
      size_t loud = 0;
      for (size_t i = from; i < pcm.size(); i++) loud += pcm[i] != 0;
      EXPECT_EQ(loud, 0u) << what << ": sounds while paused, " << StateNames(states);
    }
    // The handler's (or the range's) decision came after the main thread's.
    if (h_.hadPlayback && (GetParam().rangeEnd || GetParam().call == cPause)) {
      EXPECT_TRUE(paused) << what << ": the later pause did not hold, " << StateNames(states);
    }
    if (h_.hadPlayback && GetParam().call == cResume && !GetParam().rangeEnd) {
      EXPECT_FALSE(paused) << what << ": the later resume did not hold, " << StateNames(states);
    }
  }

  // The handler's open: ended, refused or served as the table and the main call allow.
  bool HandlerOpens() const { return GetParam().call == cOpen || GetParam().call == cTryOpen; }

  // What plays once everything asked has taken effect: nothing (and the player does not say
  // psPlay), or a playback whose file-open was told after the last psStop. With `ended`, what
  // was asked must end every playback.
  void ExpectSettled(const std::string& what, bool ended) {
    ASSERT_TRUE(PumpUntil([&] {
      return h_.done && !player_->FTryOpen && !player_->FInOpen && !player_->FFailThread.Running();
    }, seconds(20))) << what << ": an open stayed in progress";
    ASSERT_TRUE(PumpUntil([&] {
      TVideoState* is = player_->VideoState();
      return !is || (!ended && !is->stopping);
    }, seconds(20))) << what << (ended ? ": a playback (or the handler's open) survived the stop" : ": a stopping playback never ended");
    const auto log = LogCopy();
    const auto lastStop = std::find(log.rbegin(), log.rend(), StateName(psStop));
    const auto lastOpen = std::find(log.rbegin(), log.rend(), std::string("open"));
    if (player_->VideoState()) {
      EXPECT_TRUE(lastOpen != log.rend() && (lastStop == log.rend() || lastOpen < lastStop))
          << what << ": a playback without its file-open told after the last psStop";
    } else {
      EXPECT_NE(player_->PlayState(), psPlay) << what << ": psPlay with nothing playing";
    }
  }

  // Nothing told for `ms` after `from` entries.
  void ExpectNothingToldAfter(size_t from, int ms, const std::string& what) {
    PumpFor(ms);
    const auto log = LogCopy();
    EXPECT_EQ(log.size(), from) << what << ": " << (log.size() - from) << " handler calls after the main call returned, first: "
                                << (log.size() > from ? log[from] : "");
  }

  // `pair`: the main thread's call is made while the handler's pause or resume waits at its
  // decision (PausePair).
  void RunOne(TMainCall mc, int delayMs, bool pair) {
    const TRaceCell cell = GetParam();
    const std::string what = std::string(cell.mainThread ? "main-thread" : "engine-thread") + " delivery, " +
                             (cell.rangeEnd ? std::string("the range's end") : std::string(kMomentNames[cell.row]) + " / " + kCallNames[cell.call]) +
                             " against the main thread's " + kMainCallNames[mc] + " " + std::to_string(delayMs) + " ms after " +
                             (pair ? "it reached its decision" : "the handler began");
    SCOPED_TRACE(what);
    {
      std::lock_guard<std::mutex> l(lock_);
      log_.clear();
      states_.clear();
    }
    h_.began = false;
    h_.done = false;
    h_.startSeq = -1;
    h_.endSeq = -1;
    h_.result = false;
    h_.hadPlayback = false;
    h_.err.clear();
    seamArmed_ = pair;
    seamReached_ = false;
    mainReturned_ = false;
    handlerThread_ = std::thread::id();
    player_ = MakePlayer(false);
    current_ = player_.get();
    player_->SetTriggerEventInMainThread(cell.mainThread);
    Record(player_.get());
    const int baseThreads = ThreadCount();
    const test_watchdog::TWatchdog guard(seconds(60), what);
    armed_ = !cell.rangeEnd;
    Reach(player_.get(), pair);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(PumpUntil([&] { return h_.began.load(); }, seconds(20))) << "the moment never came";
    // A pause or resume without a playback to act on decides nothing and does not wait.
    if (pair) PumpUntil([&] { return seamReached_ || h_.done; }, seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // The handler began before the main thread's call (a waiting stop joins its thread, if it
    // is not the main thread), and its call was under way or over then: an open is once it is
    // in progress; one that begins after an asked stop or an open is not what they decide
    // about.
    const bool before = h_.startSeq >= 0;
    const bool callBegun = HandlerOpens() ? (h_.endSeq >= 0 || player_->FInOpen) : before;
    TVideoState* const had = player_->VideoState();
    const int mainSeq = seq_++;
    bool mainResult = false;
    std::string mainErr;
    switch (mc) {
      case mcStopWait: player_->Stop(true); break;
      case mcStop: player_->Stop(false); break;
      case mcOpen: mainResult = player_->Open(other_, false); break;
      case mcSeekWait: player_->Seek(int64_t(150000), TSeekFlags{}, true); break;
      case mcPause: player_->Pause(); break;
      case mcResume: player_->Resume(); break;
      case mcStep: player_->StepToNextFrame(); break;
      case mcUnload: player_->UnloadAVLib(); break;
      case mcFree: player_.reset(); break;
      case kMainCalls: break;
    }
    mainReturned_ = true;
    const size_t toldAtReturn = LogSize();
    const bool handlerDoneAtReturn = h_.done;
    if (player_) mainErr = player_->LastErrMsg();
    // The handler's call ended before the main thread's began.
    const bool handlerOver = h_.endSeq >= 0 && h_.endSeq < mainSeq;
    const bool racingOpen = callBegun && HandlerOpens() && !handlerOver && Expected(cell.row, cell.call) == 's';

    switch (mc) {
      case mcStopWait:
      case mcUnload: {
        const bool unloaded = mc == mcStopWait || !player_->AVLibLoaded();
        if (!unloaded) {
          // Refused only while an open is under way, which it names.
          EXPECT_EQ(mainErr, kUnloadOpening);
          break;
        }
        if (before || !HandlerOpens()) {
          EXPECT_EQ(player_->VideoState(), nullptr) << "a playback is left after the call returned";
          EXPECT_NE(player_->PlayState(), psPlay);
        }
        if (before) {
          // The handler's call is over with the call (a waiting stop waits for the handlers of
          // what it ends), and what it opened is ended too: nothing of it is told afterwards.
          EXPECT_TRUE(handlerDoneAtReturn) << "the handler was still running when the call returned";
          ExpectNothingToldAfter(toldAtReturn, 100, what);
          if (racingOpen && cell.call == cOpen) {
            EXPECT_FALSE(h_.result) << "the handler's waiting open survived";
            EXPECT_TRUE(Contains(h_.err, kOpenStopped) || IsRefusal(h_.err) || h_.err == kNotLoaded) << h_.err;
          }
        }
        if (mc == mcUnload) {
          player_->Stop(true);
          ASSERT_TRUE(player_->LoadAVLib("", false)) << player_->LastErrMsg();
        }
        break;
      }
      case mcStop:
        // A handler's open begun after the asked stop may play.
        ExpectSettled(what, callBegun);
        if (callBegun) {
          if (racingOpen && cell.call == cOpen) {
            EXPECT_FALSE(h_.result) << "the handler's waiting open survived";
          }
        }
        break;
      case mcOpen:
        if (mainResult) {
          ExpectSettled(what, false);
          // The main thread's open ended what the handler opened before it; only a stop that the
          // handler asked may end the main thread's playback in turn.
          const bool handlerStops = cell.call == cStop || cell.call == cStopWait;
          if (callBegun && !handlerStops) {
            EXPECT_NE(player_->VideoState(), nullptr) << "the main thread's open does not play";
            EXPECT_EQ(player_->FileName(), other_) << "the handler's open survived the main thread's open";
          }
          if (racingOpen && cell.call == cOpen) {
            EXPECT_FALSE(h_.result) << "the handler's waiting open survived the main thread's open";
          }
        } else {
          // Refused while the handler's open or waiting stop is under way, or ended by the
          // handler's stop.
          EXPECT_TRUE(IsRefusal(mainErr) || Contains(mainErr, kOpenStopped)) << mainErr;
          ExpectSettled(what, false);
        }
        break;
      case mcResume:
      case mcStep:
      case mcSeekWait:
      case mcPause:
        if (pair) {
          ExpectPairSettled(mc, what);
          break;
        }
        // Neither opens anything: a stop that the handler made or asked ends what plays.
        ExpectSettled(what, cell.call == cStop || cell.call == cStopWait);
        // A resume of the handler's that was not over before the pause may come after it, and wins.
        if (mc == mcPause && had && player_->VideoState() == had && !HandlerOpens() && cell.call != cStop &&
            cell.call != cStopWait && cell.row != mStateStop && (cell.call != cResume || handlerOver)) {
          EXPECT_TRUE(player_->Paused()) << "the playback did not pause";
        }
        break;
      case mcFree:
        // The destructor waits for the handler it may be running, and ends what that opened.
        EXPECT_TRUE(handlerDoneAtReturn || !before) << "the handler was still running when the destructor returned";
        ExpectNothingToldAfter(toldAtReturn, 100, what);
        EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= baseThreads; }, seconds(10)))
            << ThreadCount() << " threads left, " << baseThreads << " before the open";
        EXPECT_TRUE(h_.done) << "the handler never returned";
        break;
      case kMainCalls: break;
    }

    // Tear-down, still under the guard: a last waiting stop, then nothing is told.
    if (player_) {
      ASSERT_TRUE(PumpUntil([&] { return !player_->FTryOpen; }, seconds(20))) << "an open stayed in progress";
      player_->Stop(true);
      EXPECT_EQ(player_->VideoState(), nullptr);
      const size_t at = LogSize();
      ExpectNothingToldAfter(at, 30, what + ", after the last stop");
      player_.reset();
    }
  }

  static std::string file_, other_, missing_, pairs_;
  std::unique_ptr<TFXPlayer> player_;
  TFXPlayer* current_ = nullptr;
  std::atomic<bool> armed_{false};
  std::atomic<int> seq_{0};
  THandlerCall h_;
  std::mutex lock_;
  std::vector<std::string> log_;
  std::vector<TPlayState> states_;
  // The thread of the handler's call, and the seam that holds its pause or resume (or the
  // range's pause) at its decision until the main thread's call has returned.
  std::atomic<std::thread::id> handlerThread_{};
  std::atomic<bool> seamArmed_{false}, seamReached_{false}, mainReturned_{false};
};

std::string PlayerConcurrentCalls::file_, PlayerConcurrentCalls::other_, PlayerConcurrentCalls::missing_,
    PlayerConcurrentCalls::pairs_;

TEST_P(PlayerConcurrentCalls, BothCallsEndAsTheHeaderSays) {
  const TRaceCell cell = GetParam();
  // The delays go round the main thread's calls, shifted from cell to cell, so that the table
  // as a whole meets each call at each delay.
  const int shift = int(cell.row) + int(cell.call) + (cell.mainThread ? 1 : 0);
  for (int mc = 0; mc < kMainCalls; mc++) {
    const int delay = kDelaysMs[(mc + shift) % 3];
    const bool pauseCall = mc == mcPause || mc == mcResume || mc == mcStep;
    // Resume and Step meet a handler's pause or resume and the range's pause; the range's end
    // meets those three only. A Pause also meets the handler's call as it comes.
    if (!cell.rangeEnd && (mc != mcResume && mc != mcStep)) RunOne(TMainCall(mc), delay, false);
    if (HasFatalFailure()) return;
    if (pauseCall && PausePair(cell)) RunOne(TMainCall(mc), delay, true);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, PlayerConcurrentCalls, ::testing::ValuesIn(RaceCells()), RaceCellName);

// A failing open's failure against a waiting stop made just after OnBeforeFindStreamInfo: the
// stop waits until the failure has been told (or the open ended as stopped), and nothing is
// told once it has returned.
class PlayerStopAgainstFailure : public ::testing::TestWithParam<bool> {};

TEST_P(PlayerStopAgainstFailure, TheFailureIsToldBeforeTheStopReturns) {
  // Opens as a container, but has no stream the player plays.
  const std::string srt = WorkDir() + "/race.srt";
  {
    FILE* f = fopen(srt.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("1\n00:00:00,000 --> 00:00:01,000\nno sound\n\n", f);
    fclose(f);
  }
  const std::string failing = MakeMedia("race-subtitles.mkv", "-i " + srt + " -c:s srt");
  auto player = MakePlayer(false);
  player->SetTriggerEventInMainThread(GetParam());
  std::atomic<int> failed{0}, infos{0};
  player->OnOpenFailed = [&](TFFBaseComponent*) { failed++; };
  player->OnBeforeFindStreamInfo = [&](TFFBaseComponent*, AVFormatContext*) { infos++; };
  const test_watchdog::TWatchdog guard(seconds(60), "a failing open against a waiting stop");
  for (int run = 0; run < 12; run++) {
    const int delayMs = run % 4;
    SCOPED_TRACE("run " + std::to_string(run) + ", stop " + std::to_string(delayMs) + " ms after OnBeforeFindStreamInfo");
    const int infosBefore = infos, failedBefore = failed;
    ASSERT_TRUE(player->TryOpen(failing, false)) << player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return infos > infosBefore || failed > failedBefore; }, seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    player->Stop(true);
    const int toldAtReturn = failed;
    EXPECT_FALSE(player->FTryOpen) << "the open is still in progress after the stop returned";
    PumpFor(60);
    EXPECT_EQ(failed, toldAtReturn) << "OnOpenFailed told after Stop(True) returned";
    EXPECT_EQ(failed, failedBefore + 1) << "the failure is told once";
  }
  player.reset();
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerStopAgainstFailure, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "MainThread" : "EngineThread"); });

// The main thread's Stop(True) landing on each decision of an open that an OnOpenFailed
// handler made on the fail thread: the open's read thread about to decide that the file
// opened, and the open about to tell the owner of the file. The stop ends that open too, and
// once it has returned nothing of it plays or is told.
enum TDecisionPoint { dpOpened, dpFileTold };

struct FailureOpenCase {
  const char* name;
  bool waitingOpen;  // the handler's Open, else its TryOpen
  TDecisionPoint at;
};

class PlayerStopAgainstAFailuresOpen : public ::testing::TestWithParam<FailureOpenCase> {};

TEST_P(PlayerStopAgainstAFailuresOpen, NothingOfTheOpenPlaysAfterTheStop) {
  const FailureOpenCase& c = GetParam();
  const std::string good = SharedMedia("race.mp4",
                                       "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                       "-t 0.3 -c:v mpeg4 -c:a aac -ac 2");
  const std::string missing = WorkDir() + "/no-such-failure-file.mp4";
  auto player = MakePlayer(false);
  player->SetTriggerEventInMainThread(false);
  TRecorder rec;
  Attach(*player, rec);
  TFXPlayer* p = player.get();
  std::atomic<bool> handled{false}, atPoint{false};
  std::atomic<int> handlerResult{-1};
  auto recordFailed = player->OnOpenFailed;
  player->OnOpenFailed = [&, recordFailed, p](TFFBaseComponent* s) {
    recordFailed(s);
    if (handled.exchange(true)) return;
    handlerResult = (c.waitingOpen ? p->Open(good, false) : p->TryOpen(good, false)) ? 1 : 0;
  };
  // The open's thread at the decision: it goes on once the main thread's stop has decided.
  auto hold = [p, &atPoint] {
    if (atPoint) return;
    const int serial = p->FStopSerial;
    atPoint = true;
    const auto end = std::chrono::steady_clock::now() + seconds(5);
    while (p->FStopSerial == serial && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  if (c.at == dpOpened) player->FBeforeOpenDecided = hold;
  if (c.at == dpFileTold) player->FBeforeFileOpenTold = hold;
  const test_watchdog::TWatchdog guard(seconds(60), c.name);
  ASSERT_TRUE(player->TryOpen(missing, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return atPoint.load(); }, seconds(20))) << "the handler's open never got there";
  player->Stop(true);
  EXPECT_EQ(player->VideoState(), nullptr) << "a playback is left after the stop returned";
  EXPECT_FALSE(player->FTryOpen) << "an open is left after the stop returned";
  EXPECT_NE(player->PlayState(), psPlay);
  const size_t told = rec.States().size();
  const int opened = [&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.fileOpened;
  }();
  PumpFor(150);
  EXPECT_EQ(rec.States().size(), told) << "a state told after the stop returned";
  {
    std::lock_guard<std::mutex> l(rec.lock);
    EXPECT_EQ(rec.fileOpened, opened) << "a file-open told after the stop returned";
  }
  EXPECT_EQ(player->VideoState(), nullptr) << "the handler's open plays after the stop";
  if (c.waitingOpen) {
    EXPECT_EQ(handlerResult, 0) << "the handler's waiting open survived the stop";
  }
  player->Stop(true);
}

INSTANTIATE_TEST_SUITE_P(Points, PlayerStopAgainstAFailuresOpen,
                         ::testing::Values(FailureOpenCase{"OpenWhenItsFileOpened", true, dpOpened},
                                           FailureOpenCase{"OpenWhenItTellsItsFile", true, dpFileTold},
                                           FailureOpenCase{"TryOpenWhenItsFileOpened", false, dpOpened},
                                           FailureOpenCase{"TryOpenWhenItTellsItsFile", false, dpFileTold}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
