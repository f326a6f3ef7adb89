// Every public call of the task component at every moment a caller can make it, on both
// deliveries and with and without workers: the cells come from the enumerations of the table
// in FFEncode.h, so a call or a moment added there without a rule fails here. Each cell runs
// a short run of two tasks under a hang guard and checks what the call did against the rule:
// served or asked (and the run still ends with every task's event once, then the final one),
// or refused with the rule's text. Beside it: a run started from a Start(0) final handler,
// and the unloads that other holders of library objects refuse.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/common/Raised.h"
#include "Src/runtime/FFLoad.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;


// The source of every cell, made once per suite.
std::string gSource;
fs::path gSuiteDir;

using TCellParam = std::tuple<TEncoderCall, TEncoderMoment, bool /*main thread*/, int /*threads*/>;

std::vector<TCellParam> AllCells() {
  std::vector<TCellParam> cells;
  for (int c = 0; c < int(TEncoderCall::Count); ++c)
    for (int m = 0; m < int(TEncoderMoment::Count); ++m)
      for (bool mainThread : {true, false})
        for (int threads : {0, 1})
          cells.emplace_back(TEncoderCall(c), TEncoderMoment(m), mainThread, threads);
  return cells;
}

class EncoderCallTableTest : public EncoderComponentTest,
                             public ::testing::WithParamInterface<TCellParam> {
 protected:
  static void SetUpTestSuite() {
    gSuiteDir = fs::temp_directory_path() / ("cadenzo-call-table-" + std::to_string(::getpid()));
    fs::create_directories(gSuiteDir);
    gSource = (gSuiteDir / "a.wav").string();
    std::string out;
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:"
                         "duration=0.3 -ac 2 " + Quote(gSource), &out, true), 0) << out;
  }
  static void TearDownTestSuite() { fs::remove_all(gSuiteDir); }

  // Makes the call of the cell; the text it raised, "" when it returned.
  std::string Call(TEncoderCall call) {
    TFFEncoder* enc = enc_.get();
    switch (call) {
      case TEncoderCall::Start: return Raised([&] { enc->Start(threads_); });
      case TEncoderCall::Stop: return Raised([&] { enc->Stop(false); });
      case TEncoderCall::StopWaiting: return Raised([&] { enc->Stop(true); });
      case TEncoderCall::PauseResume:
        return Raised([&] {
          enc->Pause();
          enc->Resume();
        });
      case TEncoderCall::ClearTasks: return Raised([&] { enc->ClearTasks(); });
      case TEncoderCall::RemoveTask: return Raised([&] { enc->RemoveTask(1); });
      case TEncoderCall::AddTask:
        return Raised([&] {
          if (enc->AddTask(gSource) < 0) throw std::runtime_error(enc->LastErrMsg());
        });
      case TEncoderCall::AddInput:
        return Raised([&] {
          if (enc->AddInput(0, gSource) < 0) throw std::runtime_error(enc->LastErrMsg());
        });
      case TEncoderCall::SetOutput:
        return Raised([&] {
          if (enc->SetOutput(0, Path("second.mp3"), kMp3, "") < 0)
            throw std::runtime_error(enc->LastErrMsg());
        });
      case TEncoderCall::Exchange: return Raised([&] { enc->Exchange(0, 1); });
      case TEncoderCall::UnloadAVLib: return Raised([&] { enc->UnloadAVLib(); });
      case TEncoderCall::Free:
        enc_.reset();
        freedReturned_ = true;
        return "";
      case TEncoderCall::Count: break;
    }
    return "no such call";
  }

  // Makes the call once, at the moment of the cell.
  void CallAt(TEncoderMoment moment) {
    if (moment != moment_ || called_.exchange(true)) return;
    raised_ = Call(call_);
    done_ = true;
  }

  TEncoderCall call_{};
  TEncoderMoment moment_{};
  int threads_ = 0;
  std::atomic<bool> called_{false};
  std::atomic<bool> done_{false};
  std::string raised_;
  std::atomic<bool> finalReturned_{false};
  std::atomic<bool> freedReturned_{false};  // the component's destructor has returned
  std::atomic<int> toldAfterFree_{0};       // handlers that ran after it
};

TEST_P(EncoderCallTableTest, EveryCallAtEveryMoment) {
  const auto [call, moment, mainThread, threads] = GetParam();
  call_ = call;
  moment_ = moment;
  threads_ = threads;
  const TCallRule rule = EncoderCallRule(call, moment, threads > 0);
  ASSERT_NE(rule.Outcome, TCallOutcome::NoRule) << "the table has no rule for this cell";
  if (rule.Outcome == TCallOutcome::NotReachable) return;  // no caller can make it
  if (rule.Outcome == TCallOutcome::NotHandled)
    GTEST_SKIP() << "the table says this cell is not handled yet";
  for (int i = 0; i < 2; ++i) AddMp3Task(gSource, Path("out" + std::to_string(i) + ".mp3"));
  enc_->SetTriggerEventInMainThread(mainThread);
  enc_->SetProgressInterval(10);
  // A run in progress for the cell made from this thread: the final handler waits until the
  // call has begun (on the main thread it cannot run before this thread drains anyway).
  std::promise<void> begun;
  std::shared_future<void> hasBegun = begun.get_future().share();
  const bool holdFinal = moment == TEncoderMoment::DuringRun && !mainThread;
  std::atomic<bool> progressed{false};
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo*) {
    if (freedReturned_) ++toldAfterFree_;
    progressed = true;
    CallAt(TEncoderMoment::Progress);
  };
  onEnd_ = [&](const TTerminateInfo& info) {
    if (freedReturned_) ++toldAfterFree_;
    if (info.TaskIndex == 0) CallAt(TEncoderMoment::TaskTerminate);
    if (info.TaskIndex < 0) {
      if (holdFinal) hasBegun.wait();
      CallAt(TEncoderMoment::FinalTerminate);
      finalReturned_ = true;
    }
  };
  TWatchdog watchdog(60s, std::string("cell ") + EncoderCallName(call) + " at " +
                              EncoderMomentName(moment));

  // The key of the holds of the component's tasks on the libraries (FFLoad.h).
  const void* const component = enc_.get();
  bool started = false;
  int tasksAtStart = 0;
  if (moment == TEncoderMoment::BeforeRun) {
    CallAt(moment);
    if (enc_ && !enc_->Working() && enc_->AVLibLoaded()) {
      tasksAtStart = enc_->TasksCount();
      enc_->Start(threads);
      started = true;
    }
  } else {
    tasksAtStart = 2;
    enc_->Start(threads);
    started = true;
    if (moment == TEncoderMoment::DuringRun) {
      // Task 1 has not started before task 0 reports: the run is surely in progress.
      ASSERT_TRUE(platform::WaitDraining([&] { return progressed.load(); }, 30000));
      called_ = true;
      begun.set_value();
      raised_ = Call(call);
      done_ = true;
    }
  }
  // A component freed in a task's handler issues no final event.
  const bool freedEarly = call == TEncoderCall::Free && moment != TEncoderMoment::FinalTerminate;
  if (started && !freedEarly) {
    ASSERT_TRUE(platform::WaitDraining([&] { return finalReturned_.load(); }, 50000))
        << "no final event";
  }
  if (moment == TEncoderMoment::AfterRun) {
    // The run is over once the final handler has returned; the loader still counts it a
    // moment longer when that handler ran on the delivery thread.
    ASSERT_TRUE(platform::WaitDraining(
        [] { return Raised([] { FFLoader.CheckUnload(EncoderLibraries); }) !=
                    "Cannot UnloadAVLib while working."; },
        10000));
    CallAt(moment);
  }
  ASSERT_TRUE(platform::WaitDraining([&] { return done_.load(); }, 10000)) << "never called";

  // What the call did.
  switch (rule.Outcome) {
    case TCallOutcome::Refused:
      EXPECT_EQ(raised_, rule.Text);
      break;
    default:
      EXPECT_EQ(raised_, "");
      break;
  }
  // Whatever the call did, a run that started ended with every task's event once, then the
  // final one, never two handlers at once.
  if (started && !freedEarly) {
    const std::vector<int> order = EndOrder();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), -1) << ::testing::PrintToString(order);
    std::vector<int> own(order.begin(), order.end() - 1);
    std::sort(own.begin(), own.end());
    std::vector<int> expected;
    for (int i = 0; i < tasksAtStart; ++i) expected.push_back(i);
    EXPECT_EQ(own, expected) << ::testing::PrintToString(order);
    EXPECT_EQ(mostInsideEnd_, 1);
  }
  if (rule.Outcome == TCallOutcome::Refused) {
    // A refusal changed nothing: both tasks ran to the end.
    for (const TEnd& e : Ends()) EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
  }
  if (call == TEncoderCall::Free) {
    // Its tasks are gone, with their workers, files and library objects: a task stopped in
    // the middle of its run a moment after the call, once its worker has returned.
    EXPECT_TRUE(platform::WaitDraining([&] { return FFLoader.Holds(component) == 0; }, 20000))
        << "a task of the freed component is never freed";
    EXPECT_EQ(toldAfterFree_, 0) << "a handler ran after the component was freed";
    if (moment == TEncoderMoment::Progress) {
      // Freed in task 0's first progress event: no terminate event is told, task 1 never
      // ran (its empty output went with it), task 0's output is whole as far as it got.
      EXPECT_TRUE(Ends().empty()) << ::testing::PrintToString(EndOrder());
      EXPECT_FALSE(fs::exists(Path("out1.mp3")));
      if (fs::exists(Path("out0.mp3"))) EXPECT_TRUE(Probe(Path("out0.mp3")).ok);
    }
  }
  if (call == TEncoderCall::UnloadAVLib && rule.Outcome == TCallOutcome::Served) {
    EXPECT_FALSE(enc_->AVLibLoaded());
    EXPECT_EQ(enc_->TasksCount(), 0);
    EXPECT_EQ(Raised([&] { enc_->AddTask(gSource); }), "FFmpeg libraries not loaded.");
    TFFDecoder decoder;
    EXPECT_EQ(Raised([&] { decoder.LoadFile(gSource); }), "Library avcodec not loaded.");
    EXPECT_EQ(decoder.FileInfoText(), "");
    std::string error;
    ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
  }
  if (enc_) {
    enc_->OnProgress = nullptr;
    EXPECT_TRUE(ClearTasksWithin(*enc_, 10000));
    EXPECT_FALSE(enc_->Working());
  }
}

std::string CellName(const ::testing::TestParamInfo<TCellParam>& info) {
  const auto [call, moment, mainThread, threads] = info.param;
  return std::string(EncoderCallName(call)) + "_" + EncoderMomentName(moment) + "_" +
         (mainThread ? "MainThread" : "OwnThread") + "_Start" + std::to_string(threads);
}

INSTANTIATE_TEST_SUITE_P(Cells, EncoderCallTableTest, ::testing::ValuesIn(AllCells()), CellName);

// A final handler of a run without workers clears the list and starts a run with a worker.
// The new run's tasks are that run's: the Start(0) that delivered the handler must stop taking
// tasks once its own run has ended. It took the second one and ran it on its own thread; with
// main-thread delivery that dead-locked (the worker's progress waited for this thread, this
// thread for the progress lock).
class EncoderRestartTest : public EncoderComponentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EncoderRestartTest, ARunStartedFromAStartZeroFinalHandlerRunsOnItsWorkers) {
  const bool mainThread = GetParam();
  const std::string in = Source("a.wav", 0.3);
  AddMp3Task(in, Path("first.mp3"));
  enc_->SetTriggerEventInMainThread(mainThread);
  enc_->SetProgressInterval(10);
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> secondRun;  // task, thread of its progress
  std::atomic<bool> restarted{false};
  const std::thread::id caller = std::this_thread::get_id();
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo* p) {
    if (!restarted) return;
    std::lock_guard lock(mutex);
    secondRun.emplace_back(p->TaskIndex, std::this_thread::get_id());
  };
  std::string raised;
  onEnd_ = [&](const TTerminateInfo& info) {
    if (info.TaskIndex != -1 || restarted.exchange(true)) return;
    raised = Raised([&] {
      enc_->ClearTasks();
      AddMp3Task(in, Path("second0.mp3"));
      AddMp3Task(in, Path("second1.mp3"));
      enc_->Start(1);
    });
  };
  TWatchdog watchdog(60s, "a run started from a Start(0) final handler");
  enc_->Start(0);
  EXPECT_EQ(raised, "");
  ASSERT_TRUE(platform::WaitDraining(
      [&] {
        const std::vector<int> order = EndOrder();
        return order.size() == 5 && order.back() == -1;
      },
      50000))
      << ::testing::PrintToString(EndOrder());
  EXPECT_EQ(EndOrder(), (std::vector<int>{0, -1, 0, 1, -1}));
  for (const TEnd& e : Ends()) EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
  for (const char* name : {"second0.mp3", "second1.mp3"})
    EXPECT_NEAR(Probe(Path(name)).duration, 0.3, 0.06) << name;
  std::lock_guard lock(mutex);
  ASSERT_FALSE(secondRun.empty());
  // Delivered off the main thread, a progress handler runs on the thread that runs its task.
  if (!mainThread)
    for (const auto& [task, thread] : secondRun) EXPECT_NE(thread, caller) << "task " << task;
  enc_->OnProgress = nullptr;
  EXPECT_TRUE(ClearTasksWithin(*enc_, 10000));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, EncoderRestartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MainThread" : "OwnThread"; });

// Unloading outside a run: objects that the libraries made must never outlive them. The
// component's own tasks and files go first; another's refuse the unload, and every call after
// an unload says "not loaded". An accepted unload with tasks configured crashed the next
// ClearTasks, one with a decoder's file open its next call, and one after a run without
// ClearTasks leaked the tasks (the sanitizer build reports that).
TEST_F(EncoderComponentTest, AnUnloadReleasesItsOwnLibraryObjectsAndIsRefusedForOthers) {
  const std::string in = Source("a.wav", 0.3);
  std::string error;
  auto reload = [&] { ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error; };
  {
    SCOPED_TRACE("another component's tasks, configured");
    TFFEncoder other;
    ASSERT_EQ(other.AddTask(in), 0) << other.LastErrMsg();
    ASSERT_GE(other.SetOutput(0, Path("other.mp3"), kMp3, ""), 0) << other.LastErrMsg();
    EXPECT_EQ(Raised([&] { enc_->UnloadAVLib(); }), kHeldText);
    EXPECT_TRUE(enc_->AVLibLoaded());
    EXPECT_NO_THROW(other.ClearTasks());
  }
  {
    SCOPED_TRACE("another component's tasks after a run without ClearTasks");
    TFFEncoder other;
    ASSERT_EQ(other.AddTask(in), 0) << other.LastErrMsg();
    ASSERT_GE(other.SetOutput(0, Path("other.mp3"), kMp3, ""), 0) << other.LastErrMsg();
    other.Start(0);
    EXPECT_EQ(Raised([&] { enc_->UnloadAVLib(); }), kHeldText);
    TFFDecoder decoder;
    EXPECT_EQ(Raised([&] { decoder.UnloadAVLib(); }), kHeldText);
  }
  {
    SCOPED_TRACE("a decoder with a file open");
    TFFDecoder decoder;
    ASSERT_TRUE(decoder.LoadFile(in)) << decoder.LastErrMsg();
    EXPECT_EQ(Raised([&] { enc_->UnloadAVLib(); }), kHeldText);
    EXPECT_NE(decoder.FileInfoText(), "");
    // Its own unload closes its file first.
    EXPECT_EQ(Raised([&] { decoder.UnloadAVLib(); }), "");
    EXPECT_FALSE(decoder.AVLibLoaded());
    EXPECT_EQ(decoder.FileInfoText(), "");
    EXPECT_EQ(decoder.LastErrMsg(), "file not loaded.");
    EXPECT_EQ(Raised([&] { decoder.LoadFile(in); }), "Library avcodec not loaded.");
    EXPECT_FALSE(decoder.DefaultOptions("-probesize 32"));
    EXPECT_EQ(decoder.LastErrMsg(), "FFmpeg libraries not loaded.");
    reload();
  }
  struct Case {
    const char* name;
    bool run;  // a run ended without ClearTasks; else configured, not started
  } cases[] = {{"own tasks, configured", false}, {"own tasks after a run without ClearTasks", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddMp3Task(in, Path("own0.mp3"));
    AddMp3Task(in, Path("own1.mp3"));
    ASSERT_TRUE(enc_->Decoder()->LoadFile(in)) << enc_->Decoder()->LastErrMsg();
    if (c.run) enc_->Start(0);
    EXPECT_EQ(Raised([&] { enc_->UnloadAVLib(); }), "");
    EXPECT_FALSE(enc_->AVLibLoaded());
    EXPECT_EQ(enc_->TasksCount(), 0);
    EXPECT_FALSE(enc_->Working());
    EXPECT_EQ(enc_->Decoder()->FileInfoText(), "");
    EXPECT_NO_THROW(enc_->ClearTasks());
    EXPECT_EQ(Raised([&] { enc_->AddTask(in); }), "FFmpeg libraries not loaded.");
    EXPECT_EQ(Raised([&] { enc_->Decoder()->LoadFile(in); }), "Library avcodec not loaded.");
    reload();
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
  }
  // Loaded again, everything works as before.
  AddMp3Task(in, Path("again.mp3"));
  enc_->Start(0);
  ASSERT_EQ(EndOrder(), (std::vector<int>{0, -1}));
  EXPECT_TRUE(Ends()[0].finished) << Ends()[0].msg;
  EXPECT_NEAR(Probe(Path("again.mp3")).duration, 0.3, 0.06);
  enc_->ClearTasks();
}

// An unload is decided in one step: from the moment it is accepted, nothing may take the
// libraries while its caller tears its own state down (the player stops its preview there),
// and a refusal tears nothing down. A conversion set up during that tear-down let the check
// pass, then the unload was refused after the preview had been stopped.
TEST_F(EncoderComponentTest, NothingTakesTheLibrariesWhileAnAcceptedUnloadTearsDown) {
  const std::string in = Source("a.wav", 0.3);
  int owner = 0;  // stands for the component that unloads
  std::string added;
  bool tornDown = false;
  EXPECT_EQ(Raised([&] {
              FFLoader.Unload(EncoderLibraries, {&owner}, [&] {
                tornDown = true;
                // A conversion that starts while the preview is being stopped.
                added = Raised([&] {
                  if (enc_->AddTask(in) >= 0) {
                    enc_->SetOutput(0, Path("late.mp3"), kMp3, "");
                    enc_->Start(1);
                  }
                });
              });
            }),
            "");
  EXPECT_TRUE(tornDown);
  EXPECT_EQ(added, "FFmpeg libraries not loaded.");
  EXPECT_FALSE(FFLoader.Loaded(EncoderLibraries));
  EXPECT_EQ(enc_->TasksCount(), 0);
  std::string error;
  ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;

  // Refused while somebody else holds: the tear-down never runs.
  ASSERT_EQ(enc_->AddTask(in), 0) << enc_->LastErrMsg();
  tornDown = false;
  EXPECT_EQ(Raised([&] { FFLoader.Unload(EncoderLibraries, {&owner}, [&] { tornDown = true; }); }),
            kHeldText);
  EXPECT_FALSE(tornDown);
  EXPECT_TRUE(FFLoader.Loaded(EncoderLibraries));
  // The caller's own holds do not count.
  EXPECT_TRUE(FFLoader.AcquireHold(&owner));
  enc_->ClearTasks();
  EXPECT_EQ(Raised([&] {
              FFLoader.Unload(EncoderLibraries, {&owner}, [&] {
                tornDown = true;
                FFLoader.ReleaseHold(&owner);
              });
            }),
            "");
  EXPECT_TRUE(tornDown);
  ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
}

}  // namespace
