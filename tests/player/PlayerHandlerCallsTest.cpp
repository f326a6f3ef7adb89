// Handlers that call back into the player while the thread that delivered them waits for
// them: a waiting stop from OnFileOpen, a new open from OnOpenFailed and from OnState(psEnd),
// and a second stop while the open's "Open stopped." line waits for the main thread. Each
// call returns, takes effect once the handler has returned, and leaves no thread or file
// descriptor behind, whichever thread delivers the events. A dead-lock aborts the run.
#include <algorithm>
#include <atomic>
#include <thread>

#include "PlayerTestSupport.h"
#include "Src/runtime/FFLog.h"

using namespace player_test;

namespace {

using std::chrono::seconds;

struct Delivery {
  const char* name;
  bool mainThread;  // events through the main thread, else on the player's own threads
  bool video;       // an MP4 with pictures and sound, else a WAV
};

std::string ShortVideo() {
  return SharedMedia("calls.mp4",
                   "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                   "-t 1 -c:v mpeg4 -c:a aac -ac 2");
}

class PlayerHandlerCalls : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override {
    file_ = GetParam().video ? ShortVideo() : MakeIndexWav("calls.wav", 1);
    player_ = MakePlayer(false);
    // Started once the media and the player are made: it guards hangs, not the set-up's time.
    watchdog_ = std::make_unique<TWatchdog>(seconds(30));
    threads_ = ThreadCount();
    fds_ = FdCount();
    player_->SetTriggerEventInMainThread(GetParam().mainThread);
    Attach(*player_, rec_);
  }

  int FileOpened() {
    std::lock_guard<std::mutex> l(rec_.lock);
    return rec_.fileOpened;
  }
  int Count(TPlayState s) {
    std::lock_guard<std::mutex> l(rec_.lock);
    return int(std::count(rec_.states.begin(), rec_.states.end(), s));
  }

  // A last waiting stop, and nothing of the playbacks is left.
  void ExpectNothingLeft() {
    watchdog_->Beat("final stop");
    player_->Stop(true);
    EXPECT_TRUE(PumpUntil([&] { return !player_->FTryOpen; }, seconds(10)));
    player_->Stop(true);
    EXPECT_EQ(player_->VideoState(), nullptr);
    EXPECT_EQ(player_->PlayState(), psStop);
    watchdog_->Beat("threads and descriptors");
    EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threads_ && FdCount() <= fds_; }, seconds(5)))
        << ThreadCount() << " threads and " << FdCount() << " descriptors, " << threads_ << " and " << fds_
        << " before the first open";
    watchdog_->Beat("destroy");
  }

  // First, so that it outlives the player: a destructor that dead-locks is caught too.
  std::unique_ptr<TWatchdog> watchdog_;
  std::string file_;
  std::unique_ptr<TFXPlayer> player_;
  TRecorder rec_;
  int threads_ = 0;
  int fds_ = 0;
};

// OnFileOpen is delivered while the read thread waits for it: the stop is asked there and the
// playback ends without playing once the handler has returned.
TEST_P(PlayerHandlerCalls, WaitingStopInOnFileOpenReturnsAndEndsThePlayback) {
  TFXPlayer* p = player_.get();
  std::atomic<int> stops{0};
  auto recordOpen = player_->OnFileOpen;
  player_->OnFileOpen = [&, recordOpen, p](TFFBaseComponent* s, int64_t d, int w, int h, int& aw, int& ah) {
    recordOpen(s, d, w, h, aw, ah);
    p->Stop(true);
    stops++;
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec_.HasState(psStop); }, seconds(10)));
  PumpFor(200);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(FileOpened(), 1);
  EXPECT_EQ(rec_.OpenFailed(), 0);
  EXPECT_EQ(rec_.States(), std::vector<TPlayState>{psStop}) << "the stopped playback played";
  EXPECT_EQ(player_->VideoState(), nullptr);
  EXPECT_FALSE(player_->FTryOpen);

  // The player opens the next file as usual.
  watchdog_->Beat("next open");
  player_->OnFileOpen = recordOpen;
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec_.HasState(psPlay); }, seconds(10)));
  ExpectNothingLeft();
}

// OnOpenFailed is delivered by the fail thread, which waits for it: the handler opens the
// next file, and that one plays.
TEST_P(PlayerHandlerCalls, OpenInOnOpenFailedPlaysTheNextFile) {
  TFXPlayer* p = player_.get();
  const std::string missing = WorkDir() + "/no-such-file.wav";
  std::atomic<int> calls{0}, opened{-1};
  auto recordFailed = player_->OnOpenFailed;
  player_->OnOpenFailed = [&, recordFailed, p](TFFBaseComponent* s) {
    recordFailed(s);
    if (calls++ == 0) opened = p->TryOpen(file_, false) ? 1 : 0;
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(missing, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec_.HasState(psPlay); }, seconds(10)))
      << "open from the handler: " << opened << ", " << player_->LastErrMsg();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(FileOpened(), 1);
  EXPECT_EQ(player_->FileName(), file_);
  ExpectNothingLeft();
}

// OnState(psEnd) is delivered by the event thread, which waits for it: the handler plays the
// file again ("play the next file at the end"), with TryOpen or with Open, which waits for
// the new playback's start. The first playback tells its stop before the second one plays.
class PlayerHandlerCallsAtEnd : public PlayerHandlerCalls {
 protected:
  void OpenAtTheEnd(bool waitingOpen) {
    TFXPlayer* p = player_.get();
    std::atomic<int> ends{0}, opened{-1};
    auto recordState = player_->OnState;
    player_->OnState = [&, recordState, p, waitingOpen](TFFBaseComponent* s, TPlayState st) {
      recordState(s, st);
      if (st != psEnd || ends++ != 0) return;
      opened = (waitingOpen ? p->Open(file_, false) : p->TryOpen(file_, false)) ? 1 : 0;
    };
    watchdog_->Beat("open");
    ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return Count(psPlay) == 2; }, seconds(10)))
        << "open from the handler: " << opened << ", " << player_->LastErrMsg();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(FileOpened(), 2);
    const std::vector<TPlayState> states = rec_.States();
    const std::vector<TPlayState> expected{psPlay, psEnd, psStop, psPlay};
    ASSERT_GE(states.size(), expected.size());
    EXPECT_EQ(std::vector<TPlayState>(states.begin(), states.begin() + 4), expected);
    ExpectNothingLeft();
  }
};

TEST_P(PlayerHandlerCallsAtEnd, OpenInOnStateEndPlaysTheNextFile) { OpenAtTheEnd(false); }
TEST_P(PlayerHandlerCallsAtEnd, WaitingOpenInOnStateEndPlaysTheNextFile) { OpenAtTheEnd(true); }

// The next file opened from OnState(psEnd) without waiting, and a waiting Open from the psStop
// of the playback that this ends: that psStop is told from within the first open, before the
// next file's events, and its open is refused there (an open is in progress); the first
// open's file plays. No event thread takes the place of one that is still in its handler.
TEST_P(PlayerHandlerCallsAtEnd, WaitingOpenInTheStopThatAnOpenTellsIsRefused) {
  TFXPlayer* p = player_.get();
  std::atomic<int> step{0}, tried{-1}, opened{-1};
  std::string err;
  auto recordState = player_->OnState;
  player_->OnState = [&, recordState, p](TFFBaseComponent* s, TPlayState st) {
    recordState(s, st);
    if (st == psEnd && step == 0) {
      step = 1;
      tried = p->TryOpen(file_, false) ? 1 : 0;
    } else if (st == psStop && step == 1) {
      step = 2;
      opened = p->Open(file_, false) ? 1 : 0;
      err = p->LastErrMsg();
    }
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return tried >= 0; }, seconds(20))) << "step " << step;
  EXPECT_EQ(tried, 1);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(err, "Current trying open is not completed.");
  ASSERT_TRUE(PumpUntil([&] { return FileOpened() == 2 && Count(psPlay) == 2; }, seconds(20)));
  const std::vector<TPlayState> states = rec_.States();
  const std::vector<TPlayState> expected{psPlay, psEnd, psStop, psPlay};
  ASSERT_GE(states.size(), expected.size());
  EXPECT_EQ(std::vector<TPlayState>(states.begin(), states.begin() + 4), expected);
  ExpectNothingLeft();
}

// A waiting Open from an event handler whose new playback is stopped before its OnFileOpen is
// told: the open failed, as one that a stop interrupts earlier ("Open stopped."), and the
// player opens the next file as usual.
TEST_P(PlayerHandlerCalls, WaitingOpenStoppedBeforeItsFileOpenFails) {
  TFXPlayer* p = player_.get();
  std::atomic<int> opened{-1};
  std::atomic<bool> armed{false};
  std::string err;
  auto recordState = player_->OnState;
  player_->OnState = [&, recordState, p](TFFBaseComponent* s, TPlayState st) {
    recordState(s, st);
    if (st != psPlay || !armed.exchange(false)) return;
    p->FBeforeFileOpenTold = [p] { p->Stop(false); };
    opened = p->Open(file_, false) ? 1 : 0;
    p->FBeforeFileOpenTold = nullptr;
    err = p->LastErrMsg();
  };
  armed = true;
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return opened >= 0; }, seconds(20)));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(err, file_ + ": Open stopped.");
  ASSERT_TRUE(PumpUntil([&] { return rec_.OpenFailed() == 1 && !p->FTryOpen; }, seconds(20)))
      << "the stopped open stays in progress";
  EXPECT_EQ(FileOpened(), 1) << "the stopped open told its file";
  watchdog_->Beat("next open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return FileOpened() == 2 && Count(psPlay) == 2; }, seconds(20)));
  ExpectNothingLeft();
}

// An Open ends the playing file, whose event thread tells its stop while the Open joins it: an
// open asked from that handler is refused (the outer Open would otherwise wait for the read
// thread of the handler's playback), and the outer Open plays its own file.
TEST_P(PlayerHandlerCalls, OpenFromAHandlerThatAnOpenServesIsRefused) {
  TFXPlayer* p = player_.get();
  std::atomic<bool> armed{false};
  std::atomic<int> nested{-1};
  std::string nestedErr;
  auto recordState = player_->OnState;
  player_->OnState = [&, recordState, p](TFFBaseComponent* s, TPlayState st) {
    recordState(s, st);
    if (st != psStop || !armed.exchange(false)) return;
    nested = p->TryOpen(file_, false) ? 1 : 0;
    nestedErr = p->LastErrMsg();
  };
  watchdog_->Beat("first open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec_.HasState(psPlay) && !p->FTryOpen; }, seconds(10)));
  watchdog_->Beat("outer open");
  armed = true;
  ASSERT_TRUE(player_->Open(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return Count(psPlay) == 2; }, seconds(10)));
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(nestedErr, "Current trying open is not completed.");
  EXPECT_EQ(rec_.OpenFailed(), 0);
  EXPECT_EQ(FileOpened(), 2);
  EXPECT_NE(player_->VideoState(), nullptr);
  ExpectNothingLeft();
}

// A stop that lands between the open's last unlocked stop check and the locked one: the open
// reports "Open stopped." to a logger that delivers on the main thread, and a second stop
// asked before the main thread serves that line must not wait for it.
TEST_P(PlayerHandlerCalls, SecondStopWhileTheStoppedOpenIsLoggedReturns) {
  const bool loggerOnMain = FFLogger().TriggerEventInMainThread();
  FFLogger().SetTriggerEventInMainThread(true);
  TLogLines log;
  std::atomic<bool> inGap{false}, release{false};
  player_->FBeforeOpenDecided = [&] {
    inGap = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return inGap.load(); }, seconds(10)));
  watchdog_->Beat("first stop");
  player_->Stop(false);
  release = true;
  // Without serving the main thread: the open finds the stop and tells it.
  while (player_->LastErrMsg().find("Open stopped.") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  watchdog_->Beat("second stop");
  player_->Stop(false);
  watchdog_->Beat("open failed");
  ASSERT_TRUE(PumpUntil([&] { return rec_.OpenFailed() == 1; }, seconds(10)));
  PumpUntil([&] { return log.Count("Open stopped.") > 0; }, seconds(2));
  EXPECT_EQ(log.Count(file_ + ": Open stopped."), 1);
  EXPECT_EQ(FileOpened(), 0);
  EXPECT_TRUE(rec_.States().empty());
  player_->FBeforeOpenDecided = nullptr;
  ExpectNothingLeft();
  FFLogger().SetTriggerEventInMainThread(loggerOnMain);
}

// The stop that a waiting stop tells (OnState(psStop)) stops once more, waiting: both return,
// the stop is told once, and nothing of the playback is left. On the player's own threads the
// handler's stop comes while the main thread's stop is joining that handler's event thread.
TEST_P(PlayerHandlerCalls, WaitingStopInTheStopThatAWaitingStopTellsReturns) {
  TFXPlayer* p = player_.get();
  std::atomic<int> stops{0};
  const std::thread::id mainThread = std::this_thread::get_id();
  auto recordState = player_->OnState;
  player_->OnState = [&, recordState, p](TFFBaseComponent* s, TPlayState st) {
    recordState(s, st);
    if (st != psStop) return;
    if (!GetParam().mainThread) {
      // A bound only: the main thread's stop gets there after the play thread has ended.
      const auto until = std::chrono::steady_clock::now() + seconds(5);
      while ((p->FJoiningThread != mainThread || p->FPlayThread.Running()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p->Stop(true);
    stops++;
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec_.HasState(psPlay); }, seconds(10)));
  watchdog_->Beat("stop");
  player_->Stop(true);
  EXPECT_EQ(player_->VideoState(), nullptr);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(Count(psStop), 1);
  player_->OnState = recordState;
  ExpectNothingLeft();
}

// A waiting stop from OnPosition, whose play thread has ended while the main thread's waiting
// stop joins the handler's event thread: both return, the stop is told once, nothing is left.
TEST_P(PlayerHandlerCalls, WaitingStopInOnPositionWhileAWaitingStopJoinsReturns) {
  TFXPlayer* p = player_.get();
  std::atomic<bool> inHandler{false}, stopped{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::shared_ptr<TCustomPlayerX::TEventThread> self;
  auto recordPosition = player_->OnPosition;
  player_->OnPosition = [&, recordPosition, p](TFFBaseComponent* s, int64_t pts) {
    recordPosition(s, pts);
    if (inHandler.exchange(true)) return;
    // Nobody changes it until this handler has let the main thread go on.
    if (!GetParam().mainThread) self = p->FEventThread;
    p->Stop(true);
    stopped = true;
  };
  player_->FBeforePlayThreadJoined = [&, p] {
    if (std::this_thread::get_id() == mainThread || !self) return;
    // A bound only: the main thread's stop gets to joining the event thread.
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while ((!self->thread.Terminated() || p->FJoiningThread != mainThread) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return inHandler.load(); }, seconds(10)));
  watchdog_->Beat("stop");
  player_->Stop(true);
  EXPECT_EQ(player_->VideoState(), nullptr);
  EXPECT_TRUE(PumpUntil([&] { return stopped.load(); }, seconds(10)));
  EXPECT_EQ(Count(psStop), 1);
  player_->FBeforePlayThreadJoined = nullptr;
  player_->OnPosition = recordPosition;
  self.reset();
  ExpectNothingLeft();
}

// The player is freed while an OnState handler opens the next file (its open still stopping
// the playback that told the state): the destruction ends that open too before the player's
// parts go.
TEST_P(PlayerHandlerCalls, FreedWhileAHandlerOpensTheNextFile) {
  TFXPlayer* p = player_.get();
  std::atomic<bool> inHandler{false};
  std::atomic<int> opened{-1};
  const std::thread::id mainThread = std::this_thread::get_id();
  const std::string file = file_;
  player_->OnState = [&, p, file](TFFBaseComponent*, TPlayState st) {
    if (st != psPlay || inHandler.exchange(true)) return;
    opened = p->TryOpen(file, false) ? 1 : 0;
  };
  // The handler's open, stopping the playback, lets the main thread begin freeing the player.
  player_->FBeforePlayThreadJoined = [&, p] {
    if (std::this_thread::get_id() == mainThread) return;
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    while (!p->FDestroying && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  watchdog_->Beat("open");
  ASSERT_TRUE(player_->TryOpen(file_, false)) << player_->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return inHandler.load(); }, seconds(10)));
  watchdog_->Beat("free");
  player_.reset();
  EXPECT_NE(opened, -1) << "the handler never returned";
  watchdog_->Beat("threads and descriptors");
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= threads_ && FdCount() <= fds_; }, seconds(5)))
      << ThreadCount() << " threads and " << FdCount() << " descriptors, " << threads_ << " and " << fds_
      << " before the first open";
}

const auto kDeliveries = ::testing::Values(Delivery{"MainThreadWav", true, false}, Delivery{"MainThreadMp4", true, true},
                                           Delivery{"EngineThreadWav", false, false},
                                           Delivery{"EngineThreadMp4", false, true});
const auto kName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerHandlerCalls, kDeliveries, kName);
INSTANTIATE_TEST_SUITE_P(Deliveries, PlayerHandlerCallsAtEnd, kDeliveries, kName);

}  // namespace
