// What the job tests share: FFmpeg loaded through the program's loader from an empty library
// folder (so the system's libraries are found by their sonames), a job with its option table
// and one options context, a capture of the log, and readers for the context's lists and
// the file's dictionaries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/engine/FFmpegOpt.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"

namespace job_test {

inline bool LoadFFmpeg(std::string& error) {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / "cadenzo-job-emptylib";
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  FFLoader.SetLibraryPath(folder);
  if (FFLoader.Load(EncoderLibraries)) return true;
  error = FFLoader.LastErrMsg();
  return false;
}

// The engine supplies -vhook; the tests only need to see that the row reaches the override.
class TTestJob : public TCustomFFmpegOpt {
 public:
  int opt_vhook(void*, const char*, const char* arg) override {
    vhook_args.push_back(arg ? arg : "");
    return 0;
  }
  std::vector<std::string> vhook_args;
};

// A job with its table built and one options context prepared.
class JobTest : public ::testing::Test {
 public:
  static std::string Entry(const AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<absent>";
  }

 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(LoadFFmpeg(error)) << error;
    savedLevel_ = FFLogger().LogLevel();
    FFLogger().SetLogLevel(llDebug);
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const void*, int, TLogLevel lvl, const std::string& msg) {
      std::lock_guard lock(logMutex_);
      log_.push_back({lvl, msg});
    });
    job_.InitOptionDef();
    job_.init_options(&o_);
  }
  void TearDown() override {
    if (o_.g) job_.uninit_options(&o_);
    FFLogger().SetOnLog(nullptr);
    FFLogger().SetTriggerEventInMainThread(true);
    FFLogger().SetLogLevel(savedLevel_);
  }

  // Parses into the context, which is prepared afresh first.
  int Parse(const std::string& options, const std::string& presets = "",
            int flags = OPT_OUTPUT) {
    if (o_.g) job_.uninit_options(&o_);
    job_.init_options(&o_);
    return job_.ParseOptions(&o_, options, presets,
                             flags == OPT_INPUT ? "input file" : "output file", "out.mp3", flags);
  }

  std::string Codec(const char* key) const { return Entry(o_.g->codec_opts, key); }
  std::string Format(const char* key) const { return Entry(o_.g->format_opts, key); }

  // A specifier list as "specifier=value" texts.
  static std::vector<std::string> Texts(const TSpecifierOptList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.nb_opt; ++i)
      out.push_back(std::string(l.opt[i].specifier) + "=" + (l.opt[i].u.str ? l.opt[i].u.str : ""));
    return out;
  }
  static std::vector<std::string> Ints(const TSpecifierOptList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.nb_opt; ++i)
      out.push_back(std::string(l.opt[i].specifier) + "=" + std::to_string(l.opt[i].u.i));
    return out;
  }
  static std::vector<std::string> Int64s(const TSpecifierOptList& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.nb_opt; ++i)
      out.push_back(std::string(l.opt[i].specifier) + "=" + std::to_string(l.opt[i].u.i64));
    return out;
  }
  static std::vector<std::pair<std::string, double>> Doubles(const TSpecifierOptList& l) {
    std::vector<std::pair<std::string, double>> out;
    for (int i = 0; i < l.nb_opt; ++i) out.push_back({l.opt[i].specifier, l.opt[i].u.dbl});
    return out;
  }

  bool Logged(TLogLevel level, const std::string& text) {
    std::lock_guard lock(logMutex_);
    for (const auto& [lvl, msg] : log_)
      if (lvl == level && msg.find(text) != std::string::npos) return true;
    return false;
  }

  TTestJob job_;
  TOptionsContext o_{};
  TLogLevel savedLevel_ = llInfo;
  std::mutex logMutex_;
  std::vector<std::pair<TLogLevel, std::string>> log_;
};

}  // namespace job_test
