// Random control of the task component, run by hand in the sanitizer build
// (scripts/stress-encoder-control.sh); not a test. Each cycle adds one to four tasks of one to
// four inputs (joins, missing and damaged inputs among them), starts them with 0 to 4
// workers, with events delivered on the main thread or on the component's own, and stops
// (waiting or not), pauses, resumes or clears at random moments, from this thread, from
// another one and from the component's own handlers; in some cycles the final handler frees
// the component (as a window that closes at the end of a run does), and nothing else touches
// it in those. Every cycle must end with each task's terminate event once, then the final
// one, never two terminate handlers at once, and after ClearTasks (or the freeing) the process
// must hold the file descriptors and threads it held before. A watchdog ends the process when
// a cycle hangs.
//   encoder_control_stress <cycles> <media dir> [seed] [first cycle]
// Each cycle draws from its own generator, seeded by the seed and the cycle's number, so a
// failing cycle is replayed with `encoder_control_stress 1 <dir> <seed> <cycle>`.
// The media folder holds a.wav, b.mp3 and damaged.mp3 (the script makes them).
#include <dirent.h>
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

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMp3 = " -vn -b:a 128k -ac 2 -ar 44100 -c:a libmp3lame";
constexpr int kHangSeconds = 60;

int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}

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
};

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
};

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
      if (info.TaskIndex >= 0) {
        ++(info.Finished ? c->finished : info.Exception ? c->failed : c->stopped);
        // Not allowed before the final event has been handled.
        if (TryClear(*enc)) ++c->clearFaults;
      }
      if (info.TaskIndex == c->handlerStopTask && !c->handlerActed.exchange(true)) {
        enc->Stop(c->handlerStopWaits);
        ++c->stopsHandler;
      }
      const bool final = info.TaskIndex < 0;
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
  makeEncoder();
  // The component's own delivery thread and the watchdog belong to the baseline.
  const int baseFds = CountEntries("/proc/self/fd");
  const int baseThreads = CountEntries("/proc/self/task");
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

    const int threads = int(rng() % 5);
    ++n.starts[threads];
    std::thread other;
    if (!c->freeInFinal && chance(40)) {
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
                   "progress %d, clear in final %d, free in final %d, other thread %d\n",
                   cycle, live, threads, mainThread, autoRelease, c->handlerStopTask,
                   c->handlerStopWaits, c->progressStop, c->progressPause, c->clearInFinal,
                   c->freeInFinal, other.joinable());
    enc->Start(threads);
    if (threads > 0 && !c->freeInFinal) {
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
    if (!platform::WaitDraining([&] { return c->finalReturned.load(); },
                                kHangSeconds * 1000)) {
      ++n.hangs;
      Hang("no final event");
    }
    if (other.joinable()) other.join();
    if (c->freeInFinal) {
      // Its tasks went with it; the next cycle needs a component.
      if (enc) {
        ++n.clearFaults;
        fault("the final handler did not free the component");
      } else {
        ++n.freedInFinal;
        makeEncoder();
      }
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
      std::vector<int> own(c->order.begin(), c->order.end() - (c->order.empty() ? 0 : 1));
      std::sort(own.begin(), own.end());
      std::vector<int> expected;
      // Tasks are added in turn, so the live ones hold the indexes 0 .. live-1.
      for (int i = 0; i < live; ++i) expected.push_back(i);
      if (c->order.empty() || c->order.back() != -1 || own != expected) {
        ++n.orderFaults;
        std::string text = "order";
        for (int i : c->order) text += " " + std::to_string(i);
        text += " (live " + std::to_string(live) + ", Start(" + std::to_string(threads) + "))";
        fault(text.c_str());
      }
    }
    if (c->overlap) {
      ++n.overlapFaults;
      fault("two terminate handlers at once");
    }
    if (enc->Working()) {
      ++n.clearFaults;
      fault("still working after ClearTasks");
    }
    // Freed tasks have joined their threads; FFmpeg's own helpers go with their codecs.
    if (const int fds = CountEntries("/proc/self/fd"); fds != baseFds) {
      ++n.fdLeaks;
      fault(("descriptors " + std::to_string(fds) + ", " + std::to_string(baseFds) +
             " before").c_str());
    }
    // A joined thread may stay listed for a moment after its join returns.
    int th = CountEntries("/proc/self/task");
    for (int i = 0; i < 100 && th != baseThreads; ++i) {
      std::this_thread::sleep_for(10ms);
      th = CountEntries("/proc/self/task");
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
  std::printf(
      "cycles %d (seed %u, from %d), tasks %d, inputs %d (missing %d, damaged %d), joins %d, "
      "tasks without output %d; tasks finished %d, failed %d, stopped %d\n"
      "Start(0..4): %d %d %d %d %d; main-thread delivery %d cycles, automatic release %d\n"
      "stops: waiting %d, not waiting %d (of which from another thread %d), from handlers %d "
      "(%d of them Stop(true)), while paused %d; pauses %d, from a handler %d\n"
      "ClearTasks refused while working %d, from the final handler %d; component freed by "
      "its final handler %d\n"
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
                     !n.fdLeaks && !n.threadLeaks && !n.hangs;
  return clean ? 0 : 1;
}
