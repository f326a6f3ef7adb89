// A batch at the scale users queue, under the limits their desktops have: thousands of files
// configured as the main window configures them (AddTask, then SetOutput with the MP3 preset)
// and converted by one component whose process may open 1,024 files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/engine/EncoderTestSupport.h"

namespace encoder_test {
namespace {

namespace fs = std::filesystem;

// The soft open-file limit lowered for the test's scope and put back after it.
class TOpenFileLimit {
 public:
  explicit TOpenFileLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~TOpenFileLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

using EncoderBatchTest = EncoderComponentTest;

// Every row of 5,000 converts with a soft limit of 1,024 open files: no task holds a file
// open while it waits in the queue, nor after it has ended.
// Run by hand (--gtest_also_run_disabled_tests): 5,000 conversions one after the other take
// minutes, too long for every test run; OpenedFilesRunTest holds the same rule in every run
// with a batch of 150 tasks under a limit that leaves room for 60 more descriptors.
TEST_F(EncoderBatchTest, DISABLED_FiveThousandQueuedFilesAllConvertUnderTheUsualOpenFileLimit) {
  FFLogger().SetLogLevel(llError);  // 5,000 tasks' verbose lines are no help here
  constexpr int kFiles = 5000;
  const std::string first = Make("in0.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.1");
  ASSERT_FALSE(HasFailure());
  for (int i = 1; i < kFiles; ++i) fs::copy_file(first, Path("in" + std::to_string(i) + ".wav"));
  const TOpenFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());

  TWatchdog watchdog(std::chrono::seconds(1800), "a batch of 5,000 conversions");
  int configured = 0;
  std::string firstError;
  for (int i = 0; i < kFiles; ++i) {
    const std::string in = Path("in" + std::to_string(i) + ".wav");
    const int task = enc_->AddTask(in);
    if (task < 0 || enc_->SetOutput(task, Path("out" + std::to_string(i) + ".mp3"), kMp3, "") < 0) {
      if (firstError.empty()) firstError = "row " + std::to_string(i) + ": " + enc_->LastErrMsg();
      if (task >= 0) enc_->RemoveTask(task);
      continue;
    }
    ++configured;
  }
  EXPECT_EQ(configured, kFiles) << firstError;
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal(1700 * 1000));
  int finished = 0;
  std::string failure;
  for (const TEnd& e : Ends()) {
    if (e.task < 0) continue;
    if (e.finished && e.msg.empty())
      ++finished;
    else if (failure.empty())
      failure = "task " + std::to_string(e.task) + ": " + e.msg;
  }
  EXPECT_EQ(finished, configured) << failure;
  for (int i = 0; i < kFiles; i += 499) {
    SCOPED_TRACE(i);
    std::error_code ec;
    EXPECT_GT(fs::file_size(Path("out" + std::to_string(i) + ".mp3"), ec), 0u);
  }
}

}  // namespace
}  // namespace encoder_test
