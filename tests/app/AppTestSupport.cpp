/*
 * Test helpers for the window tests: file and command utilities, a temporary home that redirects
 * HOME and XDG_CONFIG_HOME and restores them when destroyed, a recorder hooked into the logger,
 * and a wake hook that flags the first post to the main thread. The conversion double keeps its
 * run in working_, terminated_, runOver_ and inFinal_. Start sets working_, RunOver and
 * DeliverFinalEvent (or EndAll, which calls both) end the run, and ClearTasks reads those flags to
 * decide whether a clear is allowed. Progress and End only forward events to the window's
 * handlers.
 */
#include "AppTestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Src/runtime/FFLoad.h"
#include "platform/MainThread.h"
#include "tests/common/Shell.h"

namespace app_test {

void EnsureQtApp() {
  // Never destroyed: tearing Qt down among the exit handlers crashes, and a pointer held in
  // a static stays reachable, so the leak checker does not count it.
  static QApplication* app = nullptr;
  if (app) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Static because QApplication keeps references to argc and argv for its life.
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  app = new QApplication(argc, argv);
  // Set after QApplication, which may take the locale from the environment, so numbers use a
  // point.
  std::setlocale(LC_NUMERIC, "C");
}

bool RunCommand(const std::string& command, std::string* output) {
  std::string text;
  const int status = test_shell::Run(command, &text);
  // Output is handed back even when the command fails, so the caller can print it.
  if (output) *output = std::move(text);
  return status == 0;
}

std::string Quote(const std::string& s) { return test_shell::Quote(s); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state after writing catches a failed open as well as a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Returns an empty string when nothing could be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteTinyWav(const std::string& path) {
  // 80 samples at 8000 Hz is 10 ms; 16-bit mono makes 160 data bytes, and the RIFF size 36 + 160 =
  // 196 counts everything after that field.
  const uint32_t rate = 8000, samples = 80;  // mono, 16 bit
  const uint32_t data = samples * 2;
  std::string wav;
  // Little-endian writers, as WAV fields require.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav += char(v >> (8 * i) & 0xFF); };
  auto u16 = [&](uint16_t v) { wav += char(v & 0xFF); wav += char(v >> 8); };
  wav += "RIFF";
  u32(36 + data);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);
  u32(rate);
  // Byte rate and block align for 2 bytes per sample frame.
  u32(rate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(data);
  wav += std::string(data, '\0');
  WriteFile(path, wav);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ShippedProfile() { return ReadFile(std::string(CADENZO_SOURCE_DIR) + "/app/lib/profile.xml"); }

TTempHome::TTempHome() {
  EnsureQtApp();
  std::string pattern = (std::filesystem::temp_directory_path() / "cadenzo-app-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(Config());
  std::filesystem::create_directories(Documents());
  std::filesystem::create_directories(root_ + "/media");
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    // Saved before the setenv calls below overwrite them.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? old : "");
  }
  ::setenv("HOME", Home().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
}

TTempHome::~TTempHome() {
  for (const auto& [name, value] : saved_) {
    // An unset variable and an empty one are both saved as empty, and either comes back unset.
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The error code keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TTempHome::ExeFolder(const std::string& profileXml) {
  const std::string exe = root_ + "/exe";
  std::filesystem::create_directories(exe + "/lib");
  if (!profileXml.empty()) WriteFile(exe + "/lib/profile.xml", profileXml);
  return exe;
}

std::string TTempHome::Media(const std::string& name, double seconds) {
  const std::string path = root_ + "/media/" + name;
  // -y overwrites an earlier file of that name, and -nostdin keeps ffmpeg from reading the test's
  // input.
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                          std::to_string(seconds) + " " + Quote(path) + " 2>&1";
  std::string out;
  EXPECT_TRUE(RunCommand(cmd, &out)) << cmd << "\n" << out;
  return path;
}

TLogRecorder::TLogRecorder(TFFLogger& logger) : logger_(logger) {
  // The hook captures this, so the destructor must remove it before the recorder goes.
  logger_.SetOnLog([this](const void*, int, TLogLevel, const std::string& msg) { lines_.push_back(msg); });
}

TLogRecorder::~TLogRecorder() { logger_.SetOnLog(nullptr); }

bool TLogRecorder::Contains(const std::string& text) const {
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string TLogRecorder::All() const {
  std::string all;
  for (const std::string& l : lines_) all += l + "\n";
  return all;
}

TFirstPost::TFirstPost() {
  auto posted = posted_;
  // The lambda holds its own share of the flag, which stays alive as long as the hook; the flag is
  // atomic because a worker sets it.
  platform::SetWakeMainThread([posted] { *posted = true; });
}

TFirstPost::~TFirstPost() { platform::SetWakeMainThread(nullptr); }

bool TFirstPost::Wait(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polls every 2 ms without serving the event queue.
  while (!*posted_) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TFakeConverter::TFakeConverter() : decoder_(std::make_unique<TFFDecoder>()) {}
TFakeConverter::~TFakeConverter() = default;

// Counted per double, whatever an earlier test left loaded in the process.
bool TFakeConverter::AVLibLoaded() { return LibraryLoads > 0 && FFLoader.Loaded(DecoderLibraries); }

bool TFakeConverter::LoadAVLib(const std::string& path) {
  if (BeforeLoad) BeforeLoad();
  // LibraryLoads rises before the load and LoadsDone after it, so a test can see a load in
  // progress.
  ++LibraryLoads;
  FFLoader.SetLibraryPath(path);
  const bool loaded = decoder_->LoadAVLib(path);
  ++LoadsDone;
  return loaded;
}

void TFakeConverter::ClearTasks() {
  // A clear is allowed during a run once the final event has been delivered, from inside the final
  // handler, or after RunOver when ClearsOnceFinalIssued is set.
  const bool over = terminated_ || inFinal_ || (runOver_ && ClearsOnceFinalIssued);
  if (working_ && !over) throw std::runtime_error("Cannot ClearTasks while working.");
  Tasks.clear();
  lastErr_.clear();
  working_ = terminated_ = runOver_ = false;
}

int TFakeConverter::AddTask(const std::string& fileName) {
  if (working_) throw std::runtime_error("Cannot AddTask while working.");
  for (const std::string& f : FailAdd)
    if (f == fileName) {
      // The task list is left unchanged; the message is kept for LastErrMsg.
      lastErr_ = "Invalid data found when processing input";
      return -1;
    }
  Tasks.push_back(Task{fileName, {}, false});
  return static_cast<int>(Tasks.size()) - 1;
}

int TFakeConverter::SetOutput(int taskIndex, const TTaskOutput& output) {
  Task& t = Tasks.at(static_cast<size_t>(taskIndex));
  for (const std::string& f : FailOutput)
    if (f == t.Input) {
      lastErr_ = "Unknown encoder";
      return -1;
    }
  t.Output = output;
  t.HasOutput = true;
  // The component creates the output file when the output is set, as the engine opens it.
  std::ofstream(output.FileName, std::ios::binary | std::ios::app);
  return 0;
}

void TFakeConverter::RemoveTask(int taskIndex) { Tasks.erase(Tasks.begin() + taskIndex); }

void TFakeConverter::Start(int threadCount) {
  if (working_) throw std::runtime_error("Cannot StartTask while working.");
  // Another thread count fails the test but still starts the run.
  EXPECT_EQ(threadCount, 1);
  working_ = true;
  terminated_ = false;
  ++Starts;
}

void TFakeConverter::Progress(int task, int64_t current, int64_t total) {
  if (OnProgress) OnProgress(TTaskProgress{task, current, total});
}

void TFakeConverter::End(int task, bool finished, const std::string& error) {
  if (OnTerminate) OnTerminate(TTaskEnd{task, finished, !error.empty(), error});
}

void TFakeConverter::EndAll() {
  RunOver();
  DeliverFinalEvent();
}

void TFakeConverter::DeliverFinalEvent() {
  EXPECT_TRUE(runOver_);
  // inFinal_ is true only while the handler runs, so a ClearTasks from inside it passes.
  inFinal_ = true;
  if (OnTerminate) OnTerminate(TTaskEnd{-1, true, false, ""});
  inFinal_ = false;
  // If the handler cleared the tasks, working_ is already false and nothing stays marked;
  // otherwise terminated_ lets a later ClearTasks pass.
  terminated_ = working_;  // the handler may have cleared the list already
}

}  // namespace app_test
