// Random control of the task component, run by hand in the sanitizer build
// (scripts/stress-encoder-control.sh); not a test. Each cycle adds one to four tasks of one to
// four inputs (joins, missing and damaged inputs among them), starts them with 0 to 4
// workers, and stops, pauses, resumes or clears at random moments, from this thread, from
// another one and from the component's own handlers. Every cycle must end with each task's
// terminate event once, then the final one, never two terminate handlers at once, and after
// ClearTasks the process must hold the file descriptors and threads it held before. A
// watchdog ends the process when a cycle hangs.
//   encoder_control_stress <cycles> <media dir> [seed]
// The media folder holds a.wav, b.mp3 and damaged.mp3 (the script makes them).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int CountEntries(const char* folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the one opendir holds
}

struct TCounts {
  int cycles = 0, tasks = 0, missingRefused = 0, joins = 0;
  int starts[5] = {};
  int stopsHere = 0, stopsOther = 0, stopsHandler = 0, pauses = 0;
  int clearRefused = 0, clearInFinal = 0, released = 0;
  int orderFaults = 0, overlapFaults = 0, clearFaults = 0, fdLeaks = 0, threadLeaks = 0;
  int hangs = 0;
};

std::atomic<int> gCycle{0};
std::atomic<int64_t> gBeat{0};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cycles> <media dir> [seed]\n", argv[0]);
    return 2;
  }
  const int cycles = std::atoi(argv[1]);
  const std::string media = argv[2];
  const unsigned seed = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 20261214u;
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

  // The watchdog: a cycle that makes no step for two minutes is a dead-lock.
  gBeat = Now();
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(1s);
      if (Now() - gBeat > 120) {
        std::fprintf(stderr, "HANG in cycle %d\n", gCycle.load());
        std::fflush(stderr);
        std::abort();
      }
    }
  }).detach();

  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return int(rng() % 100) < percent; };
  const std::string inputs[] = {media + "/a.wav", media + "/b.mp3", media + "/damaged.mp3",
                                media + "/missing.wav"};
  TCounts n;
  auto enc = std::make_unique<TFFEncoder>();
  // The component's own delivery thread belongs to the baseline.
  const int baseFds = CountEntries("/proc/self/fd");
  const int baseThreads = CountEntries("/proc/self/task");

  for (int cycle = 0; cycle < cycles; ++cycle) {
    gCycle = cycle;
    gBeat = Now();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> clearedInFinal{false};
    std::atomic<bool> finalSeen{false};
    std::atomic<bool> stopFromHandler{false};
    const int handlerStopTask = chance(30) ? int(rng() % 4) : -2;
    const bool handlerStopWaits = chance(50);
    const bool clearInFinal = chance(50);
    const bool progressStop = chance(15);

    enc->SetTriggerEventInMainThread(chance(60));
    enc->SetAutoReleaseTask(chance(20));
    enc->SetProgressInterval(10);
    enc->OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
      if (++inside > 1) overlap = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(info.TaskIndex);
      }
      gBeat = Now();
      if (info.TaskIndex >= 0) {
        try {
          enc->ClearTasks();
          ++n.clearFaults;  // allowed before the final event
        } catch (const std::runtime_error&) {
        }
        if (info.TaskIndex == handlerStopTask && !stopFromHandler.exchange(true)) {
          enc->Stop(handlerStopWaits);
          ++n.stopsHandler;
        }
      } else {
        if (clearInFinal) {
          try {
            enc->ClearTasks();
            clearedInFinal = true;
          } catch (const std::runtime_error&) {
            ++n.clearFaults;
          }
        }
        finalSeen = true;
      }
      --inside;
    };
    enc->OnProgress = [&](TCustomEncoder*, TProgressInfo*) {
      gBeat = Now();
      if (progressStop && !stopFromHandler.exchange(true)) {
        enc->Stop(false);
        ++n.stopsHandler;
      }
    };

    // One to four tasks of one to four inputs.
    int live = 0;
    const int tasks = 1 + int(rng() % 4);
    for (int t = 0; t < tasks; ++t) {
      const std::string first = inputs[rng() % 4];
      const int index = enc->AddTask(first);
      if (index < 0) {
        ++n.missingRefused;
        continue;
      }
      ++live;
      const int more = int(rng() % 4);
      for (int i = 0; i < more; ++i)
        if (enc->AddInput(index, inputs[rng() % 4]) < 0) ++n.missingRefused;
      const bool join = enc->InputCount(index) > 1 && chance(60);
      n.joins += join;
      std::string options = std::string(" -y") + kMp3 + (join ? " -join" : "");
      if (!join) options += " -map 0:a";
      if (chance(90))
        enc->SetOutput(index, out + "/o" + std::to_string(t) + ".mp3", options, "");
    }
    n.tasks += live;

    const int threads = int(rng() % 5);
    ++n.starts[threads];
    std::thread other;
    if (threads == 0 && chance(40)) {
      // Another thread controls the run that this one is busy with.
      const int delay = int(rng() % 300), action = int(rng() % 3);
      other = std::thread([&, delay, action] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (action == 0) {
          enc->Pause();
          std::this_thread::sleep_for(5ms);
          enc->Resume();
          ++n.pauses;
        } else {
          enc->Stop(action == 1);
          ++n.stopsOther;
        }
      });
    }
    enc->Start(threads);
    if (threads > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
      switch (rng() % 4) {
        case 0:
          enc->Stop(chance(50));
          ++n.stopsHere;
          break;
        case 1:
          enc->Pause();
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          enc->Resume();
          ++n.pauses;
          break;
        case 2:
          if (!finalSeen) {
            try {
              enc->ClearTasks();
              if (!finalSeen) ++n.clearFaults;
            } catch (const std::runtime_error&) {
              ++n.clearRefused;
            }
          }
          break;
        default:
          break;
      }
    }
    const bool ended = platform::WaitDraining([&] { return finalSeen.load(); }, 90000);
    if (other.joinable()) other.join();
    if (!ended) {
      ++n.hangs;
      std::fprintf(stderr, "cycle %d: no final event\n", cycle);
      break;
    }
    // The run is over once the final handler has returned.
    if (!clearedInFinal)
      platform::WaitDraining(
          [&] {
            try {
              enc->ClearTasks();
              return true;
            } catch (const std::runtime_error&) {
              return false;
            }
          },
          10000);
    else
      n.clearInFinal++;
    {
      std::lock_guard lock(mutex);
      std::vector<int> own(order.begin(), order.end() - (order.empty() ? 0 : 1));
      std::sort(own.begin(), own.end());
      std::vector<int> expected;
      // Tasks are added in turn, so the live ones hold the indexes 0 .. live-1.
      for (int i = 0; i < live; ++i) expected.push_back(i);
      if (order.empty() || order.back() != -1 || own != expected) {
        ++n.orderFaults;
        std::fprintf(stderr, "cycle %d: order", cycle);
        for (int i : order) std::fprintf(stderr, " %d", i);
        std::fprintf(stderr, " (live %d, Start(%d))\n", live, threads);
      }
    }
    if (overlap) {
      ++n.overlapFaults;
      std::fprintf(stderr, "cycle %d: two terminate handlers at once\n", cycle);
    }
    enc->OnTerminate = nullptr;
    enc->OnProgress = nullptr;
    if (enc->Working()) ++n.clearFaults;
    // Freed tasks have joined their threads; FFmpeg's own helpers go with their codecs.
    if (CountEntries("/proc/self/fd") != baseFds) {
      ++n.fdLeaks;
      std::fprintf(stderr, "cycle %d: %d descriptors, %d before\n", cycle,
                   CountEntries("/proc/self/fd"), baseFds);
    }
    // The watchdog is one thread more than the baseline.
    if (CountEntries("/proc/self/task") != baseThreads + 1) {
      ++n.threadLeaks;
      std::fprintf(stderr, "cycle %d: %d threads, %d before\n", cycle,
                   CountEntries("/proc/self/task"), baseThreads + 1);
    }
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    ++n.cycles;
  }
  enc.reset();
  std::printf(
      "cycles %d, tasks %d, inputs refused %d, joins %d\n"
      "Start(0..4): %d %d %d %d %d\n"
      "stops: here %d, other thread %d, handler %d; pauses %d\n"
      "ClearTasks refused while working %d, from the final handler %d\n"
      "faults: order %d, overlapping handlers %d, ClearTasks %d, descriptors %d, threads %d, "
      "hangs %d\n",
      n.cycles, n.tasks, n.missingRefused, n.joins, n.starts[0], n.starts[1], n.starts[2],
      n.starts[3], n.starts[4], n.stopsHere, n.stopsOther, n.stopsHandler, n.pauses,
      n.clearRefused, n.clearInFinal, n.orderFaults, n.overlapFaults, n.clearFaults, n.fdLeaks,
      n.threadLeaks, n.hangs);
  const bool clean = n.cycles == cycles && !n.orderFaults && !n.overlapFaults && !n.clearFaults &&
                     !n.fdLeaks && !n.threadLeaks && !n.hangs;
  return clean ? 0 : 1;
}
