// Times a conversion job against the ffmpeg tool on the same inputs and option strings:
// WAV->MP3 192k, MP3->MP3, a cut with a fade in and a fade out inside it, WAV->AAC and a join
// of three files. Both sides get the same output options, "-threads 1" among them, and no
// other thread option: in both it also holds each simple filter graph to one thread. Both run
// as a process of their own (the job in this program started again with --job), so each side's
// time is the whole process from its start to its exit: start-up and the loading of the FFmpeg
// libraries are in both. The two take turns run by run (which goes first alternates); a ratio
// is taken within each pair of runs and the report gives the median of those ratios with their
// spread, beside each side's median time and CPU. Each side's start-up alone (no conversion)
// is shown apart. Afterwards both sides' last outputs are decoded by the tool and compared:
// length and the largest sample difference, and for the cut the levels at its start, middle
// and end (both fades must show). Pin the run to fixed cores with taskset: the processes
// inherit the affinity.
// Usage: bench_engine [runs = 5] [minutes = 10] [only the cases whose name contains this]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Src/engine/FFmpeg.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

struct TProcess {
  double Wall = 0, Cpu = 0;
  bool Ok = false;
};

// Runs argv as a process of its own, output discarded; its wall time and CPU (user + system).
TProcess Measure(const std::vector<std::string>& args) {
  TProcess r;
  const auto t = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.Wall = Seconds(t);
  r.Cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  r.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct TCase {
  std::string name;
  std::vector<std::string> inputs;
  std::string options;  // output options, for the job and the tool alike
  bool join = false;
  std::string ext = ".mp3";
  double cutStart = -1, cutLength = 0;  // a cut: where and how long (the fades sit at its ends)
};

// One job, opened and run on this thread; false when anything failed.
bool RunJob(const TCase& c, const std::string& out) {
  TCustomFFmpeg job;
  job.InitOptionDef();
  for (const auto& in : c.inputs) {
    TOptionsContext o{};
    job.init_options(&o);
    const int r = job.open_input_file(&o, "", in, "");
    job.uninit_options(&o);
    if (r < 0) return false;
  }
  TOptionsContext o{};
  job.init_options(&o);
  const int r = job.open_output_file(&o, c.options, c.join, out, "");
  job.uninit_options(&o);
  if (r < 0) return false;
  job.StartConvert(false);
  return job.Finished();
}

// The tool joins through its concat demuxer: one input that reads the files one after the
// other, so its command has the same output options as the job's and no filter graph beyond
// the simple one (the concat filter would bring a complex graph with a thread setting of its
// own).
std::vector<std::string> ToolCommand(const TCase& c, const std::string& dir, const std::string& out) {
  std::vector<std::string> cmd = Split("ffmpeg -nostdin -v error -y -threads 1");
  if (c.join) {
    for (const char* o : {"-f", "concat", "-safe", "0", "-i"}) cmd.push_back(o);
    cmd.push_back(dir + "/join.txt");
  } else {
    for (const auto& in : c.inputs) {
      cmd.push_back("-i");
      cmd.push_back(in);
    }
  }
  for (const auto& o : Split(c.options)) cmd.push_back(o);
  cmd.push_back(out);
  return cmd;
}

std::string Num(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%g", v);
  return s;
}

// The cases for inputs of Seconds. The cut takes 2 minutes from the 60th second when the input
// is 4 minutes or longer, else the middle half; its fades run over its first and last 2 s, so
// both lie inside the cut and inside the input. The join writes ALAC: the job starts a fresh
// encoder at each joined file and the tool runs one for the whole, so an encoder with priming
// or padding (MP3, AAC) would give the job's output more samples at each seam, and FLAC numbers
// its frames and counts its samples per encoder. ALAC does neither, so both sides must give the
// same samples in a file of the same length.
std::vector<TCase> Cases(const std::string& dir, double seconds) {
  const std::string wav = dir + "/long.wav", mp3 = dir + "/long.mp3";
  const std::string j1 = dir + "/j1.wav", j2 = dir + "/j2.wav", j3 = dir + "/j3.wav";
  const double cutStart = std::min(60.0, seconds / 4), cutLength = std::min(120.0, seconds / 2);
  const double fade = 2;
  TCase cut{"cut " + Num(cutLength) + " s, 2 fades", {wav},
            "-vn -ss " + Num(cutStart) + " -t " + Num(cutLength) +
                " -c:a libmp3lame -threads 1 -af afade=t=in:st=" + Num(cutStart) + ":d=" +
                Num(fade) + ",afade=t=out:st=" + Num(cutStart + cutLength - fade) + ":d=" + Num(fade)};
  cut.cutStart = cutStart;
  cut.cutLength = cutLength;
  TCase join{"join of three", {j1, j2, j3}, "-vn -c:a alac -ar 44100 -threads 1", true};
  join.ext = ".m4a";
  TCase aac{"WAV->AAC", {wav}, "-vn -b:a 128k -c:a aac -threads 1"};
  aac.ext = ".m4a";
  return {
      {"WAV->MP3 192k", {wav}, "-vn -b:a 192k -c:a libmp3lame -threads 1"},
      {"MP3->MP3", {mp3}, "-vn -b:a 128k -c:a libmp3lame -threads 1"},
      cut,
      aac,
      join,
  };
}

// An output decoded by the tool to 16-bit stereo at 44.1 kHz: its length and the mean square
// of each 50 ms block (the last block may be shorter), for levels anywhere in it.
struct TDecoded {
  static constexpr int kBlock = 2205;
  int64_t frames = 0;
  std::vector<double> blockPower;  // mean square per block, full scale 1
  std::vector<int> blockFrames;
  bool ok = false;
};

// The level in dB (full scale 0) of the blocks that overlap [from, to) seconds.
double LevelDb(const TDecoded& d, double from, double to) {
  double power = 0, frames = 0;
  for (size_t b = 0; b < d.blockPower.size(); ++b) {
    const double t = static_cast<double>(b) * TDecoded::kBlock / 44100;
    if (t + static_cast<double>(TDecoded::kBlock) / 44100 <= from || t >= to) continue;
    power += d.blockPower[b] * d.blockFrames[b];
    frames += d.blockFrames[b];
  }
  return frames > 0 && power > 0 ? 10 * std::log10(power / frames) : -200;
}

// Decodes both outputs side by side; their lengths, the largest difference of any sample over
// their common length, and each one's blocks.
struct TCompared {
  TDecoded a, b;
  int maxDiff = 0;
};

TCompared DecodeBoth(const std::string& pathA, const std::string& pathB) {
  TCompared r;
  auto open = [](const std::string& path) {
    return ::popen(("ffmpeg -nostdin -v error -i '" + path +
                    "' -f s16le -c:a pcm_s16le -ac 2 -ar 44100 -").c_str(), "r");
  };
  FILE* fa = open(pathA);
  FILE* fb = open(pathB);
  std::vector<int16_t> ba(TDecoded::kBlock * 2), bb(TDecoded::kBlock * 2);
  bool moreA = fa, moreB = fb;
  auto take = [](FILE* f, std::vector<int16_t>& buf, TDecoded& d, bool& more) -> size_t {
    if (!more) return 0;
    const size_t n = std::fread(buf.data(), 4, TDecoded::kBlock, f);
    if (n < static_cast<size_t>(TDecoded::kBlock)) more = false;
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n * 2; ++i) sum += static_cast<double>(buf[i]) * buf[i];
    d.frames += static_cast<int64_t>(n);
    d.blockPower.push_back(sum / (2.0 * n * 32768.0 * 32768.0));
    d.blockFrames.push_back(static_cast<int>(n));
    return n;
  };
  while (moreA || moreB) {
    const size_t na = take(fa, ba, r.a, moreA), nb = take(fb, bb, r.b, moreB);
    for (size_t i = 0; i < std::min(na, nb) * 2; ++i)
      r.maxDiff = std::max(r.maxDiff, std::abs(ba[i] - bb[i]));
  }
  r.a.ok = fa && ::pclose(fa) == 0;
  r.b.ok = fb && ::pclose(fb) == 0;
  return r;
}

// The job's side: bench_engine --job FOLDER SECONDS CASE OUTPUT (CASE -1: load the libraries
// only).
int JobMain(const std::string& dir, double seconds, int index, const std::string& out) {
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  FFLogger().SetLogLevel(llError);
  FFLogger().SetTriggerEventInMainThread(false);
  const std::vector<TCase> cases = Cases(dir, seconds);
  if (index < 0) return 0;
  if (index >= static_cast<int>(cases.size())) return 2;
  return RunJob(cases[index], out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--job") == 0)
    return JobMain(argv[2], std::atof(argv[3]), std::atoi(argv[4]), argv[5]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string only = argc > 3 ? argv[3] : "";

  std::string pattern = (std::filesystem::temp_directory_path() / "cadenzo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 2;
  const std::string dir = pattern;
  const std::string secs = std::to_string(minutes * 60);
  const std::string wav = dir + "/long.wav", mp3 = dir + "/long.mp3";
  const std::string j1 = dir + "/j1.wav", j2 = dir + "/j2.wav", j3 = dir + "/j3.wav";
  const std::string third = std::to_string(minutes * 20);
  if (!Run("ffmpeg -v error -y -f lavfi -i anoisesrc=d=" + secs + ":c=pink:a=0.2 -ac 2 -ar 44100 -c:a pcm_s16le " + wav) ||
      !Run("ffmpeg -v error -y -i " + wav + " -b:a 192k -c:a libmp3lame " + mp3) ||
      !Run("ffmpeg -v error -y -f lavfi -i sine=f=440:d=" + third + " -ac 2 -c:a pcm_s16le " + j1) ||
      !Run("ffmpeg -v error -y -f lavfi -i sine=f=550:d=" + third + " -ac 2 -c:a pcm_s16le " + j2) ||
      !Run("ffmpeg -v error -y -f lavfi -i sine=f=660:d=" + third + " -ac 2 -c:a pcm_s16le " + j3)) {
    std::fprintf(stderr, "could not make the inputs\n");
    return 2;
  }
  {
    std::ofstream list(dir + "/join.txt");
    for (const std::string& j : {j1, j2, j3}) list << "file '" << j << "'\n";
  }
  const std::vector<TCase> cases = Cases(dir, minutes * 60.0);
  const std::string self = "/proc/self/exe";

  std::vector<double> jobStart, toolStart;
  for (int i = 0; i < runs; ++i) {
    jobStart.push_back(Measure({self, "--job", dir, secs, "-1", "-"}).Wall);
    toolStart.push_back(Measure(Split("ffmpeg -nostdin -v error -f lavfi -i anullsrc=d=0 -f null -")).Wall);
  }
  std::printf("%d minutes of input, %d runs a side; timed: each side's whole process, start-up and "
              "library loading included\n", minutes, runs);
  std::printf("start-up alone (median): job %.3f s (loading the libraries), tool %.3f s (an empty "
              "input)\n", Median(jobStart), Median(toolStart));
  std::printf("%-22s %9s %9s %9s %9s %22s\n", "case", "job s", "tool s", "job cpu", "tool cpu",
              "ratio (min-max)");
  std::vector<std::string> checks;
  for (size_t k = 0; k < cases.size(); ++k) {
    const TCase& c = cases[k];
    if (c.name.find(only) == std::string::npos) continue;
    const std::string jobOut = dir + "/job" + std::to_string(k) + c.ext;
    const std::string toolOut = dir + "/tool" + std::to_string(k) + c.ext;
    std::vector<double> job, tool, jobCpu, toolCpu, ratio;
    for (int i = 0; i < runs; ++i) {
      TProcess a, b;
      auto ours = [&] { a = Measure({self, "--job", dir, secs, std::to_string(k), jobOut}); };
      auto theirs = [&] { b = Measure(ToolCommand(c, dir, toolOut)); };
      if (i % 2) { theirs(); ours(); } else { ours(); theirs(); }
      if (!a.Ok) std::fprintf(stderr, "%s: job failed\n", c.name.c_str());
      if (!b.Ok) std::fprintf(stderr, "%s: tool failed\n", c.name.c_str());
      job.push_back(a.Wall);
      tool.push_back(b.Wall);
      jobCpu.push_back(a.Cpu);
      toolCpu.push_back(b.Cpu);
      ratio.push_back(a.Wall / b.Wall);
    }
    std::printf("%-22s %9.3f %9.3f %9.3f %9.3f %8.3f (%.3f-%.3f)\n", c.name.c_str(), Median(job),
                Median(tool), Median(jobCpu), Median(toolCpu), Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));

    const TCompared d = DecodeBoth(jobOut, toolOut);
    char line[512];
    std::snprintf(line, sizeof line, "%-22s job %lld, tool %lld samples (%.3f s, %.3f s), largest "
                  "sample difference %d%s", c.name.c_str(), static_cast<long long>(d.a.frames),
                  static_cast<long long>(d.b.frames), d.a.frames / 44100.0, d.b.frames / 44100.0,
                  d.maxDiff, d.a.ok && d.b.ok ? "" : " (a decode failed)");
    checks.push_back(line);
    if (c.cutStart >= 0) {
      // Linear fades of 2 s: their first and last quarter second lie 20 dB or more below the
      // full level, so a fade that ran shows at least 12 dB down.
      const double q = 0.25, mid = c.cutLength / 2;
      for (const auto& [who, dec] : {std::pair{"job", &d.a}, {"tool", &d.b}}) {
        const double len = dec->frames / 44100.0;
        const double first = LevelDb(*dec, 0, q), middle = LevelDb(*dec, mid - 1, mid + 1),
                     last = LevelDb(*dec, len - q, len);
        std::snprintf(line, sizeof line, "%-22s %s levels: first %.2f s %.1f dB, middle 2 s %.1f "
                      "dB, last %.2f s %.1f dB: fade in %s, fade out %s", "", who, q, first,
                      middle, q, last, middle - first >= 12 ? "ran" : "MISSING",
                      middle - last >= 12 ? "ran" : "MISSING");
        checks.push_back(line);
      }
    }
  }
  std::printf("outputs of the last run, decoded by the tool:\n");
  for (const std::string& line : checks) std::printf("%s\n", line.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
