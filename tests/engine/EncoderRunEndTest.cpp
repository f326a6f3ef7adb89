// The end of a run of the task component: a raising handler, a Stop from a handler on the
// caller's thread, an empty list, the moment from which ClearTasks and UnloadAVLib are
// allowed, a handler that frees the component, and a pause made at a task's end.
#include <dirent.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/common/Raised.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Every task's own event exactly once, then the final one last, never two handlers at once.
void ExpectRunOrder(const std::vector<int>& order, int tasks, int mostAtOnce) {
  ASSERT_EQ(order.size(), size_t(tasks + 1)) << ::testing::PrintToString(order);
  EXPECT_EQ(order.back(), -1) << ::testing::PrintToString(order);
  std::vector<int> own(order.begin(), order.end() - 1);
  std::sort(own.begin(), own.end());
  std::vector<int> expected(tasks);
  for (int i = 0; i < tasks; ++i) expected[i] = i;
  EXPECT_EQ(own, expected) << ::testing::PrintToString(order);
  EXPECT_EQ(mostAtOnce, 1);
}

TEST_F(EncoderComponentTest, ARaisingTerminateHandlerWithoutWorkersStillEndsTheRun) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  onEnd_ = [](const TTerminateInfo& info) {
    throw std::runtime_error("handler failed on " + std::to_string(info.TaskIndex));
  };
  enc_->Start(0);  // returns
  EXPECT_EQ(EndOrder(), (std::vector<int>{0, 1, 2, -1}));
  EXPECT_NO_THROW(enc_->ClearTasks());
  EXPECT_FALSE(enc_->Working());
}

// A Stop from a handler while the tasks run on the caller's thread: the tasks that never
// started report their end from other threads, and their events must still come before the
// final one and never beside another handler, whichever thread delivers.
TEST_F(EncoderComponentTest, AStopFromAHandlerWithoutWorkersKeepsTheOrder) {
  const std::string in = Source("a.wav", 1);
  struct Case {
    const char* name;
    bool mainThread;
    bool fromProgress;  // else from task 0's terminate handler
    bool wait;
  } cases[] = {
      {"terminate handler, main thread", true, false, true},
      {"terminate handler, own thread", false, false, true},
      {"terminate handler, no wait", false, false, false},
      {"progress handler, main thread", true, true, true},
      {"progress handler, own thread", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    mostInsideEnd_ = 0;
    for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("s" + std::to_string(i) + ".mp3"));
    enc_->SetTriggerEventInMainThread(c.mainThread);
    enc_->SetProgressInterval(10);
    std::atomic<bool> stopped{false};
    enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo* p) {
      if (c.fromProgress && p->TaskIndex == 0 && !stopped.exchange(true)) enc_->Stop(c.wait);
    };
    onEnd_ = [&](const TTerminateInfo& info) {
      if (!c.fromProgress && info.TaskIndex == 0 && !stopped.exchange(true)) enc_->Stop(c.wait);
      // Gives a second delivery the time to overlap this one if it could.
      std::this_thread::sleep_for(20ms);
    };
    enc_->Start(0);
    ExpectRunOrder(EndOrder(), 3, mostInsideEnd_);
    EXPECT_TRUE(stopped);
    EXPECT_NO_THROW(enc_->ClearTasks());
    enc_->OnProgress = nullptr;
    onEnd_ = nullptr;
  }
}

// Until the final event's handler has returned the run is not over: a ClearTasks in that
// gap would free tasks that the late final event still speaks of.
TEST_F(EncoderComponentTest, ClearTasksIsRefusedUntilTheFinalHandlerHasReturned) {
  AddMp3Task(Source("a.wav", 1), Path("out.mp3"));
  for (bool mainThread : {false, true}) {
    SCOPED_TRACE(mainThread ? "main thread" : "own thread");
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    if (enc_->TasksCount() == 0) AddMp3Task(Path("a.wav"), Path("out2.mp3"));
    enc_->SetTriggerEventInMainThread(mainThread);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inFinal{false};
    onEnd_ = [&](const TTerminateInfo& info) {
      if (info.TaskIndex != -1) return;
      inFinal = true;
      released.wait();
    };
    enc_->Start(1);
    // The main thread's queue is not served here, so with main-thread delivery the final
    // handler cannot run; on the delivery thread it runs and waits.
    bool clearedEarly = false;
    for (int i = 0, afterEnd = 0; i < 4000 && afterEnd < 40; ++i) {
      try {
        enc_->ClearTasks();
        clearedEarly = true;
        break;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot ClearTasks while working.");
      }
      if (mainThread ? enc_->FFmpegs(0)->Terminated() : inFinal.load()) ++afterEnd;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(clearedEarly);
    if (!clearedEarly) {
      EXPECT_TRUE(enc_->FFmpegs(0)->Terminated());
    }
    release.set_value();
    ASSERT_TRUE(WaitFinal());
    // Delivered on this thread, the handler has returned when WaitFinal does: from then on
    // the run is over. On the delivery thread it returns a moment later.
    if (mainThread) {
      EXPECT_NO_THROW(enc_->ClearTasks());
    } else {
      ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    }
    EXPECT_FALSE(enc_->Working());
    onEnd_ = nullptr;
  }
}

// With the automatic release a task is freed by the delivery of its report. Its worker, which
// queued that report a moment before, must never be left holding the last reference: the
// task would be freed on its own thread, which cannot join itself, while it still runs.
// Short tasks on several workers give the delivery many chances to overtake a worker.
TEST_F(EncoderComponentTest, AnAutomaticallyReleasedTaskIsFreedByTheThreadThatDeliveredItsEvent) {
  const std::string in = Source("short.wav", 0.05);
  constexpr int kTasks = 40;
  std::mutex mutex;
  std::vector<std::thread::id> freedOn(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(AddMp3Task(in, Path("r" + std::to_string(i) + ".mp3")), i);
    enc_->FFmpegs(i)->FOnDestroy = [&, i](TCustomFFmpeg*) {
      std::lock_guard lock(mutex);
      freedOn[i] = std::this_thread::get_id();
    };
  }
  enc_->SetTriggerEventInMainThread(false);
  enc_->SetAutoReleaseTask(true);
  enc_->Start(4);
  ASSERT_TRUE(WaitFinal());
  ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
  const std::vector<TEnd> ends = Ends();
  ASSERT_EQ(ends.size(), size_t(kTasks + 1));
  std::lock_guard lock(mutex);
  for (const TEnd& e : ends) {
    if (e.task < 0) continue;
    EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
    EXPECT_EQ(freedOn[e.task], e.thread) << "task " << e.task;
  }
}

TEST_F(EncoderComponentTest, StartOnAnEmptyListIssuesTheFinalEvent) {
  struct Case {
    int threads;
    bool mainThread;
  } cases[] = {{0, true}, {0, false}, {-1, false}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "Start(" << c.threads << "), main thread " << c.mainThread);
    // Without its final event, Start(0) would wait for it for ever.
    TWatchdog watchdog(10s, "Start(" + std::to_string(c.threads) + ") on an empty list");
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    enc_->SetTriggerEventInMainThread(c.mainThread);
    enc_->Start(c.threads);
    if (c.threads <= 0) {
      // Issued before Start returns, on the caller's thread.
      ASSERT_EQ(EndOrder(), (std::vector<int>{-1}));
      EXPECT_EQ(Ends()[0].thread, std::this_thread::get_id());
    } else {
      ASSERT_TRUE(WaitFinal(10000));
      ASSERT_EQ(EndOrder(), (std::vector<int>{-1}));
      EXPECT_EQ(Ends()[0].onMainThread, c.mainThread);
    }
    EXPECT_TRUE(Ends()[0].finished);
    EXPECT_FALSE(Ends()[0].exception);
    EXPECT_TRUE(enc_->Working());
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    EXPECT_FALSE(enc_->Working());
  }
}

// A window that closes at the end of a run frees its component from the final handler. The
// delivery that called the handler must then touch nothing of the component (the sanitizer
// build sees any access), must not wait for itself, and its thread must end.
TEST_F(EncoderComponentTest, FreeingTheComponentInItsFinalHandlerEndsCleanly) {
  const std::string in = Source("a.wav", 1);
  struct Case {
    const char* name;
    int threads;
    bool mainThread;
    bool autoRelease;
    bool clearFirst;  // ClearTasks in the handler before the component goes
  } cases[] = {
      {"one worker, main thread", 1, true, false, false},
      {"one worker, delivery thread", 1, false, false, false},
      {"two workers, delivery thread, automatic release", 2, false, true, false},
      {"one worker, main thread, cleared first", 1, true, false, true},
      {"without workers", 0, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    if (!enc_) NewEncoder();
    for (int i = 0; i < 2; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
    enc_->SetTriggerEventInMainThread(c.mainThread);
    enc_->SetAutoReleaseTask(c.autoRelease);
    // A component that waits for itself (the main-thread case did) fails here in seconds.
    TWatchdog watchdog(30s, std::string("freeing the component from its final handler, ") + c.name);
    const int threadsBefore = ThreadCount();  // the component's delivery thread among them
    std::atomic<bool> freed{false};
    onEnd_ = [&](const TTerminateInfo& info) {
      if (info.TaskIndex != -1) return;
      if (c.clearFirst) enc_->ClearTasks();
      enc_.reset();
      freed = true;
    };
    enc_->Start(c.threads);
    ASSERT_TRUE(platform::WaitDraining([&] { return freed.load(); }, 30000));
    ExpectRunOrder(EndOrder(), 2, mostInsideEnd_);
    for (const TEnd& e : Ends()) EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
    for (int i = 0; i < 2; ++i)
      EXPECT_NEAR(Probe(Path("out" + std::to_string(i) + ".mp3")).duration, 1.0, 0.06) << i;
    // Every thread of the component ends, its delivery thread too.
    EXPECT_TRUE(platform::WaitDraining([&] { return ThreadCount() == threadsBefore - 1; }, 10000))
        << ThreadCount() << " threads, " << threadsBefore << " with the component";
    onEnd_ = nullptr;
  }
}

// With workers, Start returns while the run goes on, and a handler on the delivery thread may
// free the component: no event is handed on before Start has returned. Tasks without an
// output end inside Start, one after another, so a delivery that did not wait would run (and
// free the component) while Start still starts the next ones.
TEST_F(EncoderComponentTest, NoEventIsHandedOnWhileStartIsStillStartingTasks) {
  const std::string in = Source("a.wav", 1);
  constexpr int kTasks = 100;
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(enc_->AddTask(in), i) << enc_->LastErrMsg();
  enc_->SetTriggerEventInMainThread(false);
  TWatchdog watchdog(30s, "tasks that end inside Start");
  // Start has ended every task before it returns: an event handed on earlier finds some of
  // them still to start.
  std::atomic<int> early{0};
  std::atomic<bool> freed{false};
  onEnd_ = [&](const TTerminateInfo& info) {
    if (info.TaskIndex != -1) {
      for (int i = 0; i < kTasks; ++i) early += !enc_->FFmpegs(i)->Terminated();
      return;
    }
    enc_.reset();
    freed = true;
  };
  enc_->Start(kTasks);
  ASSERT_TRUE(platform::WaitDraining([&] { return freed.load(); }, 30000));
  EXPECT_EQ(early, 0);
  ExpectRunOrder(EndOrder(), kTasks, mostInsideEnd_);
  for (const TEnd& e : Ends())
    if (e.task >= 0) EXPECT_EQ(e.msg, "At least one output file must be specified");
}

// The workers call into the libraries until the run has ended: unloading under them ended the
// process. The set is the process's, so the decoder's unload is refused as well; once the
// final handler has returned the libraries may go, even before ClearTasks.
TEST_F(EncoderComponentTest, UnloadingTheLibrariesIsRefusedUntilTheRunHasEnded) {
  const std::string in = Source("a.wav", 2);
  const std::string kRefused = "Cannot UnloadAVLib while working.";
  struct Case {
    const char* name;
    int threads;
    bool mainThread;
  } cases[] = {
      {"one worker, main thread", 1, true},
      {"one worker, delivery thread", 1, false},
      {"without workers", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    AddMp3Task(in, Path("out.mp3"));
    enc_->SetTriggerEventInMainThread(c.mainThread);
    enc_->SetProgressInterval(10);
    TFFDecoder decoder;
    std::mutex mutex;
    std::vector<std::string> during;  // what the unloads in the handlers raised
    auto tryBoth = [&] {
      const std::string own = Raised([&] { enc_->UnloadAVLib(); });
      const std::string other = Raised([&] { decoder.UnloadAVLib(); });
      std::lock_guard lock(mutex);
      during.push_back(own);
      during.push_back(other);
    };
    std::atomic<bool> progressed{false};
    enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo*) {
      if (!progressed.exchange(true)) tryBoth();
    };
    onEnd_ = [&](const TTerminateInfo&) { tryBoth(); };
    enc_->Start(c.threads);
    if (c.threads > 0 && c.mainThread) {
      // The final handler cannot have run: it waits for this thread.
      EXPECT_EQ(Raised([&] { enc_->UnloadAVLib(); }), kRefused);
    }
    ASSERT_TRUE(WaitFinal());
    EXPECT_TRUE(progressed);
    // The final event is recorded before its handler tries the unloads: on the delivery
    // thread they come a moment after WaitFinal has returned.
    EXPECT_TRUE(platform::WaitDraining(
        [&] {
          std::lock_guard lock(mutex);
          return during.size() >= 6;
        },
        10000));
    {
      std::lock_guard lock(mutex);
      // In the progress, the task's and the final handler: the component's and the decoder's.
      EXPECT_EQ(during, std::vector<std::string>(6, kRefused));
    }
    EXPECT_TRUE(enc_->AVLibLoaded());
    EXPECT_TRUE(Ends()[0].finished) << Ends()[0].msg;
    EXPECT_NEAR(Probe(Path("out.mp3")).duration, 2.0, 0.06);
    // Over once the final handler has returned (a moment later on the delivery thread).
    EXPECT_TRUE(platform::WaitDraining([&] { return Raised([&] { enc_->UnloadAVLib(); }).empty(); },
                                       10000));
    EXPECT_FALSE(enc_->AVLibLoaded());
    std::string error;
    ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
    enc_->OnProgress = nullptr;
    onEnd_ = nullptr;
    enc_->ClearTasks();
  }
}

// A pause made in a task's terminate handler under Start(1) comes just as the next task is
// being started by the worker that ended: whichever comes first, the next task must not run
// while the run is paused, and must run whole on Resume. A task paused before its start
// ignored the pause and ran to its end while Paused() said otherwise. The two orders come
// at random, so the run is repeated. Delivery promises no order between that handler and the
// next task's run (a late delivery thread finds the run over, and the pause is then a no-op),
// so the next task is held at its first sound until the handler has paused.
class EncoderPauseAtTaskEndTest : public EncoderComponentTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(EncoderPauseAtTaskEndTest, TheTaskStartedNextStartsPausedAndRunsOnResume) {
  const bool mainThread = GetParam();
  const std::string first = Source("first.wav", 0.2), second = Source("second.wav", 1);
  enc_->SetTriggerEventInMainThread(mainThread);
  enc_->SetProgressInterval(10);
  std::mutex pauseMutex;
  std::condition_variable pauseMade;
  bool pausedInHandler = false;  // under pauseMutex
  auto pausedYet = [&] {
    std::lock_guard lock(pauseMutex);
    return pausedInHandler;
  };
  // Task 1's reports that began once the handler had paused: the step under way when the
  // pause came may report once, then the task holds.
  std::atomic<int> reportsAfterPause{0};
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo* p) {
    if (p->TaskIndex == 1 && pausedYet()) ++reportsAfterPause;
  };
  enc_->OnAudioInputHook = [&](TCustomEncoder*, int task, int64_t, AVFrame*, int, int, int, AVSampleFormat) {
    if (task != 1) return;
    std::unique_lock lock(pauseMutex);
    pauseMade.wait(lock, [&] { return pausedInHandler; });
  };
  onEnd_ = [&](const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      enc_->Pause();
      {
        std::lock_guard lock(pauseMutex);
        pausedInHandler = true;
      }
      pauseMade.notify_all();
    }
  };
  auto secondEnded = [&] {
    for (const TEnd& e : Ends())
      if (e.task == 1) return true;
    return false;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    {
      std::lock_guard lock(pauseMutex);
      pausedInHandler = false;
    }
    reportsAfterPause = 0;
    AddMp3Task(first, Path("first.mp3"));
    const int held = enc_->AddTask(second);
    ASSERT_EQ(held, 1) << enc_->LastErrMsg();
    ASSERT_GE(enc_->SetOutput(held, Path("second.mp3"), std::string(kMp3) + " -AudioInputHook", ""), 0)
        << enc_->LastErrMsg();
    TWatchdog watchdog(30s, "a run paused from a task's terminate handler");
    enc_->Start(1);
    ASSERT_TRUE(platform::WaitDraining(pausedYet, 20000));
    EXPECT_TRUE(enc_->Paused());
    // Task 1 is started (by task 0's worker) and held, or, unheld, runs to its end.
    ASSERT_TRUE(platform::WaitDraining(
        [&] { return enc_->FFmpegs(1)->Suspended() == 1 || secondEnded(); }, 20000));
    EXPECT_FALSE(platform::WaitDraining([&] { return secondEnded() || reportsAfterPause > 1; }, 200))
        << "task 1 went on while paused: " << reportsAfterPause << " reports";
    EXPECT_EQ(EndOrder(), std::vector<int>{0});
    EXPECT_TRUE(enc_->Paused());
    enc_->Resume();
    ASSERT_TRUE(WaitFinal(20000));
    EXPECT_EQ(EndOrder(), (std::vector<int>{0, 1, -1}));
    for (const TEnd& e : Ends()) EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
    EXPECT_NEAR(Probe(Path("second.mp3")).duration, 1.0, 0.06);
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    if (HasFailure()) break;
  }
  enc_->OnProgress = nullptr;
  enc_->OnAudioInputHook = nullptr;
  onEnd_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Deliveries, EncoderPauseAtTaskEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MainThread" : "OwnThread"; });

}  // namespace
