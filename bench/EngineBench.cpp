// Times a conversion job against the ffmpeg tool on the same inputs and option strings,
// interleaved, several runs each: WAV->MP3 192k, MP3->MP3, a 2-minute cut with two fades,
// WAV->AAC and a join of three files. Both sides use one encoding thread. The tool's own
// start-up (measured on an empty input) is shown apart, since the program pays it once.
// Usage: bench_engine [runs = 5] [minutes = 10] [only the cases whose name contains this]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  return v.empty() ? 0 : v[v.size() / 2];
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

std::string ToolCommand(const TCase& c, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y -threads 1 -filter_threads 1";
  for (const auto& in : c.inputs) cmd += " -i '" + in + "'";
  if (c.join)
    cmd += " -filter_complex concat=n=" + std::to_string(c.inputs.size()) + ":v=0:a=1";
  return cmd + " " + c.options + " '" + out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!FFLoader.Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  FFLogger().SetLogLevel(llError);
  FFLogger().SetTriggerEventInMainThread(false);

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
  const std::vector<TCase> cases = {
      {"WAV->MP3 192k", {wav}, "-vn -b:a 192k -c:a libmp3lame -threads 1", false},
      {"MP3->MP3", {mp3}, "-vn -b:a 128k -c:a libmp3lame -threads 1", false},
      {"cut 2 min, 2 fades", {wav}, "-vn -ss 60 -t 120 -c:a libmp3lame -threads 1 -af afade=t=in:st=60:d=2,afade=t=out:st=178:d=2", false},
      {"WAV->AAC", {wav}, "-vn -b:a 128k -c:a aac -threads 1", false},
      {"join of three", {j1, j2, j3}, "-vn -c:a libmp3lame -b:a 256k -ar 44100 -threads 1", true},
  };

  std::vector<double> startup;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    Run("ffmpeg -nostdin -v error -f lavfi -i anullsrc=d=0 -f null -");
    startup.push_back(Seconds(t));
  }
  const double start = Median(startup);
  std::printf("ffmpeg tool start-up (median of %d): %.3f s\n", runs, start);
  std::printf("%-22s %10s %10s %8s %14s\n", "case", "job s", "tool s", "ratio", "ratio-startup");
  for (const auto& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    std::vector<double> job, tool;
    for (int i = 0; i < runs; ++i) {
      const std::string ext = c.options.find(" aac") != std::string::npos ? ".m4a" : ".mp3";
      auto t = Clock::now();
      if (!RunJob(c, dir + "/job" + ext)) std::fprintf(stderr, "%s: job failed\n", c.name.c_str());
      job.push_back(Seconds(t));
      t = Clock::now();
      if (!Run(ToolCommand(c, dir + "/tool" + ext))) std::fprintf(stderr, "%s: tool failed\n", c.name.c_str());
      tool.push_back(Seconds(t));
    }
    const double mj = Median(job), mt = Median(tool);
    std::printf("%-22s %10.3f %10.3f %8.3f %14.3f\n", c.name.c_str(), mj, mt, mj / mt,
                mj / std::max(1e-3, mt - start));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
