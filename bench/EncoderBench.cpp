// How the task component scales: N files of a few seconds converted to MP3 with Start(1) and
// with Start(W), W = one worker per task slot, interleaved and repeated. Reports wall time,
// CPU time (user + system of this process) and the speed-up, and checks every output.
//
//   bench_encoder [files=100] [seconds=10] [workers=8] [rounds=3]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

struct TRun {
  double wall = 0, cpu = 0;
  int failed = 0;
};

TRun ConvertAll(const std::vector<std::string>& inputs, const fs::path& outDir, int workers) {
  fs::remove_all(outDir);
  fs::create_directories(outDir);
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
    const std::string out = (outDir / ("o" + std::to_string(i) + ".mp3")).string();
    if (t < 0 || enc.SetOutput(t, out, " -vn -b:a 192k -ac 2 -ar 44100 -c:a libmp3lame -threads 1", "") < 0) {
      std::fprintf(stderr, "set-up failed: %s\n", enc.LastErrMsg().c_str());
      std::exit(1);
    }
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  enc.Start(workers);
  platform::WaitDraining([&] { return done; }, -1, 5);
  TRun r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  r.failed = failed;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::error_code ec;
    if (fs::file_size(outDir / ("o" + std::to_string(i) + ".mp3"), ec) < 1000) ++r.failed;
  }
  enc.ClearTasks();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;

  platform::SetMainThread();
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 1;
  }
  FFLogger().SetLogLevel(llError);

  const fs::path dir = fs::temp_directory_path() / ("cadenzo-bench-encoder-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> inputs;
  // Each input differs (its own frequency), so no two conversions do identical work.
  for (int i = 0; i < files; ++i) {
    const std::string path = (dir / ("in" + std::to_string(i) + ".wav")).string();
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(200 + i * 7) +
                            ":sample_rate=44100:duration=" + std::to_string(seconds) + " -ac 2 " + path;
    if (std::system(cmd.c_str()) != 0) return 1;
    inputs.push_back(path);
  }

  std::vector<double> wall1, wallN, cpu1, cpuN;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    const TRun a = ConvertAll(inputs, dir / "out1", 1);
    const TRun b = ConvertAll(inputs, dir / "outN", workers);
    wall1.push_back(a.wall);
    cpu1.push_back(a.cpu);
    wallN.push_back(b.wall);
    cpuN.push_back(b.cpu);
    failed += a.failed + b.failed;
    std::printf("round %d: Start(1) %.2f s (cpu %.2f s)  Start(%d) %.2f s (cpu %.2f s)\n", r + 1,
                a.wall, a.cpu, workers, b.wall, b.cpu);
  }
  const double m1 = Median(wall1), mN = Median(wallN);
  std::printf("%d files of %d s, %d rounds, %u cores\n", files, seconds, rounds,
              std::thread::hardware_concurrency());
  std::printf("Start(1): median %.2f s, min %.2f, max %.2f, cpu %.2f s (%.0f%% of one core)\n", m1,
              *std::min_element(wall1.begin(), wall1.end()), *std::max_element(wall1.begin(), wall1.end()),
              Median(cpu1), 100 * Median(cpu1) / m1);
  std::printf("Start(%d): median %.2f s, min %.2f, max %.2f, cpu %.2f s (%.0f%% of one core)\n", workers, mN,
              *std::min_element(wallN.begin(), wallN.end()), *std::max_element(wallN.begin(), wallN.end()),
              Median(cpuN), 100 * Median(cpuN) / mN);
  std::printf("speed-up %.2fx; outputs failed: %d\n", m1 / mN, failed);
  fs::remove_all(dir);
  return failed == 0 ? 0 : 2;
}
