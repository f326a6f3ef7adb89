/*
 * Creates and removes temporary folders, compiles C text into shared libraries with the system
 * compiler, writes stub sources from a binder's entry table, and runs a logger fixture that
 * records each OnLog delivery. Loader tests combine StubsFor output with their own C text, then
 * pass it to BuildSharedLibrary with a path inside a TTempDir. The fixture's SetUp must run before
 * anything logs, since it creates the logger and installs the recording handler; TearDown resets
 * the file and level before destroying the logger.
 */
#include "LoaderTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Src/runtime/FFLogInternal.h"
#include "platform/MainThread.h"

namespace loader_test {

TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cadenzo-loader-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why it gets a writable buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // Errors are dropped so that the destructor cannot throw.
  std::filesystem::remove_all(path_, ignored);
}

void BuildSharedLibrary(const std::string& source, const std::string& outPath) {
  const std::string src = outPath + ".c";
  std::ofstream(src) << source;
  // Paths are single-quoted for the shell, and the compiler's errors are merged into its output.
  const std::string command = "cc -shared -fPIC -o '" + outPath + "' '" + src + "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot build " << outPath;
  // The source file is removed only after a successful build.
  std::filesystem::remove(src);
}

std::string StubsFor(const bindings::TBinder& binder, const std::vector<std::string>& skip) {
  std::string source;
  for (size_t i = 0; i < binder.Count; ++i) {
    const std::string name = binder.Entries[i].Name;
    bool skipped = false;
    for (const auto& s : skip) skipped |= s == name;
    if (!skipped) source += "void " + name + "(void) {}\n";
  }
  return source;
}

std::string FirstRequired(const bindings::TBinder& binder) {
  for (size_t i = 0; i < binder.Count; ++i)
    if (!binder.Entries[i].Optional) return binder.Entries[i].Name;
  // If every entry is optional, the result is an empty string.
  return "";
}

void LoggerFixture::SetUp() {
  logger_ = std::make_unique<TFFLogger>();
  logger_->SetLogLevel(llDebug);
  logger_->SetLogFlags(1);
  fflog_internal::ClearPendingLines();
  logger_->SetOnLog([this](const void* sender, int threadId, TLogLevel level, const std::string& msg) {
    std::lock_guard lock(recordsLock_);
    // The thread is recorded at delivery time, so tests can tell where the handler ran.
    records_.push_back({sender, threadId, level, msg, platform::IsMainThread()});
  });
}

void LoggerFixture::TearDown() {
  logger_->SetLogToFile(false);
  logger_->SetLogFile("");
  logger_->SetLogLevel(llInfo);
  logger_.reset();
  fflog_internal::ClearPendingLines();
}

std::vector<TLogRecord> LoggerFixture::Records() {
  std::lock_guard lock(recordsLock_);
  // Returns a copy taken under the lock, so callers can read it while workers keep logging.
  return records_;
}

std::vector<std::string> LoggerFixture::Messages() {
  std::vector<std::string> messages;
  for (const auto& record : Records()) messages.push_back(record.Msg);
  return messages;
}

void LoggerFixture::ClearRecords() {
  std::lock_guard lock(recordsLock_);
  records_.clear();
}

}  // namespace loader_test
