// The player's table of every public call at every moment (the comment in FXPlay.h), walked
// cell by cell on both deliveries. The cells come from this file's two enumerations, and
// their expected outcome from the table itself, which a first test checks against the
// enumerations and against the events the header declares: a new handler or call without a
// row or column fails there. Each cell makes its call once, at its moment, and checks what
// the table says and what the call did: a served or asked Pause pauses, Resume resumes, Seek
// has the read thread seek, Stop ends the playback, Free leaves no thread and no handler; a
// refusal gives its own reason. Nothing hangs, the tear-down included (a hang guard started
// after set-up); no handler runs after a waiting stop has returned, nor is destroyed while it
// runs; and the player then still opens and plays a file.
#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>

#include "PlayerCallTable.h"
#include "PlayerTestSupport.h"
#include "tests/common/Watchdog.h"

using namespace player_test;
using namespace player_calls;

namespace {

using std::chrono::seconds;

TEST(PlayerCallTable, NamesEveryCallAndEveryMomentOfTheHeader) {
  const TTable& t = Table();
  ASSERT_EQ(t.header.size(), size_t(kCalls)) << "columns of the table in FXPlay.h";
  for (int c = 0; c < kCalls; c++) EXPECT_EQ(t.header[c], kCallNames[c]);
  ASSERT_EQ(t.rows.size(), size_t(kMoments)) << "rows of the table in FXPlay.h";
  for (int m = 0; m < kMoments; m++) {
    EXPECT_EQ(t.rows[m].first, kMomentNames[m]);
    for (char code : t.rows[m].second) EXPECT_TRUE(code == 's' || code == 'a' || code == 'r' || code == '-')
        << kMomentNames[m] << ": " << code;
  }
  // Every event the component declares has its row (OnState one per state).
  const std::string header = ReadHeader();
  const std::regex event(R"(\n  T\w+Event (On\w+);)");
  int events = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), event); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    events++;
    bool found = false;
    for (const char* row : kMomentNames) {
      const std::string r = row;
      if (r == name || r.rfind(name + "(", 0) == 0 || r.rfind(name + "/", 0) == 0) found = true;
    }
    EXPECT_TRUE(found) << name << " has no row in the table";
  }
  EXPECT_GE(events, 14) << "the event declarations were not found in FXPlay.h";
}

struct TCell {
  TMoment moment;
  TCall call;
  bool mainThread;
  char expected;
};

std::vector<TCell> Cells() {
  std::vector<TCell> cells;
  for (int delivery = 0; delivery < 2; delivery++)
    for (int m = 0; m < kMoments; m++)
      for (int c = 0; c < kCalls; c++) {
        const char e = Expected(TMoment(m), TCall(c));
        if (e != '-') cells.push_back(TCell{TMoment(m), TCall(c), delivery == 0, e});
      }
  return cells;
}

std::string CellName(const ::testing::TestParamInfo<TCell>& info) {
  std::string s = std::string(info.param.mainThread ? "Main_" : "Engine_") + kMomentNames[info.param.moment] +
                  "_" + kCallNames[info.param.call];
  for (char& ch : s)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

// What the call at the cell's moment did.
struct TOutcome {
  std::atomic<bool> done{false};
  bool result = false;
  bool hadStream = false;
  bool pausedAfter = false;
  bool streamAfter = false;
  bool loadedAfter = true;
  bool stopToldBefore = false;  // psStop had been told when a waiting stop returned
  int serialBefore = 0;   // the audio queue's serial before the call (a seek raises it)
  int serialAfter = 0;    // and when the call returned
  TVideoState* stream = nullptr;
  std::string err;
  size_t logAt = 0;
};

// Every handler of a cell holds one of these in its captures, and counts itself while it runs:
// freeing the player from a handler must leave the running handler and its captures alive
// until it has returned (the captures are destroyed with the player's handlers).
std::atomic<int> gHandlersRunning{0};
std::atomic<int> gCapturesDestroyedWhileRunning{0};
struct TCaptures {
  int mark = 12345;
  ~TCaptures() {
    if (gHandlersRunning > 0) gCapturesDestroyedWhileRunning++;
  }
};
struct TRunning {
  TRunning() { gHandlersRunning++; }
  ~TRunning() { gHandlersRunning--; }
};

// The reason a refused call gives.
std::string RefusalText(const TCell& cell) {
  if (cell.call == cUnload) return kUnloadHandler;
  switch (cell.moment) {
    case mBeforeFindStreamInfo:
    case mFileOpen:
    case mClearVideo:
    case mClearAudio:
      // The open tells these events from its own thread unless they go through the main thread.
      if (cell.mainThread) return kOpenBusy;
      return kOpenOwnThread;
    default: return kOpenOwnThread;
  }
}

class PlayerCallTable : public ::testing::TestWithParam<TCell> {
 protected:
  static void SetUpTestSuite() {
    // Pictures and sound, short enough that its end comes within a cell.
    file_ = SharedMedia("table.mp4",
                        "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                        "-t 0.6 -c:v mpeg4 -c:a aac -ac 2");
    missing_ = WorkDir() + "/no-such-file.mp4";
  }

  void SetUp() override {
    player_ = MakePlayer(false);
    player_->SetTriggerEventInMainThread(GetParam().mainThread);
    Record();
  }

  // Under the cell's hang guard: a stop or a destructor that hangs fails the cell too.
  void TearDown() override {
    if (player_) player_->Stop(true);
    player_.reset();
    guard_.reset();
  }

  // The player is gone: no thread of it is left and its handlers are destroyed, none of them
  // while it ran.
  void ExpectFreed() {
    EXPECT_FALSE(player_);
    EXPECT_TRUE(PumpUntil([&] { return captures_.expired() && ThreadCount() <= threads_; }, seconds(20)))
        << (captures_.expired() ? "" : "the handlers are still held; ") << ThreadCount() << " threads, "
        << threads_ << " before the cell";
    EXPECT_EQ(gCapturesDestroyedWhileRunning.load(), 0) << "a handler was destroyed while it ran";
  }

  void Log(const std::string& what) {
    std::lock_guard<std::mutex> l(lock_);
    log_.push_back(what);
    if (quiet_) late_.push_back(what);
  }
  std::vector<std::string> LogCopy() {
    std::lock_guard<std::mutex> l(lock_);
    return log_;
  }
  int Count(const std::string& what) {
    std::lock_guard<std::mutex> l(lock_);
    return int(std::count(log_.begin(), log_.end(), what));
  }
  static std::string StateName(TPlayState s) { return std::string("state ") + std::to_string(int(s)); }

  // Every handler of the cell records; the cell's own also makes the call, once.
  void Record() {
    TFXPlayer* p = player_.get();
    const TMoment m = GetParam().moment;
    const auto held = std::make_shared<TCaptures>();
    captures_ = held;
    p->OnFileOpen = [this, m, held](TFFBaseComponent*, int64_t, int, int, int&, int&) {
      const TRunning running;
      Log("open");
      Moment(mFileOpen, m);
      EXPECT_EQ(held->mark, 12345);
    };
    p->OnOpenFailed = [this, m, p, held](TFFBaseComponent*) {
      const TRunning running;
      Log("failed");
      if (m != mOpenFailedAgain) {
        Moment(mOpenFailed, m);
      } else if (!linked_.exchange(true)) {
        // The failure before the cell's moment opens a failing file too: the cell's handler is
        // that open's failure.
        linkResult_ = p->Open(missing_, false);
        linkErr_ = p->LastErrMsg();
      } else {
        Moment(mOpenFailedAgain, m);
      }
      EXPECT_EQ(held->mark, 12345);
    };
    p->OnState = [this, m, held](TFFBaseComponent*, TPlayState s) {
      const TRunning running;
      Log(StateName(s));
      Moment(TMoment(mStatePlay + int(s)), m);
      EXPECT_EQ(held->mark, 12345);
    };
    p->OnPosition = [this, m, held](TFFBaseComponent*, int64_t) {
      const TRunning running;
      Log("position");
      Moment(mPosition, m);
      EXPECT_EQ(held->mark, 12345);
    };
    // The handler of the cell's moment, which uses its captures after the call too.
    auto at = [this, m, held](TMoment here) {
      const TRunning running;
      Moment(here, m);
      EXPECT_EQ(held->mark, 12345);
    };
    switch (m) {
      case mBeforeFindStreamInfo:
        p->OnBeforeFindStreamInfo = [at](TFFBaseComponent*, AVFormatContext*) { at(mBeforeFindStreamInfo); };
        break;
      case mClearVideo: p->OnClearVideo = [at](TFFBaseComponent*) { at(mClearVideo); }; break;
      case mClearAudio: p->OnClearAudio = [at](TFFBaseComponent*) { at(mClearAudio); }; break;
      case mDisplayFrame:
        p->OnDisplayFrame = [at](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) { at(mDisplayFrame); };
        break;
      case mDisplayVideo:
        p->OnDisplayVideo = [at](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { at(mDisplayVideo); };
        break;
      case mDisplayAudio:
      case mMeasureAudioScreen:
        p->OnDisplayAudio = [at](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { at(mDisplayAudio); };
        p->OnMeasureAudioScreen = [at](TFFBaseComponent*, int&, int&) { at(mMeasureAudioScreen); };
        break;
      case mFrameHook:
        p->SetFrameHook(true);
        p->OnFrameHook = [at](TFFBaseComponent*, TAVPicture*, int, int, int, int64_t) { at(mFrameHook); };
        break;
      case mVideoHook:
        p->SetVideoHook(true);
        p->OnVideoHook = [at](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) { at(mVideoHook); };
        break;
      case mAudioHook:
        p->SetAudioHook(true);
        p->OnAudioHook = [at](TFFBaseComponent*, int64_t, uint8_t*, int, int, int) { at(mAudioHook); };
        break;
      default: break;
    }
  }

  void Moment(TMoment here, TMoment cell) {
    if (here != cell || !armed_.exchange(false)) return;
    Call();
  }

  // What the cell's Open and TryOpen open.
  const std::string& OpenedFile() const { return GetParam().moment == mOpenFailedAgain ? missing_ : file_; }

  // The cell's call, on whichever thread the moment is.
  void Call() {
    TFXPlayer* p = player_.get();
    out_.stream = p->VideoState();
    out_.hadStream = out_.stream != nullptr;
    if (out_.stream) out_.serialBefore = out_.stream->audioq.serial;
    out_.logAt = LogCopy().size();
    const int stopsBefore = Count(StateName(psStop));
    switch (GetParam().call) {
      case cOpen: out_.result = p->Open(OpenedFile(), false); break;
      case cTryOpen: out_.result = p->TryOpen(OpenedFile(), false); break;
      case cResume:
        p->Resume();
        out_.pausedAfter = p->Paused();
        break;
      case cPause:
        p->Pause();
        out_.pausedAfter = p->Paused();
        break;
      case cSeek: p->Seek(int64_t(200000), TSeekFlags{}, false); break;
      case cSeekWait: p->Seek(int64_t(200000), TSeekFlags{}, true); break;
      case cStop: p->Stop(false); break;
      case cStopWait:
        p->Stop(true);
        out_.streamAfter = p->VideoState() != nullptr;
        out_.stopToldBefore = Count(StateName(psStop)) > stopsBefore;
        break;
      case cUnload:
        p->UnloadAVLib();
        out_.loadedAfter = p->AVLibLoaded();
        break;
      case cFree: player_.reset(); break;
      case kCalls: break;
    }
    // (An open replaces the playback's state: only a seek's is read again.)
    if (out_.stream && (GetParam().call == cSeek || GetParam().call == cSeekWait))
      out_.serialAfter = out_.stream->audioq.serial;
    if (player_) out_.err = p->LastErrMsg();
    out_.done = true;
  }

  // A waiting stop has returned: no handler may run for `ms`.
  void ExpectQuietFor(int ms) {
    {
      std::lock_guard<std::mutex> l(lock_);
      late_.clear();
      quiet_ = true;
    }
    PumpFor(ms);
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_TRUE(late_.empty()) << late_.size() << " handler calls after Stop(True) returned, first: "
                               << (late_.empty() ? "" : late_[0]);
    quiet_ = false;
  }

  // Brings the player to the cell's moment; the handler moments make the call there.
  void Reach(TMoment m) {
    ReachMoment(player_.get(), m, file_, missing_, [this](TPlayState s) { return Count(StateName(s)) > 0; });
  }

  static std::string file_, missing_;
  // The cell's hang guard, from the end of set-up to the end of the tear-down.
  std::unique_ptr<test_watchdog::TWatchdog> guard_;
  int threads_ = 0;
  std::weak_ptr<TCaptures> captures_;
  std::unique_ptr<TFXPlayer> player_;
  std::atomic<bool> armed_{false};
  TOutcome out_;
  // The open that the first failure's handler makes in the row of a failing file.
  std::atomic<bool> linked_{false};
  bool linkResult_ = true;
  std::string linkErr_;
  std::mutex lock_;
  std::vector<std::string> log_;
  bool quiet_ = false;
  std::vector<std::string> late_;
};

std::string PlayerCallTable::file_, PlayerCallTable::missing_;

TEST_P(PlayerCallTable, CellEndsAsTheTableSays) {
  const TCell cell = GetParam();
  ASSERT_NE(cell.expected, '?') << kMomentNames[cell.moment] << " / " << kCallNames[cell.call]
                                << " has no cell in the table of FXPlay.h";
  const std::string what = std::string(kMomentNames[cell.moment]) + ": " + kCallNames[cell.call] +
                           (cell.mainThread ? " (main-thread delivery)" : " (engine-thread delivery)");
  guard_ = std::make_unique<test_watchdog::TWatchdog>(seconds(60), what);
  threads_ = ThreadCount();
  if (IsHandler(cell.moment)) armed_ = true;
  Reach(cell.moment);
  if (HasFatalFailure()) return;
  if (!IsHandler(cell.moment)) {
    Call();
    if (cell.call == cStopWait) ExpectQuietFor(150);
  } else {
    ASSERT_TRUE(PumpUntil([&] { return out_.done.load(); }, seconds(20))) << "the moment never came";
  }

  // What the call did.
  const bool open = cell.call == cOpen || cell.call == cTryOpen;
  const bool failing = cell.moment == mOpenFailedAgain;
  if (failing) {
    EXPECT_FALSE(linkResult_);
    EXPECT_NE(linkErr_.find(missing_), std::string::npos) << linkErr_;
  }
  switch (cell.expected) {
    case 'r':
      if (open) {
        EXPECT_FALSE(out_.result);
      }
      if (cell.call == cUnload) {
        EXPECT_TRUE(out_.loadedAfter);
      }
      EXPECT_EQ(out_.err, RefusalText(cell));
      break;
    case 's':
      if (open && failing) {
        // A failing file's open: the waiting one returns False with the file's error, the
        // other is under way; either failure is told through OnOpenFailed (checked below).
        if (cell.call == cOpen) {
          EXPECT_FALSE(out_.result);
          EXPECT_NE(out_.err.find(missing_), std::string::npos) << out_.err;
        } else {
          EXPECT_TRUE(out_.result) << out_.err;
        }
      } else if (open) {
        EXPECT_TRUE(out_.result) << out_.err;
      }
      if (cell.call == cPause && out_.hadStream) {
        EXPECT_TRUE(out_.pausedAfter) << "Pause left the playback playing";
      }
      if (cell.call == cResume && out_.hadStream) {
        EXPECT_FALSE(out_.pausedAfter) << "Resume left the playback paused";
      }
      if (cell.call == cSeekWait && out_.hadStream) {
        EXPECT_GT(out_.serialAfter, out_.serialBefore) << "the waiting seek returned before the read thread sought";
      }
      if (cell.call == cStopWait && out_.hadStream) {
        EXPECT_TRUE(out_.stopToldBefore) << "the waiting stop returned before psStop was told";
      }
      if (cell.call == cStopWait && !IsHandler(cell.moment)) {
        EXPECT_FALSE(out_.streamAfter);
      }
      if (cell.call == cUnload) {
        EXPECT_FALSE(out_.loadedAfter);
      }
      break;
    case 'a':
      // Returned while the handler ran; the stop takes effect once it has returned.
      if (cell.call == cStopWait)
        EXPECT_TRUE(PumpUntil([&] { return !player_->VideoState() && !player_->FTryOpen; }, seconds(20)))
            << "the asked stop never ended the playback";
      break;
  }
  if (cell.call == cFree) {
    // Served: gone when the call returned; asked: gone once the handler has returned.
    ExpectFreed();
    return;
  }
  ASSERT_TRUE(player_);
  // A seek, served or asked, has the read thread seek; a stop ends the playback by itself.
  if ((cell.call == cSeek || cell.call == cSeekWait) && out_.hadStream)
    EXPECT_TRUE(PumpUntil([&] { return out_.stream->audioq.serial > out_.serialBefore; }, seconds(20)))
        << "the read thread never sought";
  if ((cell.call == cStop || cell.call == cStopWait) && out_.hadStream)
    EXPECT_TRUE(PumpUntil([&] { return !player_->VideoState() && Count(StateName(psStop)) > 0; }, seconds(20)))
        << "the stop never ended the playback";

  // A served open plays its file, told after the stop of the playback it ended.
  if (open && out_.result && !failing) {
    ASSERT_TRUE(PumpUntil([&] {
      const auto log = LogCopy();
      return std::count(log.begin() + long(out_.logAt), log.end(), "open") > 0 || player_->VideoState();
    }, seconds(20))) << "the served open never opened its file";
    const auto log = LogCopy();
    const auto at = log.begin() + long(out_.logAt);
    const auto newOpen = std::find(at, log.end(), "open");
    const auto rprev = std::find(std::make_reverse_iterator(at), log.rend(), "open");
    if (rprev != log.rend() && newOpen != log.end()) {
      // The previous playback's stop: told before the call or before the new file's open.
      const auto prev = rprev.base() - 1;
      const bool stopBefore = std::find(prev, at, StateName(psStop)) != at;
      const bool stopBetween = std::find(at, newOpen, StateName(psStop)) != newOpen;
      EXPECT_TRUE(stopBefore || stopBetween) << "the new file's OnFileOpen came before the old playback's psStop";
    }
  }

  // The player still serves: after a waiting stop no handler runs, and a new open plays.
  if (cell.call == cUnload && !out_.loadedAfter) ASSERT_TRUE(player_->LoadAVLib("", false)) << player_->LastErrMsg();
  player_->Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return !player_->FTryOpen; }, seconds(20))) << "an open stayed in progress";
  player_->Stop(true);
  EXPECT_EQ(player_->VideoState(), nullptr);
  ExpectQuietFor(150);
  armed_ = false;
  if (failing) {
    // Each failed open told once: the first file, the open made by its handler, and the
    // cell's own failing open.
    const int told = cell.call == cOpen || cell.call == cTryOpen ? 3 : 2;
    EXPECT_EQ(Count("failed"), told);
  }
  const int plays = Count(StateName(psPlay));
  ASSERT_TRUE(player_->TryOpen(file_, false)) << "the player refuses after the cell: " << player_->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return Count(StateName(psPlay)) > plays; }, seconds(20))) << "the next open never played";
  player_->Stop(true);
  player_.reset();
}

INSTANTIATE_TEST_SUITE_P(Cells, PlayerCallTable, ::testing::ValuesIn(Cells()), CellName);

}  // namespace
