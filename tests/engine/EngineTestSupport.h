// What the engine's running-side tests share: a temporary folder with media made by the
// ffmpeg tool at run time, the ffmpeg/ffprobe oracles (same option strings, stream facts,
// decoded PCM), a job opened from option strings, and a capture of the log.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/engine/FFmpeg.h"
#include "tests/engine/JobTestSupport.h"
#include "tests/common/Shell.h"
#include "tests/common/ToolMedia.h"

namespace engine_test {

namespace fs = std::filesystem;

// Runs a shell command; its exit status, with stdout (and stderr when asked) in `out`.
inline int RunCommand(const std::string& cmd, std::string* out = nullptr, bool with_stderr = false) {
  return test_shell::Run(cmd + (with_stderr ? " 2>&1" : " 2>/dev/null"), out);
}

using test_shell::Quote;

// Stream and container facts as ffprobe reports them for the first audio stream.
struct TProbe {
  bool ok = false;
  std::string codec;
  int sample_rate = 0;
  int channels = 0;
  int64_t bit_rate = 0;   // the stream's, else the container's
  double duration = 0;    // the container's
  int frame_size = 0;     // samples per packet (first packet's duration in samples)
};

inline TProbe Probe(const std::string& path) {
  std::string out;
  TProbe p;
  // One run for both: the first packets give the frame size.
  if (RunCommand("ffprobe -v error -select_streams a:0 -read_intervals %+#2 -show_entries "
                 "stream=codec_name,sample_rate,channels,bit_rate:format=duration,bit_rate:"
                 "packet=duration_time -of default=nw=1 " + Quote(path), &out) != 0)
    return p;
  std::map<std::string, std::vector<std::string>> kv;
  for (const std::string& line : test_shell::SplitLines(out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  auto num = [](const std::string& s) { return s == "N/A" || s.empty() ? 0.0 : std::atof(s.c_str()); };
  p.ok = !kv["codec_name"].empty();
  if (!p.ok) return p;
  p.codec = kv["codec_name"][0];
  p.sample_rate = static_cast<int>(num(kv["sample_rate"][0]));
  p.channels = static_cast<int>(num(kv["channels"][0]));
  for (const auto& b : kv["bit_rate"])
    if (num(b) > 0) {
      p.bit_rate = static_cast<int64_t>(num(b));
      break;
    }
  p.duration = kv["duration"].empty() ? 0 : num(kv["duration"][0]);
  if (!kv["duration_time"].empty())
    p.frame_size = static_cast<int>(num(kv["duration_time"][0]) * p.sample_rate + 0.5);
  return p;
}

// The file decoded by the ffmpeg tool to interleaved 16-bit samples.
inline std::vector<int16_t> DecodePcm(const std::string& path) {
  std::string out;
  RunCommand("ffmpeg -v error -i " + Quote(path) + " -map 0:a:0 -f s16le -", &out);
  std::vector<int16_t> pcm(out.size() / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), out.data(), pcm.size() * 2);
  return pcm;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The largest sample difference of b against a, with b shifted by the lag (in samples of
// all channels) that best aligns it, searched within ±maxLag.
struct TAlign {
  int lag = 0;
  int max_diff = 0;
  double rms_diff = 0;
};
inline TAlign AlignedDiff(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int channels,
                          int maxLag) {
  TAlign best{0, 1 << 20, 1e30};
  for (int lag = -maxLag; lag <= maxLag; lag += channels) {
    double sum = 0;
    int mx = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 61) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(b.size())) continue;
      const int d = std::abs(int(a[i]) - int(b[j]));
      mx = std::max(mx, d);
      sum += double(d) * d;
      ++n;
    }
    const double rms = n ? std::sqrt(sum / n) : 1e30;
    if (rms < best.rms_diff) best = {lag, mx, rms};
  }
  return best;
}

// Runs the ffmpeg tool to write `path` from `args` (made once for the build when it reads
// nothing but the tool's own sources).
inline int MakeWithTool(const std::string& args, const std::string& path, std::string* out) {
  return test_media::MakeOnce(args, path, [&](const std::string& to) {
    return RunCommand("ffmpeg -v error -y " + args + " " + Quote(to), out, true);
  });
}

// Captures the log for the life of a test; FFmpeg loaded.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
    dir_ = fs::temp_directory_path() /
           ("cadenzo-engine-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    savedLevel_ = FFLogger().LogLevel();
    FFLogger().SetLogLevel(llVerbose);
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const void*, int, TLogLevel lvl, const std::string& msg) {
      std::lock_guard lock(logMutex_);
      log_.push_back({lvl, msg});
    });
  }
  void TearDown() override {
    FFLogger().SetOnLog(nullptr);
    FFLogger().SetTriggerEventInMainThread(true);
    FFLogger().SetLogLevel(savedLevel_);
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A file made by the ffmpeg tool from its arguments (lavfi sources and encoder options).
  std::string Make(const std::string& name, const std::string& args) {
    const std::string path = Path(name);
    std::string out;
    EXPECT_EQ(MakeWithTool(args, path, &out), 0) << out;
    return path;
  }

  // The ffmpeg tool's own result for the same inputs and output option string.
  std::string Oracle(const std::vector<std::pair<std::string, std::string>>& inputs,
                     const std::string& outOptions, const std::string& name,
                     std::string* log = nullptr) {
    std::string cmd = "ffmpeg -hide_banner -v verbose -y -threads 1";
    for (const auto& [file, opts] : inputs) cmd += " " + opts + " -i " + Quote(file);
    const std::string path = Path(name);
    cmd += " " + outOptions + " " + Quote(path);
    std::string out;
    EXPECT_EQ(RunCommand(cmd, &out, true), 0) << out;
    if (log) *log = out;
    return path;
  }

  bool Logged(const std::string& text, TLogLevel level = llQuiet, bool anyLevel = true) {
    std::lock_guard lock(logMutex_);
    for (const auto& [lvl, msg] : log_)
      if ((anyLevel || lvl == level) && msg.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(logMutex_);
    std::vector<std::string> out;
    for (const auto& e : log_) out.push_back(e.second);
    return out;
  }

  fs::path dir_;
  TLogLevel savedLevel_ = llInfo;
  std::mutex logMutex_;
  std::vector<std::pair<TLogLevel, std::string>> log_;
};

// A job opened the way the task component opens one: each input, then the output, each with
// its own options context.
class TOpenedJob {
 public:
  TOpenedJob() { job.InitOptionDef(); }
  int AddInput(const std::string& file, const std::string& options = "") {
    TOptionsContext o{};
    job.init_options(&o);
    const int r = job.open_input_file(&o, options, file, "");
    job.uninit_options(&o);
    return r;
  }
  int SetOutput(const std::string& file, const std::string& options, bool join = false) {
    TOptionsContext o{};
    job.init_options(&o);
    const int r = job.open_output_file(&o, options, join, file, "");
    job.uninit_options(&o);
    return r;
  }
  TCustomFFmpeg job;
};

// The result a run reported.
struct TRunResult {
  int terminations = 0;
  bool finished = false;
  bool fatal = false;
  std::string message;
};

// Opens inputs and the output, runs the job on the calling thread and collects its end.
inline TRunResult Convert(const std::vector<std::pair<std::string, std::string>>& inputs,
                          const std::string& output, const std::string& outOptions,
                          bool join = false) {
  TRunResult r;
  auto opened = std::make_unique<TOpenedJob>();
  for (const auto& [file, opts] : inputs) {
    const int ret = opened->AddInput(file, opts);
    if (ret < 0) {
      r.fatal = true;
      r.message = "open input: " + opened->job.FLastErrMsg;
      return r;
    }
  }
  if (opened->SetOutput(output, outOptions, join) < 0) {
    r.fatal = true;
    r.message = "open output: " + opened->job.FLastErrMsg;
    return r;
  }
  opened->job.FOnTerminate = [&r](TCustomFFmpeg* j) {
    r.terminations++;
    r.finished = j->Finished();
    r.fatal = j->FatalException();
    r.message = j->FatalMessage();
  };
  opened->job.StartConvert(false);
  return r;
}

}  // namespace engine_test
