// Random control of the task component, run by hand in the sanitizer build
// (scripts/stress-encoder-control.sh); not a test. Each cycle adds one to four tasks of one to
// four inputs (joins, missing and damaged inputs among them), starts them with 0 to 4
// workers, with events delivered on the main thread or on the component's own, and stops
// (waiting or not), pauses, resumes or clears at random moments, from this thread, from
// another one and from the component's own handlers; in some cycles the final handler frees
// the component (as a window that closes at the end of a run does), and nothing else touches
// it in those. Besides, every cycle makes one call of the component's table of calls and
// moments (FFEncode.h) at its moment, the cycles going through every cell a caller can reach
// in shuffled passes; a call made from a handler must do what the table says (a refusal with
// its text). Some final handlers of runs
// without workers start a new run with a worker. In some runs with one worker the first
// task's terminate handler pauses the run: no later task may finish before this thread
// resumes it. After every unload, Start must refuse with "not loaded". Every cycle must end with each task's
// terminate event once, then the final one, never two terminate handlers at once, and after
// ClearTasks (or the freeing) the process must hold the file descriptors and threads it held
// before. A watchdog ends the process when a cycle hangs.
//   encoder_control_stress <cycles> <media dir> [seed] [first cycle]
// Each cycle draws from its own generator, seeded by the seed and the cycle's number, so a
// failing cycle is replayed with `encoder_control_stress 1 <dir> <seed> <cycle>`.
// The media folder holds a.wav, b.mp3 and damaged.mp3 (the script makes them).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Raised.h"
#include "tests/common/ProcessCounts.h"
#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMp3 = " -vn -b:a 128k -ac 2 -ar 44100 -c:a libmp3lame";
constexpr int kHangSeconds = 60;

struct TCounts {
  int cycles = 0, tasks = 0, inputs = 0, missing = 0, damaged = 0, joins = 0, noOutput = 0;
  int starts[5] = {};
  int mainThreadDelivery = 0;
  int stopsWaiting = 0, stopsNotWaiting = 0, stopsOther = 0;
  int pauses = 0, stopsWhilePaused = 0;
  int clearRefused = 0, clearInFinal = 0, autoRelease = 0, freedInFinal = 0;
  int finished = 0, failed = 0, stopped = 0;
  int orderFaults = 0, overlapFaults = 0, clearFaults = 0, fdLeaks = 0, threadLeaks = 0;
  int hangs = 0;
  int cells[int(TEncoderCall::Count)][int(TEncoderMoment::Count)] = {};
  int cellsMade = 0, cellFaults = 0, unloads = 0, restarts = 0;
  int pausesAtTaskEnd = 0, pauseFaults = 0, startsAfterUnload = 0, unloadFaults = 0;
};

std::unique_ptr<TFFEncoder>* gEnc = nullptr;
std::string gCellSource, gCellOut;


// One call of the table on the component; what it raised.
std::string MakeCall(TEncoderCall call, int threads) {
  TFFEncoder* enc = gEnc->get();
  switch (call) {
    case TEncoderCall::Start: return Raised([&] { enc->Start(threads); });
    case TEncoderCall::Stop: return Raised([&] { enc->Stop(false); });
    case TEncoderCall::StopWaiting: return Raised([&] { enc->Stop(true); });
    case TEncoderCall::PauseResume:
      return Raised([&] {
        enc->Pause();
        enc->Resume();
      });
    case TEncoderCall::ClearTasks: return Raised([&] { enc->ClearTasks(); });
    case TEncoderCall::RemoveTask: return Raised([&] { enc->RemoveTask(0); });
    case TEncoderCall::AddTask: return Raised([&] { enc->AddTask(gCellSource); });
    case TEncoderCall::AddInput: return Raised([&] { enc->AddInput(0, gCellSource); });
    case TEncoderCall::SetOutput:
      return Raised([&] { enc->SetOutput(0, gCellOut, " -y -f wav", ""); });
    case TEncoderCall::Exchange:
      return Raised([&] { enc->Exchange(0, 1); });
    case TEncoderCall::UnloadAVLib: return Raised([&] { enc->UnloadAVLib(); });
    case TEncoderCall::Free:
      gEnc->reset();
      return "";
    case TEncoderCall::Count: break;
  }
  return "no such call";
}

// What one cycle's handlers saw. The handlers are set once and read the cycle through
// `gCurrent`, so that a late event of an earlier cycle shows up as a fault of the next.
struct TCycle {
  int number = 0;
  int handlerStopTask = -2;  // the task whose terminate handler calls Stop; -1: the final one
  bool handlerStopWaits = false;
  bool clearInFinal = false;
  bool freeInFinal = false;  // the final handler frees the component
  bool progressStop = false;
  bool progressPause = false;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> clearedInFinal{false};
  std::atomic<bool> finalReturned{false};
  std::atomic<bool> handlerActed{false};
  std::atomic<int> stopsHandler{0}, pausesHandler{0}, clearFaults{0};
  std::atomic<int> finished{0}, failed{0}, stopped{0};  // how the tasks ended
  // The cell of the table this cycle makes, and what came of it.
  TEncoderCall cellCall = TEncoderCall::Count;
  TEncoderMoment cellMoment = TEncoderMoment::Count;
  int threads = 0;
  std::atomic<bool> cellTaken{false};
  std::atomic<bool> cellDone{false};
  std::string cellRaised;
  bool restartInFinal = false;  // the final handler clears, adds two tasks and starts Start(1)
  std::atomic<bool> restarted{false};
  std::atomic<bool> freed{false};
  // The first task's terminate handler pauses the run (Start(1)); this thread resumes it.
  bool pauseAtTaskEnd = false;
  std::atomic<bool> pausedAtTaskEnd{false};
  std::atomic<bool> resumed{false};
  std::vector<int> notStartedAtPause;  // under `mutex`
  std::atomic<int> finishedWhilePaused{0};
};

// Makes the cycle's cell when its moment has come.
void CellAt(TCycle& c, TEncoderMoment moment) {
  if (c.cellMoment != moment || c.cellTaken.exchange(true)) return;
  c.cellRaised = MakeCall(c.cellCall, c.threads);
  if (c.cellCall == TEncoderCall::Free) c.freed = true;
  c.cellDone = true;
}

struct TCellKey {
  TEncoderCall call;
  TEncoderMoment moment;
};

// Every cell of the table that a caller can reach (with workers: a call during a run from the
// caller's thread needs them).
std::vector<TCellKey> ReachableCells() {
  std::vector<TCellKey> cells;
  for (int call = 0; call < int(TEncoderCall::Count); ++call)
    for (int m = 0; m < int(TEncoderMoment::Count); ++m) {
      const TCallOutcome o = EncoderCallRule(TEncoderCall(call), TEncoderMoment(m), true).Outcome;
      if (o != TCallOutcome::NotReachable && o != TCallOutcome::NotHandled)
        cells.push_back({TEncoderCall(call), TEncoderMoment(m)});
    }
  return cells;
}

TCellKey CellOfCycle(unsigned seed, int cycle) {
  static const std::vector<TCellKey> cells = ReachableCells();
  const int n = int(cells.size());
  std::seed_seq seq{seed, unsigned(cycle / n), 0x5eedu};
  std::mt19937 rng(seq);
  std::vector<TCellKey> pass = cells;
  std::shuffle(pass.begin(), pass.end(), rng);
  return pass[cycle % n];
}

std::atomic<int> gCycle{0};
std::atomic<unsigned> gSeed{0};
std::atomic<int64_t> gBeat{0};
std::mutex gCurrentMutex;
std::shared_ptr<TCycle> gCurrent;

std::shared_ptr<TCycle> Current() {
  std::lock_guard lock(gCurrentMutex);
  return gCurrent;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every thread's stack, for a cycle that hangs; best effort.
void DumpThreads() {
  const std::string cmd = "gdb -batch -nx -p " + std::to_string(::getpid()) +
                          " -ex 'thread apply all bt' 1>&2 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "(no thread dump)\n");
}

void Hang(const char* what) {
  std::fprintf(stderr, "HANG in cycle %d (seed %u): %s\n", gCycle.load(), gSeed.load(), what);
  std::fflush(stderr);
  DumpThreads();
  std::abort();
}

bool TryClear(TFFEncoder& enc) {
  try {
    enc.ClearTasks();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cycles> <media dir> [seed] [first cycle]\n", argv[0]);
    return 2;
  }
  const int cycles = std::atoi(argv[1]);
  const std::string media = argv[2];
  const unsigned seed = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 20261214u;
  const int firstCycle = argc > 4 ? std::atoi(argv[4]) : 0;
  gSeed = seed;
  const bool trace = std::getenv("STRESS_TRACE") != nullptr;  // each cycle's choices
  const std::string out = media + "/out";
  fs::create_directories(out);
  const std::string emptyLib = media + "/nolib";
  fs::create_directories(emptyLib);
  FFLoader.SetLibraryPath(emptyLib);  // the system's libraries by their sonames
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "cannot load FFmpeg: %s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  FFLogger().SetLogLevel(llQuiet);

  // The watchdog: a cycle that makes no step for a minute is a dead-lock.
  gBeat = Now();
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(1s);
      if (Now() - gBeat > kHangSeconds) Hang("no step for a minute");
    }
  }).detach();

  const std::string kA = media + "/a.wav", kB = media + "/b.mp3",
                    kDamaged = media + "/damaged.mp3", kMissing = media + "/missing.wav";
  const std::string inputs[] = {kA, kB, kDamaged, kMissing};
  TCounts n;
  std::unique_ptr<TFFEncoder> enc;
  // The handlers read the cycle through gCurrent; a cycle whose final handler frees the
  // component gets a new one with the same handlers.
  auto makeEncoder = [&] {
    enc = std::make_unique<TFFEncoder>();
    enc->SetProgressInterval(10);
    enc->OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
      const std::shared_ptr<TCycle> c = Current();
      if (++c->inside > 1) c->overlap = true;
      {
        std::lock_guard lock(c->mutex);
        c->order.push_back(info.TaskIndex);
      }
      gBeat = Now();
      const bool final = info.TaskIndex < 0;
      CellAt(*c, final ? TEncoderMoment::FinalTerminate
                       : info.TaskIndex == 0 ? TEncoderMoment::TaskTerminate
                                             : TEncoderMoment::Count);
      if (!enc) {  // the cell freed the component: nothing of it may be touched any more
        --c->inside;
        if (final) c->finalReturned = true;
        return;
      }
      if (final && c->restartInFinal && !c->restarted.exchange(true)) {
        // A new run with a worker from the final handler of a run without workers.
        if (!TryClear(*enc)) ++c->clearFaults;
        for (int i = 0; i < 2; ++i) {
          const int t = enc->AddTask(gCellSource);
          if (t >= 0) enc->SetOutput(t, gCellOut + std::to_string(i) + ".wav", " -y -f wav", "");
        }
        enc->Start(1);
        --c->inside;
        return;
      }
      if (info.TaskIndex >= 0) {
        // A task that had not started at the pause and ran to its end before the Resume ran
        // unpaused. (One that was running may have made its last step already.)
        if (c->pausedAtTaskEnd && !c->resumed && info.Finished) {
          std::lock_guard lock(c->mutex);
          const auto& waiting = c->notStartedAtPause;
          if (std::find(waiting.begin(), waiting.end(), info.TaskIndex) != waiting.end())
            ++c->finishedWhilePaused;
        }
        if (c->pauseAtTaskEnd && !c->pausedAtTaskEnd) {
          {
            std::lock_guard lock(c->mutex);
            for (int i = 0; i < enc->TasksCount(); ++i) {
              const TFFmpeg* t = enc->FFmpegs(i);
              if (t && t->Suspended() < 0 && !t->Terminated()) c->notStartedAtPause.push_back(i);
            }
          }
          enc->Pause();
          c->pausedAtTaskEnd = true;
        }
        ++(info.Finished ? c->finished : info.Exception ? c->failed : c->stopped);
        // Not allowed before the final event has been handled.
        if (TryClear(*enc)) ++c->clearFaults;
      }
      if (info.TaskIndex == c->handlerStopTask && !c->handlerActed.exchange(true)) {
        enc->Stop(c->handlerStopWaits);
        ++c->stopsHandler;
      }
      if (final && c->clearInFinal) {
        if (TryClear(*enc))
          c->clearedInFinal = true;
        else
          ++c->clearFaults;
      }
      if (final && c->freeInFinal) enc.reset();
      --c->inside;
      if (final) c->finalReturned = true;
    };
    enc->OnProgress = [&](TCustomEncoder*, TProgressInfo*) {
      const std::shared_ptr<TCycle> c = Current();
      gBeat = Now();
      CellAt(*c, TEncoderMoment::Progress);
      if (!enc) return;
      if (c->progressStop && !c->handlerActed.exchange(true)) {
        enc->Stop(c->handlerStopWaits);
        ++c->stopsHandler;
      } else if (c->progressPause && !c->handlerActed.exchange(true)) {
        enc->Pause();
        enc->Resume();
        ++c->pausesHandler;
      }
    };
  };
  gEnc = &enc;
  gCellSource = kA;
  gCellOut = out + "/cell";
  makeEncoder();
  // The component's own delivery thread and the watchdog belong to the baseline.
  const int baseFds = test_process::FdCount();
  const int baseThreads = test_process::ThreadCount();
  int stopsHandler = 0, stopsHandlerWaiting = 0, pausesHandler = 0;

  for (int cycle = firstCycle; cycle < firstCycle + cycles; ++cycle) {
    gCycle = cycle;
    gBeat = Now();
    std::seed_seq seq{seed, unsigned(cycle)};
    std::mt19937 rng(seq);
    auto chance = [&](int percent) { return int(rng() % 100) < percent; };
    // A task takes some milliseconds: half of the moments fall into its first ten.
    auto moment = [&] { return chance(50) ? int(rng() % 10) : int(rng() % 200); };
    auto fault = [&](const char* what) {
      std::fprintf(stderr, "cycle %d (seed %u): %s\n", cycle, seed, what);
    };

    auto c = std::make_shared<TCycle>();
    c->number = cycle;
    if (chance(30)) c->handlerStopTask = int(rng() % 5) - 1;
    c->handlerStopWaits = chance(50);
    c->clearInFinal = chance(50);
    c->progressStop = chance(15);
    c->progressPause = chance(15);
    // Only the handlers may touch a component that its final handler frees.
    c->freeInFinal = chance(15);
    // One cell of the table: the cycles go through every cell a caller can reach in a shuffled
    // order, shuffled again for each pass, so that every cell comes up once in each pass while
    // a cycle's cell still depends on the seed and its number alone (a cycle replays alone).
    const TCellKey key = CellOfCycle(seed, cycle);
    c->cellCall = key.call;
    c->cellMoment = key.moment;
    // A call during a run made from this thread needs a run with workers.
    const int threads =
        c->cellMoment == TEncoderMoment::DuringRun ? 1 + int(rng() % 4) : int(rng() % 5);
    c->threads = threads;
    const TCallRule rule = EncoderCallRule(c->cellCall, c->cellMoment, threads > 0);
    const bool cellFrees = c->cellCall == TEncoderCall::Free;
    // A component freed by the cell, or a cell after the run, leaves the final handler alone.
    if (cellFrees || c->cellMoment == TEncoderMoment::AfterRun ||
        c->cellMoment == TEncoderMoment::DuringRun) {
      c->freeInFinal = false;
      c->clearInFinal = false;
    }
    c->restartInFinal = threads == 0 && !c->freeInFinal && !cellFrees &&
                        c->cellCall != TEncoderCall::UnloadAVLib &&
                        (c->cellMoment == TEncoderMoment::BeforeRun ||
                         c->cellMoment == TEncoderMoment::Progress ||
                         c->cellMoment == TEncoderMoment::TaskTerminate) &&
                        chance(30);
    // Nothing else pauses, resumes or stops a run paused from a terminate handler, and the
    // component outlives the Resume of this thread.
    c->pauseAtTaskEnd = threads == 1 && !cellFrees &&
                        (c->cellMoment == TEncoderMoment::FinalTerminate ||
                         c->cellMoment == TEncoderMoment::AfterRun) &&
                        chance(40);
    if (c->pauseAtTaskEnd) {
      c->freeInFinal = false;
      c->progressStop = false;
      c->progressPause = false;
      c->handlerStopTask = -2;
    }
    const bool freesComponent = c->freeInFinal || cellFrees;
    // The key of the holds of the component's tasks on the libraries (FFLoad.h).
    const void* const component = enc.get();
    {
      std::lock_guard lock(gCurrentMutex);
      gCurrent = c;
    }
    const bool mainThread = chance(60);
    enc->SetTriggerEventInMainThread(mainThread);
    n.mainThreadDelivery += mainThread;
    const bool autoRelease = chance(20);
    enc->SetAutoReleaseTask(autoRelease);
    n.autoRelease += autoRelease;

    // One to four tasks of one to four inputs.
    int live = 0;
    const int tasks = 1 + int(rng() % 4);
    auto note = [&](const std::string& input, int result) {
      ++n.inputs;
      n.missing += input == kMissing;
      n.damaged += input == kDamaged && result >= 0;
    };
    for (int t = 0; t < tasks; ++t) {
      const std::string first = inputs[rng() % 4];
      const int index = enc->AddTask(first);
      note(first, index);
      if (index < 0) continue;
      ++live;
      const int more = int(rng() % 4);
      for (int i = 0; i < more; ++i) {
        const std::string input = inputs[rng() % 4];
        note(input, enc->AddInput(index, input));
      }
      const bool join = enc->InputCount(index) > 1 && chance(60);
      n.joins += join;
      std::string options = std::string(" -y") + kMp3 + (join ? " -join" : "");
      if (!join) options += " -map 0:a";
      if (chance(90))
        enc->SetOutput(index, out + "/o" + std::to_string(t) + ".mp3", options, "");
      else
        ++n.noOutput;
    }
    n.tasks += live;

    ++n.starts[threads];
    std::thread other;
    if (!freesComponent && !c->pauseAtTaskEnd && chance(40)) {
      // Another thread controls the run that this one is busy with.
      const int delay = moment(), action = int(rng() % 4);
      const bool waits = chance(50);
      n.pauses += action == 0 || action == 3;
      n.stopsOther += action != 0;
      n.stopsWhilePaused += action == 3;
      (waits ? n.stopsWaiting : n.stopsNotWaiting) += action != 0;
      other = std::thread([&enc, delay, action, waits] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (action == 0 || action == 3) {
          enc->Pause();
          std::this_thread::sleep_for(5ms);
        }
        if (action == 0)
          enc->Resume();
        else
          enc->Stop(waits);
      });
    }
    if (trace)
      std::fprintf(stderr,
                   "cycle %d: %d tasks, Start(%d), main-thread delivery %d, automatic release %d, "
                   "stop from terminate handler of %d (waits %d), from progress %d, pause from "
                   "progress %d, clear in final %d, free in final %d, other thread %d, "
                   "restart in final %d; cell %s at %s\n",
                   cycle, live, threads, mainThread, autoRelease, c->handlerStopTask,
                   c->handlerStopWaits, c->progressStop, c->progressPause, c->clearInFinal,
                   c->freeInFinal, other.joinable(), c->restartInFinal,
                   EncoderCallName(c->cellCall), EncoderMomentName(c->cellMoment));
    bool started = false;
    // A Start made by the cell is the cycle's run: its final handler may have cleared the
    // list (and so ended the working state) before the call returned, and starting again
    // would make a second run of the empty list, with a second final event.
    const bool cellStarts =
        c->cellCall == TEncoderCall::Start && c->cellMoment == TEncoderMoment::BeforeRun;
    if (c->cellMoment == TEncoderMoment::BeforeRun) {
      CellAt(*c, TEncoderMoment::BeforeRun);
      if (!cellStarts) live = enc ? enc->TasksCount() : 0;
    }
    if (cellStarts) {
      started = c->cellRaised.empty();
    } else if (enc && enc->Working()) {
      started = true;  // the cell started it
    } else if (enc && enc->AVLibLoaded()) {  // else an unload emptied the list: no run
      enc->Start(threads);
      started = true;
    }
    if (c->cellMoment == TEncoderMoment::DuringRun) {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment()));
      CellAt(*c, TEncoderMoment::DuringRun);
    }
    if (c->pauseAtTaskEnd && started) {
      if (!platform::WaitDraining([&] { return c->pausedAtTaskEnd || c->finalReturned; },
                                  kHangSeconds * 1000)) {
        ++n.hangs;
        Hang("neither a task's end nor the final event");
      }
      if (c->pausedAtTaskEnd) {
        ++n.pausesAtTaskEnd;
        // The next task starts paused, or stops at its next step: for a while nothing may
        // end finished.
        platform::WaitDraining([] { return false; }, 20);
        // (Unless no task was left to run: the final handler may then clear the list.)
        if (!enc->Paused() && !c->finalReturned) {
          ++n.pauseFaults;
          fault("not paused after a Pause from a terminate handler");
        }
        c->resumed = true;
        enc->Resume();
      }
    }
    if (threads > 0 && !freesComponent && !c->pauseAtTaskEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment()));
      switch (rng() % 5) {
        case 0: {
          const bool waits = chance(50);
          enc->Stop(waits);
          ++(waits ? n.stopsWaiting : n.stopsNotWaiting);
          break;
        }
        case 1:
          enc->Pause();
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          enc->Resume();
          ++n.pauses;
          break;
        case 2: {
          // A stop while paused must not wait for a Resume.
          const bool waits = chance(50);
          enc->Pause();
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          enc->Stop(waits);
          ++n.pauses;
          ++n.stopsWhilePaused;
          ++(waits ? n.stopsWaiting : n.stopsNotWaiting);
          break;
        }
        case 3:
          if (!c->finalReturned) {
            if (TryClear(*enc)) {
              if (!c->finalReturned) {
                ++n.clearFaults;
                fault("ClearTasks allowed before the final event was handled");
              }
            } else {
              ++n.clearRefused;
            }
          }
          break;
        default:
          break;
      }
    }
    // The run is over once the final handler has returned.
    if (started && !platform::WaitDraining([&] { return c->finalReturned || c->freed; },
                                           kHangSeconds * 1000)) {
      ++n.hangs;
      Hang("no final event");
    }
    if (other.joinable()) other.join();
    if (c->cellMoment == TEncoderMoment::AfterRun && enc) {
      // Over once the loader no longer counts the run (a moment after its final handler).
      platform::WaitDraining([] { return Raised([] { FFLoader.CheckUnload(EncoderLibraries); }) !=
                                         "Cannot UnloadAVLib while working."; },
                             10000);
      CellAt(*c, TEncoderMoment::AfterRun);
    }
    if (c->cellDone) {
      ++n.cellsMade;
      ++n.cells[int(c->cellCall)][int(c->cellMoment)];
      n.restarts += c->restarted;
      // From a handler and after the run the table's answer is certain; before and during a
      // run random stops and empty lists may change it.
      const bool certain = c->cellMoment != TEncoderMoment::BeforeRun &&
                           c->cellMoment != TEncoderMoment::DuringRun;
      const std::string expected = rule.Outcome == TCallOutcome::Refused ? rule.Text : "";
      if (certain && c->cellRaised != expected) {
        ++n.cellFaults;
        fault((std::string(EncoderCallName(c->cellCall)) + " at " +
               EncoderMomentName(c->cellMoment) + ": \"" + c->cellRaised + "\", table: \"" +
               expected + "\"")
                  .c_str());
      }
    }
    if (!FFLoader.Loaded(EncoderLibraries)) {
      ++n.unloads;
      if (enc && enc->TasksCount() > 0) {
        ++n.clearFaults;
        fault("tasks left after an unload");
      }
      // A run of the emptied list would report an end that no work had.
      if (enc)
        for (int t : {0, 1}) {
          ++n.startsAfterUnload;
          const std::string raised = Raised([&] { enc->Start(t); });
          if (raised != "FFmpeg libraries not loaded." || enc->Working()) {
            ++n.unloadFaults;
            fault(("Start(" + std::to_string(t) + ") after an unload: \"" + raised + "\"").c_str());
          }
        }
      if (!FFLoader.Load(EncoderLibraries)) {
        std::fprintf(stderr, "cannot load FFmpeg again: %s\n", FFLoader.LastErrMsg().c_str());
        return 2;
      }
    }
    // A cell whose moment never came (a terminate event of task 0 or a progress event in a
    // run whose tasks all failed to be added) freed nothing, nor did a final handler of a run
    // that an unload before the start left out: the component is cleared as usual.
    if (enc && ((c->freeInFinal && started) || (cellFrees && c->cellDone))) {
      ++n.clearFaults;
      fault("the component was not freed");
    }
    if (!enc) {
      // Its tasks went with it (one that a progress handler freed it from a moment later, once
      // its worker has returned); the next cycle needs a component.
      if (!platform::WaitDraining([&] { return FFLoader.Holds(component) == 0; },
                                  kHangSeconds * 1000)) {
        ++n.hangs;
        Hang("a task of the freed component is never freed");
      }
      ++n.freedInFinal;
      makeEncoder();
    } else if (c->clearedInFinal) {
      ++n.clearInFinal;
    } else if (!platform::WaitDraining([&] { return TryClear(*enc); }, 10000)) {
      ++n.hangs;
      Hang("ClearTasks refused after the final event");
    }
    n.finished += c->finished;
    n.failed += c->failed;
    n.stopped += c->stopped;
    stopsHandler += c->stopsHandler;
    if (c->handlerStopWaits) stopsHandlerWaiting += c->stopsHandler;
    pausesHandler += c->pausesHandler;
    if (c->clearFaults) {
      n.clearFaults += c->clearFaults;
      fault("ClearTasks allowed before the final event, or refused from its handler");
    }
    {
      std::lock_guard lock(c->mutex);
      // A run restarted from the final handler: its order follows the first run's.
      std::vector<int> order = c->order;
      bool secondOk = true;
      if (c->restarted) {
        auto firstEnd = std::find(order.begin(), order.end(), -1);
        std::vector<int> second(firstEnd == order.end() ? firstEnd : firstEnd + 1, order.end());
        order.erase(firstEnd == order.end() ? firstEnd : firstEnd + 1, order.end());
        std::vector<int> secondOwn(second.begin(), second.end() - (second.empty() ? 0 : 1));
        std::sort(secondOwn.begin(), secondOwn.end());
        secondOk = !second.empty() && second.back() == -1 && secondOwn == std::vector<int>{0, 1};
      }
      std::vector<int> own(order.begin(), order.end() - (order.empty() ? 0 : 1));
      std::sort(own.begin(), own.end());
      std::vector<int> expected;
      // Tasks are added in turn, so the live ones hold the indexes 0 .. live-1.
      for (int i = 0; i < live; ++i) expected.push_back(i);
      // A component freed before its final event has no order to keep; a list cleared or
      // changed before the start is the list that ran.
      const bool freedEarly = c->freed && c->cellMoment != TEncoderMoment::FinalTerminate;
      if (started && !freedEarly &&
          (order.empty() || order.back() != -1 || own != expected || !secondOk)) {
        ++n.orderFaults;
        std::string text = "order";
        for (int i : c->order) text += " " + std::to_string(i);
        text += " (live " + std::to_string(live) + ", Start(" + std::to_string(threads) +
                "), cell " + EncoderCallName(c->cellCall) + " at " +
                EncoderMomentName(c->cellMoment) + ")";
        fault(text.c_str());
      }
    }
    if (c->finishedWhilePaused) {
      n.pauseFaults += c->finishedWhilePaused;
      fault("a task ran to its end while the run was paused");
    }
    if (c->overlap) {
      ++n.overlapFaults;
      fault("two terminate handlers at once");
    }
    if (enc && enc->Working()) {
      ++n.clearFaults;
      fault("still working after ClearTasks");
    }
    // Freed tasks have joined their threads; FFmpeg's own helpers go with their codecs.
    if (const int fds = test_process::FdCount(); fds != baseFds) {
      ++n.fdLeaks;
      fault(("descriptors " + std::to_string(fds) + ", " + std::to_string(baseFds) +
             " before").c_str());
    }
    // A joined thread may stay listed for a moment after its join returns.
    int th = test_process::ThreadCount();
    for (int i = 0; i < 100 && th != baseThreads; ++i) {
      std::this_thread::sleep_for(10ms);
      th = test_process::ThreadCount();
    }
    if (th != baseThreads) {
      ++n.threadLeaks;
      fault(("threads " + std::to_string(th) + ", " + std::to_string(baseThreads) + " before")
                .c_str());
    }
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    ++n.cycles;
  }
  enc.reset();
  int cellsNeverMade = 0;
  std::string neverMade;
  for (const TCellKey& cell : ReachableCells())
    if (n.cells[int(cell.call)][int(cell.moment)] == 0) {
      ++cellsNeverMade;
      neverMade += std::string(" ") + EncoderCallName(cell.call) + "@" +
                   EncoderMomentName(cell.moment);
    }
  if (cellsNeverMade) std::printf("cells never made:%s\n", neverMade.c_str());
  std::printf(
      "cells of the table made %d (every reachable cell at least once: %s), faults %d; "
      "unloads %d, runs restarted from a final handler %d\n",
      n.cellsMade, cellsNeverMade == 0 ? "yes" : "no", n.cellFaults, n.unloads, n.restarts);
  std::printf(
      "runs paused from a task's terminate handler under Start(1) %d, faults %d; "
      "Start after an unload %d, faults %d\n",
      n.pausesAtTaskEnd, n.pauseFaults, n.startsAfterUnload, n.unloadFaults);
  std::printf(
      "cycles %d (seed %u, from %d), tasks %d, inputs %d (missing %d, damaged %d), joins %d, "
      "tasks without output %d; tasks finished %d, failed %d, stopped %d\n"
      "Start(0..4): %d %d %d %d %d; main-thread delivery %d cycles, automatic release %d\n"
      "stops: waiting %d, not waiting %d (of which from another thread %d), from handlers %d "
      "(%d of them Stop(true)), while paused %d; pauses %d, from a handler %d\n"
      "ClearTasks refused while working %d, from the final handler %d; component freed %d "
      "(by its final handler or the cycle's cell)\n"
      "faults: order %d, overlapping handlers %d, ClearTasks %d, descriptors %d, threads %d, "
      "hangs %d\n",
      n.cycles, seed, firstCycle, n.tasks, n.inputs, n.missing, n.damaged, n.joins, n.noOutput,
      n.finished, n.failed, n.stopped,
      n.starts[0], n.starts[1], n.starts[2], n.starts[3], n.starts[4], n.mainThreadDelivery,
      n.autoRelease, n.stopsWaiting, n.stopsNotWaiting, n.stopsOther, stopsHandler,
      stopsHandlerWaiting,
      n.stopsWhilePaused, n.pauses, pausesHandler, n.clearRefused, n.clearInFinal, n.freedInFinal,
      n.orderFaults, n.overlapFaults, n.clearFaults, n.fdLeaks, n.threadLeaks, n.hangs);
  const bool clean = n.cycles == cycles && !n.orderFaults && !n.overlapFaults && !n.clearFaults &&
                     !n.cellFaults && !n.pauseFaults && !n.unloadFaults &&
                     !n.fdLeaks && !n.threadLeaks && !n.hangs;
  return clean ? 0 : 1;
}
