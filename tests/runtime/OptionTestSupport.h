// What the option-layer tests share: FFmpeg loaded through the program's loader from an
// empty library folder (so the system's libraries are found by their sonames), and a capture
// of the lines FFmpeg's log hands to the logger.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"

namespace option_test {

inline const std::string& EmptyLibraryFolder() {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / "cadenzo-options-emptylib";
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}

inline bool LoadFFmpeg(std::string& error) {
  FFLoader.SetLibraryPath(EmptyLibraryFolder());
  if (FFLoader.Load(DecoderLibraries)) return true;
  error = FFLoader.LastErrMsg();
  return false;
}

// Loads FFmpeg for every test and keeps the logger's level and flags as they were.
class FFmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(LoadFFmpeg(error)) << error;
    savedLevel_ = FFLogger().LogLevel();
    savedFlags_ = FFLogger().LogFlags();
  }
  void TearDown() override {
    FFLogger().SetOnLog(nullptr);
    FFLogger().SetTriggerEventInMainThread(true);
    FFLogger().SetLogLevel(savedLevel_);
    FFLogger().SetLogFlags(savedFlags_);
  }

  // Collects the lines of FFmpeg's log (and the logger) from now on, on the calling thread.
  void CaptureLog(TLogLevel level = llDebug) {
    FFLogger().SetLogLevel(level);
    FFLogger().SetTriggerEventInMainThread(false);
    FFLogger().SetOnLog([this](const void*, int, TLogLevel lvl, const std::string& msg) {
      std::lock_guard lock(logMutex_);
      log_.push_back({lvl, msg});
    });
  }
  bool Logged(TLogLevel level, const std::string& text) {
    std::lock_guard lock(logMutex_);
    for (const auto& [lvl, msg] : log_)
      if (lvl == level && msg.find(text) != std::string::npos) return true;
    return false;
  }

  TLogLevel savedLevel_ = llInfo;
  int savedFlags_ = 1;
  std::mutex logMutex_;
  std::vector<std::pair<TLogLevel, std::string>> log_;
};

}  // namespace option_test
