// The main of every test program. CTest runs a program's tests a group at a time
// (scripts/test-groups.py); a group whose every test skipped itself (a corpus folder that is
// absent, a tool that is missing) exits with 77, which CTest shows as skipped rather than
// passed. A group with a failure fails as usual.
//
// When CADENZO_TEST_REPORT names a file, each test that ends adds "ended <Suite.Test>" to it
// and the run's end adds "done", so that the group's runner (scripts/run-test-group.py) sees
// the tests that a test ending the process took with it. Each line is one write to a file
// opened for appending: nothing is held in a buffer that an _exit would drop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

class TReportListener : public ::testing::EmptyTestEventListener {
 public:
  explicit TReportListener(int fd) : fd_(fd) {}
  void OnTestEnd(const ::testing::TestInfo& info) override {
    Write(std::string("ended ") + info.test_suite_name() + "." + info.name() + "\n");
  }
  void Done() { Write("done\n"); }

 private:
  void Write(const std::string& line) {
    // A short write of a line this small to a regular file does not happen; a failed one
    // leaves the line out, and the runner then fails the group, which is the safe side.
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }
  int fd_;
};

bool IsDeathTestChild(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A death test's child that runs this main again reports nothing: its test is the
  // parent's, which reports it.
  const bool deathTestChild = IsDeathTestChild(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  TReportListener* report = nullptr;
  const char* reportPath = std::getenv("CADENZO_TEST_REPORT");
  if (reportPath && *reportPath && !deathTestChild) {
    const int fd = ::open(reportPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(reportPath);
      return 1;
    }
    report = new TReportListener(fd);
    ::testing::UnitTest::GetInstance()->listeners().Append(report);
  }
  const int rc = RUN_ALL_TESTS();
  if (report) report->Done();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (rc == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) return 77;
  return rc;
}
