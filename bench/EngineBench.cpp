// Times a conversion job against the ffmpeg tool on the same inputs and option strings:
// WAV->MP3 192k, MP3->MP3, a 2-minute cut with two fades, WAV->AAC and a join of three files.
// Both sides use one encoding thread and both run as a process of their own (the job in this
// program started again with --job), so each side's time is the whole process from its start
// to its exit: start-up and the loading of the FFmpeg libraries are in both. The two take turns
// run by run (which goes first alternates); a ratio is taken within each pair of runs and the
// report gives the median of those ratios with their spread, beside each side's median time
// and CPU. Each side's start-up alone (no conversion) is shown apart. Pin the run to fixed cores
// with taskset: the processes inherit the affinity.
// Usage: bench_engine [runs = 5] [minutes = 10] [only the cases whose name contains this]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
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

std::vector<std::string> ToolCommand(const TCase& c, const std::string& out) {
  std::vector<std::string> cmd = Split("ffmpeg -nostdin -v error -y -threads 1 -filter_threads 1");
  for (const auto& in : c.inputs) {
    cmd.push_back("-i");
    cmd.push_back(in);
  }
  if (c.join) {
    cmd.push_back("-filter_complex");
    cmd.push_back("concat=n=" + std::to_string(c.inputs.size()) + ":v=0:a=1");
  }
  for (const auto& o : Split(c.options)) cmd.push_back(o);
  cmd.push_back(out);
  return cmd;
}

std::vector<TCase> Cases(const std::string& dir) {
  const std::string wav = dir + "/long.wav", mp3 = dir + "/long.mp3";
  const std::string j1 = dir + "/j1.wav", j2 = dir + "/j2.wav", j3 = dir + "/j3.wav";
  return {
      {"WAV->MP3 192k", {wav}, "-vn -b:a 192k -c:a libmp3lame -threads 1", false},
      {"MP3->MP3", {mp3}, "-vn -b:a 128k -c:a libmp3lame -threads 1", false},
      {"cut 2 min, 2 fades", {wav}, "-vn -ss 60 -t 120 -c:a libmp3lame -threads 1 -af afade=t=in:st=60:d=2,afade=t=out:st=178:d=2", false},
      {"WAV->AAC", {wav}, "-vn -b:a 128k -c:a aac -threads 1", false},
      {"join of three", {j1, j2, j3}, "-vn -c:a libmp3lame -b:a 256k -ar 44100 -threads 1", true},
  };
}

// The job's side: bench_engine --job FOLDER CASE OUTPUT (CASE -1: load the libraries only).
int JobMain(const std::string& dir, int index, const std::string& out) {
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  FFLogger().SetLogLevel(llError);
  FFLogger().SetTriggerEventInMainThread(false);
  const std::vector<TCase> cases = Cases(dir);
  if (index < 0) return 0;
  if (index >= static_cast<int>(cases.size())) return 2;
  return RunJob(cases[index], out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--job") == 0)
    return JobMain(argv[2], std::atoi(argv[3]), argv[4]);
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
  const std::vector<TCase> cases = Cases(dir);
  const std::string self = "/proc/self/exe";

  std::vector<double> jobStart, toolStart;
  for (int i = 0; i < runs; ++i) {
    jobStart.push_back(Measure({self, "--job", dir, "-1", "-"}).Wall);
    toolStart.push_back(Measure(Split("ffmpeg -nostdin -v error -f lavfi -i anullsrc=d=0 -f null -")).Wall);
  }
  std::printf("%d minutes of input, %d runs a side; timed: each side's whole process, start-up and "
              "library loading included\n", minutes, runs);
  std::printf("start-up alone (median): job %.3f s (loading the libraries), tool %.3f s (an empty "
              "input)\n", Median(jobStart), Median(toolStart));
  std::printf("%-22s %9s %9s %9s %9s %22s\n", "case", "job s", "tool s", "job cpu", "tool cpu",
              "ratio (min-max)");
  for (size_t k = 0; k < cases.size(); ++k) {
    const TCase& c = cases[k];
    if (c.name.find(only) == std::string::npos) continue;
    const std::string ext = c.options.find(" aac") != std::string::npos ? ".m4a" : ".mp3";
    std::vector<double> job, tool, jobCpu, toolCpu, ratio;
    for (int i = 0; i < runs; ++i) {
      TProcess a, b;
      auto ours = [&] { a = Measure({self, "--job", dir, std::to_string(k), dir + "/job" + ext}); };
      auto theirs = [&] { b = Measure(ToolCommand(c, dir + "/tool" + ext)); };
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
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
