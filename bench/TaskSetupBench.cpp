// What configuring a batch of tasks costs the task component, against opening the same inputs
// alone: N short WAV files, each added (AddTask) and given an MP3 output (SetOutput with the
// main window's MP3 preset options), against avformat_open_input and avformat_find_stream_info
// on each file, closed again. A third side opens and probes the same inputs and keeps every
// one open to the end, as waiting tasks keep theirs (their streams, and the packets that the
// probe read, which the run takes first): what configuring costs beyond holding the opened
// inputs is the ratio of the configuring side to this one. Each side of each size runs in a
// process of its own, so that its peak memory (the child's maximum resident set) is its own.
// The configuring side runs with the soft open-file limit of a usual desktop, 1,024: waiting
// tasks hold no descriptors, so a batch of any size fits in it.
// Wall and CPU time of each side (the CPU ratio is the one a busy machine disturbs least).
// Nothing is converted; the outputs are removed afterwards.
//
// With several rounds, the sides take turns to go first and each figure is the median.
//
// The "kinds" form configures N tasks (20,000 by default) of each of four kinds of input that
// a music library holds (3 s WAV at 44.1 kHz stereo, 200 s MP3 at 320 kbit/s, 200 s FLAC, 3 s
// WAV at 8 kHz mono), each kind in a process of its own under the soft limit of 1,024 open
// files: the time to configure them, the peak resident memory, what each waiting task adds to
// the resident memory, and the resident memory once ClearTasks has freed them, against what it
// was before. The inputs are hard links to 256 copies of one file of each kind, so that 20,000
// inputs of 8 MB take little room on disk.
//
//   bench_task_setup [sizes=100,1000,5000] [seconds=2] [rounds=1]
//   bench_task_setup kinds [count=20000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace fs = std::filesystem;

namespace {

// The options the main window gives an MP3 output with the preset's defaults.
const char kMp3Preset[] = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

using TClock = std::chrono::steady_clock;

double Since(TClock::time_point t0) {
  return std::chrono::duration<double>(TClock::now() - t0).count();
}

struct TSide {
  double seconds = 0, cpu = 0, addTask = 0, setOutput = 0;
  long peakKb = 0;
  int failed = 0;
};

bool Load() {
  platform::SetMainThread();
  if (FFLoader.Load(EncoderLibraries)) {
    FFLogger().SetLogLevel(llError);
    return true;
  }
  std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
  return false;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The child's figures travel back through a pipe as one line of text.
void Report(int fd, const TSide& s) {
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %d\n", s.seconds, s.cpu,
                              s.addTask, s.setOutput, s.failed);
  if (n > 0 && ::write(fd, line, static_cast<size_t>(n)) < 0) std::perror("write");
}

// Opens and probes each input; closes each at once, or (AHold) all of them after the timing.
int Open(int fd, size_t count, const fs::path& dir, bool AHold) {
  // FFmpeg's own file protocol keeps a descriptor per opened input.
  rlimit lim{};
  if (AHold && ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (!Load()) return 1;
  TSide s;
  std::vector<AVFormatContext*> held;
  const double cpu0 = CpuSeconds();
  const auto t0 = TClock::now();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = (dir / ("in" + std::to_string(i) + ".wav")).string();
    AVFormatContext* ic = nullptr;
    if (av::avformat_open_input(&ic, name.c_str(), nullptr, nullptr) < 0) {
      ++s.failed;
      continue;
    }
    if (av::avformat_find_stream_info(ic, nullptr) < 0) ++s.failed;
    if (AHold)
      held.push_back(ic);
    else
      av::avformat_close_input(&ic);
  }
  s.seconds = Since(t0);
  s.cpu = CpuSeconds() - cpu0;
  for (AVFormatContext*& ic : held) av::avformat_close_input(&ic);
  Report(fd, s);
  return 0;
}

int OpenAlone(int fd, size_t count, const fs::path& dir) { return Open(fd, count, dir, false); }
int OpenAndHold(int fd, size_t count, const fs::path& dir) { return Open(fd, count, dir, true); }

int Configure(int fd, size_t count, const fs::path& dir) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (!Load()) return 1;
  TSide s;
  {
    TFFEncoder enc;
    const double cpu0 = CpuSeconds();
    const auto t0 = TClock::now();
    for (size_t i = 0; i < count; ++i) {
      const std::string in = (dir / ("in" + std::to_string(i) + ".wav")).string();
      const std::string out = (dir / ("out" + std::to_string(i) + ".mp3")).string();
      const auto a = TClock::now();
      const int t = enc.AddTask(in);
      s.addTask += Since(a);
      if (t < 0) {
        if (s.failed++ == 0) std::fprintf(stderr, "AddTask: %s\n", enc.LastErrMsg().c_str());
        continue;
      }
      const auto b = TClock::now();
      TOutputOptions oo;
      InitOutputOptions(&oo);
      oo.Options = kMp3Preset;
      if (enc.SetOutput(t, out, &oo) < 0 && s.failed++ == 0)
        std::fprintf(stderr, "SetOutput: %s\n", enc.LastErrMsg().c_str());
      s.setOutput += Since(b);
    }
    s.seconds = Since(t0);
    s.cpu = CpuSeconds() - cpu0;
    enc.ClearTasks();
  }
  Report(fd, s);
  return 0;
}

// ---- the kinds of input ----

struct TKind {
  const char* name;
  const char* ext;
  const char* make;  // the ffmpeg tool's arguments
};

const TKind kKinds[] = {
    {"3 s WAV 44.1k stereo", "wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2"},
    {"200 s MP3 320k", "mp3",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=200 -ac 2 -c:a libmp3lame -b:a 320k"},
    {"200 s FLAC 44.1k stereo", "flac",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=200 -ac 2 -c:a flac"},
    {"3 s WAV 8k mono", "wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -ac 1"},
};

constexpr size_t kDistinctFiles = 256;

// The process's resident memory now, in bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

struct TKindFigures {
  double seconds = 0, clearSeconds = 0, before = 0, configured = 0, cleared = 0;
  int failed = 0;
  long peakKb = 0;
};

// Configures `count` tasks of in<i>.<ext> to MP3 and clears them; the figures go through fd.
int ConfigureKind(int fd, size_t count, const fs::path& dir, const char* ext) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (!Load()) return 1;
  TKindFigures k;
  {
    TFFEncoder enc;
    // What the first tasks of a kind bring in once (the codecs' code and tables, the
    // libraries' pages) is the program's, as in a window whose files were probed at Add.
    for (size_t i = 0; i < std::min<size_t>(count, 8); ++i) {
      const int t = enc.AddTask((dir / ("in" + std::to_string(i) + "." + ext)).string());
      if (t >= 0) enc.SetOutput(t, (dir / ("warm" + std::to_string(i) + ".mp3")).string(), kMp3Preset, "");
    }
    enc.ClearTasks();
    k.before = ResidentBytes();
    const auto t0 = TClock::now();
    for (size_t i = 0; i < count; ++i) {
      const std::string in = (dir / ("in" + std::to_string(i) + "." + ext)).string();
      const std::string out = (dir / ("out" + std::to_string(i) + ".mp3")).string();
      const int t = enc.AddTask(in);
      TOutputOptions oo;
      InitOutputOptions(&oo);
      oo.Options = kMp3Preset;
      if (t < 0 || enc.SetOutput(t, out, &oo) < 0) {
        if (k.failed++ == 0) std::fprintf(stderr, "%s: %s\n", in.c_str(), enc.LastErrMsg().c_str());
      }
    }
    k.seconds = Since(t0);
    k.configured = ResidentBytes();
    // The window clears the list on the main thread when the run has ended.
    const auto t1 = TClock::now();
    enc.ClearTasks();
    k.clearSeconds = Since(t1);
    k.cleared = ResidentBytes();
  }
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%.6f %.6f %.0f %.0f %.0f %d\n", k.seconds, k.clearSeconds, k.before,
                              k.configured, k.cleared, k.failed);
  if (n > 0 && ::write(fd, line, static_cast<size_t>(n)) < 0) std::perror("write");
  return 0;
}

// Runs `body` in a child process that writes its figures to the descriptor it is given: what
// it wrote, and its resource use (its peak resident set) in `ru`.
template <class Body>
std::string InChild(const Body& body, rusage& ru) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::_Exit(body(fds[1]));
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::wait4(pid, &status, 0, &ru);
  return text;
}

int Kinds(size_t count) {
  const fs::path dir = fs::temp_directory_path() / ("cadenzo-task-kinds-" + std::to_string(::getpid()));
  std::printf("%-24s %7s %8s %8s %8s %10s %9s %10s %8s\n", "input", "tasks", "conf s", "clear s", "peak MB",
              "KB/task", "before MB", "cleared MB", "cleared");
  for (const TKind& kind : kKinds) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path first = dir / (std::string("in0.") + kind.ext);
    const std::string make = std::string("ffmpeg -nostdin -v error -y ") + kind.make + " '" + first.string() + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "could not make %s with the ffmpeg tool\n", first.c_str());
      return 1;
    }
    // A few hundred files of their own, each under many names: a library's files are
    // distinct, and the same-file rule asks after a task's files by identity.
    for (size_t i = 1; i < count; ++i) {
      const fs::path name = dir / ("in" + std::to_string(i) + "." + kind.ext);
      if (i < kDistinctFiles)
        fs::copy_file(first, name);
      else
        fs::create_hard_link(dir / ("in" + std::to_string(i % kDistinctFiles) + "." + kind.ext), name);
    }
    rusage ru{};
    const std::string text = InChild([&](int fd) { return ConfigureKind(fd, count, dir, kind.ext); }, ru);
    TKindFigures k;
    std::istringstream in(text);
    if (!(in >> k.seconds >> k.clearSeconds >> k.before >> k.configured >> k.cleared >> k.failed)) {
      std::printf("%-24s failed\n", kind.name);
      continue;
    }
    const double mb = 1024.0 * 1024.0;
    std::printf("%-24s %7zu %8.2f %8.2f %8.1f %10.1f %9.1f %10.1f %7.0f%%", kind.name, count, k.seconds, k.clearSeconds,
                ru.ru_maxrss / 1024.0, (k.configured - k.before) / count / 1024.0, k.before / mb,
                k.cleared / mb, k.before > 0 ? 100.0 * k.cleared / k.before : 0.0);
    if (k.failed) std::printf("  (%d failed)", k.failed);
    std::printf("\n");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}

// Runs one side in a child process; its figures and its peak resident set.
TSide Child(int (*side)(int, size_t, const fs::path&), size_t count, const fs::path& dir) {
  rusage ru{};
  const std::string text = InChild([&](int fd) { return side(fd, count, dir); }, ru);
  TSide s;
  std::istringstream in(text);
  if (!(in >> s.seconds >> s.cpu >> s.addTask >> s.setOutput >> s.failed)) s.failed = -1;
  s.peakKb = ru.ru_maxrss;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "kinds")
    return Kinds(argc > 2 ? std::stoul(argv[2]) : 20000);
  std::vector<size_t> sizes{100, 1000, 5000};
  if (argc > 1) {
    sizes.clear();
    std::istringstream in(argv[1]);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
  }
  const std::string seconds = argc > 2 ? argv[2] : "2";
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);
  size_t most = 0;
  for (size_t n : sizes) most = std::max(most, n);

  const fs::path dir = fs::temp_directory_path() / ("cadenzo-task-setup-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path first = dir / "in0.wav";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=" + seconds + " "
                           "-ar 44100 -ac 2 '" + first.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make %s with the ffmpeg tool\n", first.c_str());
    return 1;
  }
  for (size_t i = 1; i < most; ++i)
    fs::copy_file(first, dir / ("in" + std::to_string(i) + ".wav"));

  std::printf("%6s %8s %8s %8s %8s %9s %9s %6s %6s %9s %9s %8s %8s %9s %6s\n", "tasks", "open s",
              "cpu s", "conf s", "cpu s", "AddTask s", "SetOut s", "ratio", "cpu r", "open MB",
              "conf MB", "hold s", "cpu s", "hold MB", "c/h r");
  using TRun = int (*)(int, size_t, const fs::path&);
  const TRun runs[3] = {OpenAlone, Configure, OpenAndHold};
  for (size_t n : sizes) {
    // Each round runs the three sides in another order, so that a load that comes and goes
    // falls on each of them alike; every figure is the median of the rounds'.
    std::vector<TSide> sides[3];
    std::vector<double> wallRatio, cpuRatio, holdRatio;
    for (int r = 0; r < rounds; ++r) {
      TSide got[3];
      for (int k = 0; k < 3; ++k) {
        const int side = (r + k) % 3;
        got[side] = Child(runs[side], n, dir);
        if (side == 1)
          for (size_t i = 0; i < n; ++i) fs::remove(dir / ("out" + std::to_string(i) + ".mp3"));
      }
      for (int k = 0; k < 3; ++k) sides[k].push_back(got[k]);
      wallRatio.push_back(got[0].seconds > 0 ? got[1].seconds / got[0].seconds : 0.0);
      cpuRatio.push_back(got[0].cpu > 0 ? got[1].cpu / got[0].cpu : 0.0);
      holdRatio.push_back(got[2].cpu > 0 ? got[1].cpu / got[2].cpu : 0.0);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    auto of = [&](int side, double TSide::*field) {
      std::vector<double> v;
      for (const TSide& x : sides[side]) v.push_back(x.*field);
      return median(v);
    };
    auto mb = [&](int side) {
      std::vector<double> v;
      for (const TSide& x : sides[side]) v.push_back(x.peakKb / 1024.0);
      return median(v);
    };
    std::printf("%6zu %8.3f %8.3f %8.3f %8.3f %9.3f %9.3f %6.2f %6.2f %9.1f %9.1f %8.3f %8.3f %9.1f %6.2f",
                n, of(0, &TSide::seconds), of(0, &TSide::cpu), of(1, &TSide::seconds),
                of(1, &TSide::cpu), of(1, &TSide::addTask), of(1, &TSide::setOutput),
                median(wallRatio), median(cpuRatio), mb(0), mb(1), of(2, &TSide::seconds),
                of(2, &TSide::cpu), mb(2), median(holdRatio));
    int failed[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
      for (const TSide& x : sides[k]) failed[k] += x.failed;
    if (failed[0] || failed[1] || failed[2])
      std::printf("  (failed: open %d, configure %d, hold %d)", failed[0], failed[1], failed[2]);
    if (rounds > 1) {
      std::printf("  cpu r by round:");
      for (double q : cpuRatio) std::printf(" %.2f", q);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
