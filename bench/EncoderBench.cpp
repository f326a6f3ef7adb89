// How the task component scales, against the ffmpeg tool doing the same conversions: N files of
// a few seconds converted to MP3 with Start(1) and with Start(W), and by the tool one file at a
// time and W at a time (a process per file). Our side runs as a process of its own (this
// program started again with --run) and is timed from its start to its exit, so library
// loading and task set-up (AddTask, SetOutput) are in its time as the tool's start-up is in
// the tool's. Reports wall time and CPU (user + system of the processes), the speed-up, and the
// ratio to the tool taken round by round (median and spread); every output is checked.
// The tool starts once per file and our side once, so start-up weighs on the two sides very
// differently: each round also times start-up alone (our process with no task; the tool on an
// empty input, once per file, 1 and W at a time) and gives a second ratio with it taken off
// both sides. Pin the run to fixed cores with taskset: the processes inherit the affinity.
//
//   bench_encoder [files=100] [seconds=10] [workers=8] [rounds=3]
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
  double wall = 0, cpu = 0;
  int failed = 0;
};

const char kOptions[] = "-vn -b:a 192k -ac 2 -ar 44100 -c:a libmp3lame -threads 1";

std::string Output(const fs::path& outDir, size_t i) {
  return (outDir / ("o" + std::to_string(i) + ".mp3")).string();
}

int CountFailed(const fs::path& outDir, size_t files) {
  int failed = 0;
  for (size_t i = 0; i < files; ++i) {
    std::error_code ec;
    if (fs::file_size(Output(outDir, i), ec) < 1000) ++failed;
  }
  return failed;
}

// Our side, in its own process: load the libraries, set up every task, run them all.
int RunMain(const std::vector<std::string>& inputs, const fs::path& outDir, int workers) {
  platform::SetMainThread();
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 1;
  }
  FFLogger().SetLogLevel(llError);
  TFFEncoder enc;
  bool done = false;
  int failed = 0;
  enc.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex < 0)
      done = true;
    else if (!info.Finished || !info.ExceptionMsg.empty())
      ++failed;
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int t = enc.AddTask(inputs[i]);
    if (t < 0 || enc.SetOutput(t, Output(outDir, i), std::string(" ") + kOptions, "") < 0) {
      std::fprintf(stderr, "set-up failed: %s\n", enc.LastErrMsg().c_str());
      return 1;
    }
  }
  enc.Start(workers);
  platform::WaitDraining([&] { return done; }, -1, 5);
  enc.ClearTasks();
  return failed == 0 ? 0 : 1;
}

pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs the commands, at most Parallel at a time; wall time, CPU of all, failures.
TRun RunAll(const std::vector<std::vector<std::string>>& commands, int parallel) {
  TRun r;
  const auto t0 = std::chrono::steady_clock::now();
  std::deque<std::vector<std::string>> queue(commands.begin(), commands.end());
  int running = 0;
  while (!queue.empty() || running > 0) {
    while (running < parallel && !queue.empty()) {
      if (Spawn(queue.front()) > 0) ++running;
      queue.pop_front();
    }
    int status = 0;
    rusage ru{};
    if (::wait4(-1, &status, 0, &ru) <= 0) break;
    --running;
    r.cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++r.failed;
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

TRun Ours(const fs::path& dir, size_t files, const fs::path& outDir, int workers) {
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  TRun r = RunAll({{"/proc/self/exe", "--run", dir.string(), std::to_string(files),
                    std::to_string(workers), outDir.string()}}, 1);
  r.failed += CountFailed(outDir, files);
  return r;
}

// The tool's start-up alone, as many times as there are files, Parallel at a time.
TRun ToolStartup(size_t files, int parallel) {
  const std::vector<std::string> empty = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
                                          "-i", "anullsrc=d=0", "-f", "null", "-"};
  return RunAll(std::vector<std::vector<std::string>>(files, empty), parallel);
}

TRun Tool(const std::vector<std::string>& inputs, const fs::path& outDir, int parallel) {
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  std::vector<std::vector<std::string>> commands;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", inputs[i]};
    std::string opt;
    for (const char* p = kOptions;; ++p) {
      if (*p == ' ' || *p == 0) {
        if (!opt.empty()) cmd.push_back(opt);
        opt.clear();
        if (*p == 0) break;
      } else {
        opt += *p;
      }
    }
    cmd.push_back(Output(outDir, i));
    commands.push_back(cmd);
  }
  TRun r = RunAll(commands, parallel);
  r.failed += CountFailed(outDir, inputs.size());
  return r;
}

std::string Input(const fs::path& dir, int i) {
  return (dir / ("in" + std::to_string(i) + ".wav")).string();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// The CPUs this process may run on (taskset narrows them), not the machine's.
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

void PrintSpread(const char* what, const std::vector<double>& v) {
  std::printf("%s %.2f (%.2f-%.2f)", what, Median(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--run") == 0) {
    std::vector<std::string> inputs;
    for (int i = 0; i < std::atoi(argv[3]); ++i) inputs.push_back(Input(argv[2], i));
    return RunMain(inputs, argv[5], std::atoi(argv[4]));
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

  const fs::path dir = fs::temp_directory_path() / ("cadenzo-bench-encoder-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> inputs;
  // Each input differs (its own frequency), so no two conversions do identical work.
  for (int i = 0; i < files; ++i) {
    const std::string path = Input(dir, i);
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(200 + i * 7) +
                            ":sample_rate=44100:duration=" + std::to_string(seconds) + " -ac 2 " + path;
    if (std::system(cmd.c_str()) != 0) return 1;
    inputs.push_back(path);
  }

  std::printf("%d files of %d s, %d rounds, %d CPUs usable by this process; timed: whole processes "
              "from start to exit (ours: loading, task set-up and the run; tool: one process per "
              "file)\n", files, seconds, rounds, UsableCpus());
  struct TSide {
    explicit TSide(const char* n) : name(n) {}
    const char* name;
    std::vector<double> wall, cpu, less, ratio, net;
  };
  TSide ours1("Start(1)"), oursN("Start(W)"), tool1("tool, 1 at a time"), toolN("tool, W at a time");
  std::vector<double> oursStart, toolStart1, toolStartN;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    TRun a, b, c, d, s, s1, sN;
    std::vector<std::function<void()>> runs = {
        [&] { a = Ours(dir, inputs.size(), dir / "ours1", 1); },
        [&] { b = Tool(inputs, dir / "tool1", 1); },
        [&] { c = Ours(dir, inputs.size(), dir / "oursN", workers); },
        [&] { d = Tool(inputs, dir / "toolN", workers); },
        [&] { s = Ours(dir, 0, dir / "ours0", 1); },
        [&] { s1 = ToolStartup(inputs.size(), 1); },
        [&] { sN = ToolStartup(inputs.size(), workers); },
    };
    std::rotate(runs.begin(), runs.begin() + r % runs.size(), runs.end());
    for (auto& run : runs) run();
    for (auto [side, run] : {std::pair{&ours1, a}, {&tool1, b}, {&oursN, c}, {&toolN, d}}) {
      side->wall.push_back(run.wall);
      side->cpu.push_back(run.cpu);
      failed += run.failed;
    }
    failed += s.failed + s1.failed + sN.failed;
    oursStart.push_back(s.wall);
    toolStart1.push_back(s1.wall);
    toolStartN.push_back(sN.wall);
    ours1.ratio.push_back(a.wall / b.wall);
    oursN.ratio.push_back(c.wall / d.wall);
    ours1.less.push_back(a.wall - s.wall);
    tool1.less.push_back(b.wall - s1.wall);
    oursN.less.push_back(c.wall - s.wall);
    toolN.less.push_back(d.wall - sN.wall);
    ours1.net.push_back(ours1.less.back() / tool1.less.back());
    oursN.net.push_back(oursN.less.back() / toolN.less.back());
    std::printf("round %d: Start(1) %.2f s, tool %.2f s; Start(%d) %.2f s, tool %.2f s; start-up "
                "alone: ours %.3f s, tool %.2f s (1 at a time), %.2f s (W at a time)\n", r + 1,
                a.wall, b.wall, workers, c.wall, d.wall, s.wall, s1.wall, sN.wall);
  }
  std::printf("start-up alone, median: ours %.3f s once; tool %.3f s a process, %.2f s for %d "
              "processes 1 at a time, %.2f s W at a time\n", Median(oursStart),
              Median(toolStart1) / files, Median(toolStart1), files, Median(toolStartN));
  for (TSide* s : {&ours1, &tool1, &oursN, &toolN}) {
    std::printf("%-18s median %.2f s (%.2f-%.2f), cpu %.2f s", s->name, Median(s->wall),
                *std::min_element(s->wall.begin(), s->wall.end()),
                *std::max_element(s->wall.begin(), s->wall.end()), Median(s->cpu));
    PrintSpread(", less start-up", s->less);
    std::printf(" s\n");
    if (!s->ratio.empty()) {
      PrintSpread("    ratio to the tool", s->ratio);
      PrintSpread(", less start-up on both sides", s->net);
      std::printf("\n");
    }
  }
  std::printf("W = %d; speed-up Start(1)/Start(W) %.2fx, tool %.2fx; outputs failed: %d\n", workers,
              Median(ours1.wall) / Median(oursN.wall), Median(tool1.wall) / Median(toolN.wall), failed);
  fs::remove_all(dir);
  return failed == 0 ? 0 : 2;
}
