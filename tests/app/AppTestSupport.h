// Helpers of the window tests: one offscreen Qt application per test program, a temporary
// home (HOME, XDG_CONFIG_HOME, Documents) per test, an "executable folder" holding a preset
// file, short media files made by ffmpeg, a log recorder, and a conversion component double
// that keeps the real component's rules (refuses ClearTasks while a run is in progress,
// numbers tasks in order) and lets the test play the engine's events.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLog.h"
#include "app/ConvertTasks.h"

namespace app_test {

// Creates the offscreen application on first use.
void EnsureQtApp();

bool RunCommand(const std::string& command, std::string* output = nullptr);
std::string Quote(const std::string& s);
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// A WAV file of a few milliseconds of silence, written without ffmpeg: for tests that need a
// listed file the program can read but nothing of its sound.
void WriteTinyWav(const std::string& path);
bool IsFolder(const std::string& path);

// The preset file the program ships.
std::string ShippedProfile();

// A fresh temporary home for one test: HOME, XDG_CONFIG_HOME and the Documents folder
// (HOME/Documents) point into it; the old environment comes back afterwards.
class TTempHome {
 public:
  TTempHome();
  ~TTempHome();
  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  std::string Config() const { return Home() + "/.config"; }
  std::string Documents() const { return Home() + "/Documents"; }
  std::string SettingsFile() const { return Config() + "/Cadenzo/Settings.ini"; }
  // An executable folder whose lib/profile.xml holds `profileXml` (none when empty).
  std::string ExeFolder(const std::string& profileXml);
  // A short media file made by ffmpeg: `seconds` of a tone, named `name` in the media folder.
  std::string Media(const std::string& name, double seconds = 2.0);

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Records what the process logger delivers while it lives.
class TLogRecorder {
 public:
  explicit TLogRecorder(TFFLogger& logger);
  ~TLogRecorder();
  bool Contains(const std::string& text) const;
  std::string All() const;

 private:
  TFFLogger& logger_;
  std::vector<std::string> lines_;
};

// The conversion component's double: a real decoder for probing, tasks kept as records; the
// output file is created (empty) when the output is set, as the real component does.
class TFakeConverter : public IConvertTasks {
 public:
  struct Task {
    std::string Input;
    TTaskOutput Output;
    bool HasOutput = false;
  };

  TFakeConverter();
  ~TFakeConverter() override;

  bool AVLibLoaded() override;
  bool LoadAVLib(const std::string& path) override;
  TFFDecoder& Decoder() override { return *decoder_; }
  void ClearTasks() override;
  int AddTask(const std::string& fileName) override;
  int SetOutput(int taskIndex, const TTaskOutput& output) override;
  void RemoveTask(int taskIndex) override;
  void Start(int threadCount) override;
  void Stop() override { ++Stops; }
  // The double's tasks end only through End, which tells their end at once.
  bool TaskFinished(int) override { return false; }
  std::string LastErrMsg() override { return lastErr_; }

  // Inputs whose AddTask fails, outputs whose SetOutput fails (by input path).
  std::vector<std::string> FailAdd, FailOutput;
  std::vector<Task> Tasks;
  int Starts = 0, Stops = 0;
  std::atomic<int> LibraryLoads{0}, LoadsDone{0};
  // Runs first in LoadAVLib, on the thread that loads.
  std::function<void()> BeforeLoad;
  // A component may take its run as over once it has issued the final event: it then accepts
  // ClearTasks while that event is still on its way to the window (after RunOver).
  bool ClearsOnceFinalIssued = false;
  bool Working() const { return working_; }

  // The engine's side of a run.
  void Progress(int task, int64_t current, int64_t total);
  void End(int task, bool finished, const std::string& error = "");
  // The run's final event: EndAll delivers it at once; RunOver and DeliverFinalEvent split it
  // at the moment the component's run has ended but its final event has not reached the
  // window yet. The component refuses ClearTasks until the final handler has returned, except
  // from inside that handler, or after RunOver with ClearsOnceFinalIssued.
  void EndAll();
  void RunOver() { runOver_ = true; }
  void DeliverFinalEvent();

 private:
  std::unique_ptr<TFFDecoder> decoder_;
  std::string lastErr_;
  bool working_ = false, terminated_ = false, runOver_ = false, inFinal_ = false;
};

// Tells when a worker first posts a call to the main thread, which the test does not serve
// meanwhile: with a component that reports no progress and a logger that hands nothing to the
// main thread, that call is the end of a task that has finished, on its way to the window
// but not there yet. Installed for the object's life (the window tests have no other wake
// hook).
class TFirstPost {
 public:
  TFirstPost();
  ~TFirstPost();
  TFirstPost(const TFirstPost&) = delete;
  TFirstPost& operator=(const TFirstPost&) = delete;
  // Waits (without serving the queue) until a call has been posted; false after `seconds`.
  bool Wait(int seconds);

 private:
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
};

// A limit on the size of the files this process writes, a full disk as far as a writer can
// tell, from construction until Lift() or the end of the scope. The program's start-up step
// must have run first, or going over the limit ends the process instead of failing the write.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~TFileSizeLimit() { Lift(); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool Set() const { return set_; }
  void Lift() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    set_ = false;
  }

 private:
  struct rlimit saved_ {};
  bool set_ = false;
};

}  // namespace app_test
