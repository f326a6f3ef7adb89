// Every public call of the task component at every moment a caller can make it, on both
// deliveries and with and without workers: the cells come from the enumerations of the table
// in FFEncode.h, so a call or a moment added there without a rule fails here. Each cell runs
// a short run of two tasks under a hang guard and checks what the call did against the rule:
// a refusal with the rule's text that changed nothing, or the call's own effect at that
// moment (the list as the call leaves it, a stopped run, a pause that holds, libraries gone,
// nothing of a freed component left), and that the run still ends with every task's event
// once, then the final one. Beside it: a run started from a Start(0) final handler, and the
// unloads that other holders of library objects refuse.

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/common/Raised.h"
#include "tests/common/ProcessCounts.h"
#include "Src/runtime/FFLoad.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

// The source of every cell, made once per suite.
std::string gSource;
fs::path gSuiteDir;
constexpr double kSourceSeconds = 0.3;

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

// What a cell's run must show once it has ended.
struct TExpected {
  bool run = true;              // a run happens and ends with its final event
  int tasks = 2;                // the tasks of that run
  std::vector<int> whole;       // finished, their output whole
  std::vector<int> notWhole;    // stopped or never started: not finished, no error
  int withoutOutput = -1;       // fails: it has no output
  bool firstMayBeCut = false;   // out0 may be missing or short
  bool secondMayBeCut = false;  // out1 may be missing or short
  bool secondAbsent = false;    // out1 never written
  bool noOutputs = false;       // neither output was ever written
};

class EncoderCallTableTest : public EncoderComponentTest,
                             public ::testing::WithParamInterface<TCellParam> {
 protected:
  static void SetUpTestSuite() {
    gSuiteDir = fs::temp_directory_path() / ("cadenzo-call-table-" + std::to_string(::getpid()));
    fs::create_directories(gSuiteDir);
    gSource = (gSuiteDir / "a.wav").string();
    std::string out;
    ASSERT_EQ(MakeWithTool("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                               std::to_string(kSourceSeconds) + " -ac 2",
                           gSource, &out), 0) << out;
  }
  static void TearDownTestSuite() { fs::remove_all(gSuiteDir); }

  // The moments at which a task is held running until the call has been made: task 0 for a
  // call during the run, task 1 (which a worker may start before task 0's event is handed
  // on) for a call from task 0's terminate handler.
  bool HeldUntilCalled(int task) const {
    return (task == 0 && moment_ == TEncoderMoment::DuringRun) ||
           (task == 1 && moment_ == TEncoderMoment::TaskTerminate);
  }
  // A pause at these moments meets a task that runs or that is still to start.
  bool PauseHolds() const {
    return call_ == TEncoderCall::PauseResume && (moment_ == TEncoderMoment::DuringRun ||
                                                  moment_ == TEncoderMoment::Progress ||
                                                  moment_ == TEncoderMoment::TaskTerminate);
  }

  // Adds the two tasks; each one's decoded frames are counted, and a task is held at its third
  // frame while the rule of the cell needs it running (see HeldUntilCalled).
  void AddTasks() {
    for (int i = 0; i < 2; ++i) {
      const int index = enc_->AddTask(gSource);
      ASSERT_EQ(index, i) << enc_->LastErrMsg();
      TOutputOptions options;
      InitOutputOptions(&options);
      options.Options = kMp3;
      options.AudioInputHook = true;
      ASSERT_GE(enc_->SetOutput(i, Path("out" + std::to_string(i) + ".mp3"), &options), 0)
          << enc_->LastErrMsg();
      tasks_[i] = enc_->FFmpegs(i);
    }
    enc_->OnAudioInputHook = [this](TCustomEncoder*, int task, int64_t, AVFrame*, int, int, int,
                                    AVSampleFormat) {
      if (task < 0 || task > 1) return;
      if (++frames_[task] != 3) return;
      // Task 0 makes a step after this one more than a progress interval later: its first
      // progress event comes while it still has most of its input to convert.
      if (task == 0) std::this_thread::sleep_for(15ms);
      if (!HeldUntilCalled(task)) return;
      // The task's worker is here, so the task is not freed meanwhile; a Stop or a freeing
      // that waits for it lets it go on.
      const TFFmpeg* self = tasks_[task];
      held_[task] = true;
      while (!done_ && !self->FBroken) std::this_thread::sleep_for(1ms);
    };
  }

  // Makes the call of the cell; the text it raised, "" when it returned.
  std::string Call(TEncoderCall call) {
    TFFEncoder* enc = enc_.get();
    switch (call) {
      case TEncoderCall::Start: return Raised([&] { enc->Start(threads_); });
      case TEncoderCall::Stop: return Raised([&] { enc->Stop(false); });
      case TEncoderCall::StopWaiting: return Raised([&] { enc->Stop(true); });
      case TEncoderCall::PauseResume:
        // Where a pause holds something, Resume comes once the hold has been seen.
        return Raised([&] {
          enc->Pause();
          if (PauseHolds()) return;
          // Nothing to hold: the pause is a no-op, and the Resume after it finds nothing to undo.
          pausedByNoOp_ = enc->Paused();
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

  // The input has been opened from the source.
  bool Reads(int task, int input) const {
    const AVFormatContext* ctx = enc_->InputFiles(task, input);
    return ctx && ctx->url && gSource == ctx->url;
  }

  // What a call that returned has done by then, on the thread that made it.
  void CheckAtReturn() {
    if (call_ == TEncoderCall::Free) {
      // Served during a run: its tasks have stopped and are gone when the call returns.
      if (moment_ == TEncoderMoment::DuringRun && FFLoader.Holds(component_) != 0)
        ADD_FAILURE() << "the freed component's tasks are still there";
      return;
    }
    const TCallOutcome outcome = rule_.Outcome;
    if (outcome == TCallOutcome::Refused) {
      // Nothing changed.
      if (enc_->TasksCount() != 2 || enc_->FFmpegs(0) != tasks_[0] ||
          enc_->FFmpegs(1) != tasks_[1])
        ADD_FAILURE() << "a refused call changed the list";
      if (!enc_->AVLibLoaded()) ADD_FAILURE() << "a refused call unloaded the libraries";
      return;
    }
    if (outcome != TCallOutcome::Served && outcome != TCallOutcome::Asked) return;
    switch (call_) {
      case TEncoderCall::PauseResume:
        if (PauseHolds()) {
          if (!enc_->Paused()) ADD_FAILURE() << "not paused when Pause returned";
          // A running task is held from its next step on.
          if (moment_ != TEncoderMoment::TaskTerminate && tasks_[0]->Suspended() != 1)
            ADD_FAILURE() << "the running task is not paused: " << tasks_[0]->Suspended();
        } else if (pausedByNoOp_) {
          ADD_FAILURE() << "a Pause with nothing to hold left Paused() true";
        } else if (enc_->Paused()) {
          ADD_FAILURE() << "still paused after Resume";
        }
        break;
      case TEncoderCall::StopWaiting:
        if (rule_.Outcome == TCallOutcome::Served && moment_ == TEncoderMoment::DuringRun &&
            (tasks_[0]->Converting() || !tasks_[1]->Terminated()))
          ADD_FAILURE() << "Stop(true) returned before the run had stopped";
        break;
      case TEncoderCall::ClearTasks:
        if (enc_->TasksCount() != 0) ADD_FAILURE() << "ClearTasks left " << enc_->TasksCount();
        if (enc_->Working()) ADD_FAILURE() << "still working after ClearTasks";
        break;
      case TEncoderCall::RemoveTask:
        if (enc_->TasksCount() != 1 || enc_->FFmpegs(0) != tasks_[0])
          ADD_FAILURE() << "RemoveTask(1) did not remove task 1 alone";
        break;
      case TEncoderCall::AddTask:
        if (enc_->TasksCount() != 3 || enc_->FFmpegs(0) != tasks_[0] ||
            enc_->FFmpegs(1) != tasks_[1] || enc_->InputCount(2) != 1 || !Reads(2, 0))
          ADD_FAILURE() << "AddTask did not append a task reading the source";
        break;
      case TEncoderCall::AddInput:
        if (enc_->InputCount(0) != 2 || !Reads(0, 1) || enc_->InputCount(1) != 1)
          ADD_FAILURE() << "AddInput did not give task 0 a second input";
        break;
      case TEncoderCall::SetOutput:
        if (tasks_[0]->Foutput_files.size() != 2 ||
            enc_->OutputOptions(0, 1).FileName != Path("second.mp3") ||
            tasks_[1]->Foutput_files.size() != 1)
          ADD_FAILURE() << "SetOutput did not give task 0 a second output";
        break;
      case TEncoderCall::Exchange:
        if (enc_->FFmpegs(0) != tasks_[1] || enc_->FFmpegs(1) != tasks_[0])
          ADD_FAILURE() << "Exchange did not swap the tasks";
        break;
      case TEncoderCall::UnloadAVLib:
        if (enc_->AVLibLoaded() || FFLoader.Loaded(EncoderLibraries) || enc_->TasksCount() != 0)
          ADD_FAILURE() << "the libraries or the tasks are still there";
        break;
      default:
        break;
    }
  }

  // Makes the call once, at the moment of the cell.
  void CallAt(TEncoderMoment moment) {
    if (moment != moment_ || called_.exchange(true)) return;
    raised_ = Call(call_);
    if (raised_ == (rule_.Outcome == TCallOutcome::Refused ? rule_.Text : "")) CheckAtReturn();
    done_ = true;
  }

  // A pause that holds: the paused task makes no step after the one under way when the pause
  // came; then the run is resumed from this thread. What it saw, "" when it held.
  std::string WatchPause() {
    const int task = moment_ == TEncoderMoment::TaskTerminate ? 1 : 0;
    const TFFmpeg* t = tasks_[task];
    std::string seen;
    if (!platform::WaitDraining([&] { return done_ && (t->Suspended() == 1 || t->Terminated()); },
                                30000))
      seen = "the pause was never made";
    else if (t->Terminated())
      seen = "task " + std::to_string(task) + " ran to its end while paused";
    if (seen.empty()) {
      // A step under way when the pause came may still end, however late its thread runs,
      // with the one frame it decodes and what it writes; from then on the task stands.
      const int frames = frames_[task];
      std::this_thread::sleep_for(150ms);
      if (frames_[task] > frames + 1 || t->Terminated())
        seen = "task " + std::to_string(task) + " went on while paused: " +
               std::to_string(frames_[task] - frames) + " frames";
    }
    if (!enc_->Paused()) seen += " (Paused() false)";
    enc_->Resume();
    return seen;
  }

  TExpected Expected() const {
    using C = TEncoderCall;
    using M = TEncoderMoment;
    TExpected e;
    e.whole = {0, 1};
    if (rule_.Outcome == TCallOutcome::Refused) return e;
    const bool inRun = moment_ == M::DuringRun || moment_ == M::Progress;
    switch (call_) {
      case C::Stop:
      case C::StopWaiting:
        if (inRun) {
          // The running task stops, the other never starts.
          e.whole = {};
          e.notWhole = {0, 1};
          e.firstMayBeCut = true;
          e.secondAbsent = true;
        } else if (moment_ == M::TaskTerminate) {
          e.whole = {0};
          e.notWhole = {1};
          e.secondMayBeCut = true;
        }
        break;
      case C::ClearTasks:
        if (moment_ == M::BeforeRun) {
          e.tasks = 0;
          e.whole = {};
          e.noOutputs = true;
        }
        break;
      case C::RemoveTask:
        e.tasks = 1;
        e.whole = {0};
        e.secondAbsent = true;
        break;
      case C::AddTask:
        e.tasks = 3;
        e.withoutOutput = 2;
        break;
      case C::UnloadAVLib:
        if (moment_ == M::BeforeRun) {
          e.run = false;
          e.whole = {};
          e.noOutputs = true;
        }
        break;
      case C::Free:
        if (moment_ == M::BeforeRun) {
          e.run = false;
          e.whole = {};
          e.noOutputs = true;
        } else if (inRun) {
          e.run = false;
          e.whole = {};
          e.firstMayBeCut = true;
          e.secondAbsent = true;
        } else if (moment_ == M::TaskTerminate) {
          e.run = false;
          e.whole = {0};
          e.secondMayBeCut = true;
        }
        break;
      default:
        break;
    }
    return e;
  }

  TEncoderCall call_{};
  TEncoderMoment moment_{};
  int threads_ = 0;
  TCallRule rule_;
  const void* component_ = nullptr;  // the key of the holds of its tasks (FFLoad.h)
  TFFmpeg* tasks_[2] = {};
  std::atomic<int> frames_[2] = {};    // frames each task has decoded
  std::atomic<bool> held_[2] = {};     // the task has been held for the call
  std::atomic<bool> called_{false};
  std::atomic<bool> done_{false};
  std::string raised_;
  std::atomic<bool> finalReturned_{false};
  std::atomic<bool> freedReturned_{false};  // the component's destructor has returned
  std::atomic<bool> pausedByNoOp_{false};   // Paused() after a Pause that the table makes no-op
  std::atomic<int> toldAfterFree_{0};       // handlers that ran after it
};

TEST_P(EncoderCallTableTest, EveryCallAtEveryMoment) {
  const auto [call, moment, mainThread, threads] = GetParam();
  call_ = call;
  moment_ = moment;
  threads_ = threads;
  rule_ = EncoderCallRule(call, moment, threads > 0);
  ASSERT_NE(rule_.Outcome, TCallOutcome::NoRule) << "the table has no rule for this cell";
  if (rule_.Outcome == TCallOutcome::NotReachable)
    GTEST_SKIP() << "the table says no caller can reach this cell";
  if (rule_.Outcome == TCallOutcome::NotHandled)
    GTEST_SKIP() << "the table says this cell is not handled yet";
  const TExpected expected = Expected();
  // What the process holds with the component and nothing else.
  const int baseFds = test_process::FdCount();
  const int baseThreads = test_process::ThreadCount();
  AddTasks();
  if (HasFatalFailure()) return;
  enc_->SetTriggerEventInMainThread(mainThread);
  enc_->SetProgressInterval(10);
  component_ = enc_.get();
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo* p) {
    if (freedReturned_) ++toldAfterFree_;
    if (p->TaskIndex == 0) CallAt(TEncoderMoment::Progress);
  };
  onEnd_ = [&](const TTerminateInfo& info) {
    if (freedReturned_) ++toldAfterFree_;
    if (info.TaskIndex == 0) CallAt(TEncoderMoment::TaskTerminate);
    if (info.TaskIndex < 0) {
      CallAt(TEncoderMoment::FinalTerminate);
      finalReturned_ = true;
    }
  };
  TWatchdog watchdog(60s, std::string("cell ") + EncoderCallName(call) + " at " +
                              EncoderMomentName(moment));
  // A pause that holds is watched, and resumed, from a thread of its own: with Start(0) this
  // thread is inside the run.
  std::string pauseSeen = "not watched";
  std::thread watcher;
  if (PauseHolds() && rule_.Outcome == TCallOutcome::Served)
    watcher = std::thread([&] { pauseSeen = WatchPause(); });

  bool started = false;
  if (moment == TEncoderMoment::BeforeRun) {
    CallAt(moment);
    if (call == TEncoderCall::Start) {
      started = raised_.empty();
    } else if (enc_ && enc_->AVLibLoaded()) {
      enc_->Start(threads);
      started = true;
    }
  } else {
    enc_->Start(threads);
    started = true;
    if (moment == TEncoderMoment::DuringRun) {
      // Task 0 is held in its run until the call has been made.
      ASSERT_TRUE(platform::WaitDraining([&] { return held_[0].load(); }, 30000));
      CallAt(moment);
    }
  }
  if (started && expected.run) {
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
  if (watcher.joinable()) {
    watcher.join();
    EXPECT_EQ(pauseSeen, "") << "the pause did not hold";
  }

  // What the call raised.
  EXPECT_EQ(raised_, rule_.Outcome == TCallOutcome::Refused ? rule_.Text : "");
  // The run ended with every task's event once, then the final one, never two handlers at
  // once; each task as the call left it.
  const std::vector<TEnd> ends = Ends();
  if (expected.run) {
    const std::vector<int> order = EndOrder();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), -1) << ::testing::PrintToString(order);
    std::vector<int> own(order.begin(), order.end() - 1);
    std::sort(own.begin(), own.end());
    std::vector<int> all;
    for (int i = 0; i < expected.tasks; ++i) all.push_back(i);
    EXPECT_EQ(own, all) << ::testing::PrintToString(order);
    EXPECT_EQ(mostInsideEnd_, 1);
  }
  auto endOf = [&](int task) -> const TEnd* {
    for (const TEnd& e : ends)
      if (e.task == task) return &e;
    return nullptr;
  };
  const std::string out[2] = {Path("out0.mp3"), Path("out1.mp3")};
  for (int task : expected.whole) {
    SCOPED_TRACE("task " + std::to_string(task) + ", expected whole");
    if (const TEnd* e = endOf(task)) EXPECT_TRUE(e->finished) << e->msg;
    else if (expected.run) ADD_FAILURE() << "no event";
  }
  for (int task : expected.notWhole) {
    SCOPED_TRACE("task " + std::to_string(task) + ", expected stopped");
    const TEnd* e = endOf(task);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->finished);
    EXPECT_FALSE(e->exception) << e->msg;
  }
  if (expected.withoutOutput >= 0) {
    const TEnd* e = endOf(expected.withoutOutput);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->exception);
    EXPECT_EQ(e->msg, "At least one output file must be specified");
  }
  if (call == TEncoderCall::Free) {
    // Its tasks are gone, with their workers, files and library objects: a task stopped in
    // the middle of its run a moment after the call, once its worker has returned.
    EXPECT_TRUE(platform::WaitDraining([&] { return FFLoader.Holds(component_) == 0; }, 20000))
        << "a task of the freed component is never freed";
    EXPECT_EQ(toldAfterFree_, 0) << "a handler ran after the component was freed";
    if (moment == TEncoderMoment::Progress)
      EXPECT_TRUE(ends.empty()) << "an event after the freeing in a progress handler";
    // Its delivery thread and the tasks' workers have ended (the hang guard's thread is new);
    // a joined thread may stay listed for a moment.
    EXPECT_TRUE(platform::WaitDraining(
        [&] { return test_process::ThreadCount() == baseThreads; }, 10000))
        << test_process::ThreadCount() << " threads, " << baseThreads << " before";
    EXPECT_EQ(test_process::FdCount(), baseFds) << "descriptors left open";
  }
  if (call == TEncoderCall::UnloadAVLib && rule_.Outcome == TCallOutcome::Served) {
    EXPECT_FALSE(enc_->AVLibLoaded());
    EXPECT_EQ(enc_->TasksCount(), 0);
    EXPECT_EQ(Raised([&] { enc_->AddTask(gSource); }), "FFmpeg libraries not loaded.");
    EXPECT_EQ(Raised([&] { enc_->Start(threads); }), "FFmpeg libraries not loaded.");
    EXPECT_FALSE(enc_->Working());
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
  // The outputs, every task freed: a file that got nothing is gone with its task.
  for (int task : expected.whole)
    EXPECT_NEAR(Probe(out[task]).duration, kSourceSeconds, 0.06) << "output of task " << task;
  // A task cut short leaves a shorter file that plays; one stopped before its first packet
  // leaves none, or the headers alone (as the tool does), which no reader can play.
  auto cut = [&](const std::string& path) {
    if (!fs::exists(path)) return;
    const TProbe p = Probe(path);
    if (!p.ok) {
      EXPECT_LT(fs::file_size(path), 1000u) << path << " does not play";
      return;
    }
    EXPECT_LT(p.duration, kSourceSeconds - 0.05) << path;
  };
  if (expected.firstMayBeCut) cut(out[0]);
  if (expected.secondMayBeCut) cut(out[1]);
  if (expected.secondAbsent) EXPECT_FALSE(fs::exists(out[1]));
  if (expected.noOutputs)
    for (const auto& o : out) EXPECT_FALSE(fs::exists(o)) << o;
  if (call == TEncoderCall::SetOutput && rule_.Outcome == TCallOutcome::Served)
    EXPECT_NEAR(Probe(Path("second.mp3")).duration, kSourceSeconds, 0.06);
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
// ClearTasks leaked the tasks (the sanitizer build reports that). Start ran the emptied list
// and reported its end as finished.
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
    // Every call that adds, configures, reorders or removes tasks says why it cannot, not
    // that the emptied list has no such task.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"AddTask", [&] { enc_->AddTask(in); }},
        {"AddInput", [&] { enc_->AddInput(0, in); }},
        {"AddInput with options", [&] { enc_->AddInput(0, in, "", ""); }},
        {"SetOutput", [&] { enc_->SetOutput(0, Path("late.mp3")); }},
        {"SetOutput with options", [&] { enc_->SetOutput(0, Path("late.mp3"), kMp3, ""); }},
        {"InitTask", [&] { enc_->InitTask(0); }},
        {"SendFilterCommand", [&] { enc_->SendFilterCommand(0, "volume", "volume", "0.5", 0); }},
        {"QueueFilterCommand", [&] { enc_->QueueFilterCommand(0, "volume", "volume", "0.5", 0, 0.1); }},
        {"Exchange", [&] { enc_->Exchange(0, 1); }},
        {"RemoveTask", [&] { enc_->RemoveTask(0); }},
    };
    for (const auto& [name, call] : calls) {
      EXPECT_EQ(Raised(call), "FFmpeg libraries not loaded.") << name;
      EXPECT_EQ(enc_->TasksCount(), 0) << name;
    }
    EXPECT_FALSE(fs::exists(Path("late.mp3")));
    // A run of the emptied list would report the end of work that never was.
    const size_t told = Ends().size();
    for (int threads : {0, 1}) {
      EXPECT_EQ(Raised([&] { enc_->Start(threads); }), "FFmpeg libraries not loaded.")
          << "Start(" << threads << ")";
      EXPECT_FALSE(enc_->Working()) << "Start(" << threads << ")";
    }
    EXPECT_EQ(Ends().size(), told) << ::testing::PrintToString(EndOrder());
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
