// The component's inspections of a task's files (InputCount, InputFiles, OutputFiles) while
// its runs go on: the run changes the job's lists of files on its worker (a waiting input
// opened again, every file freed when the run ends), and the main thread may ask at any
// moment. Each answer is the run's file or nothing, never a look into a record being freed.
// The fault this guards against is a race, so a run of the test meets it only when the
// threads happen to cross (most often under the sanitizers); nothing here waits on a clock.
#include <string>
#include <vector>

#include "tests/engine/EncoderTestSupport.h"

namespace encoder_test {
namespace {

TEST_F(EncoderComponentTest, InspectionsDuringRunsSeeTheRunsFilesOrNothing) {
  constexpr int kTasks = 24;
  const std::string in = Source("in.wav", 0.2);
  for (int i = 0; i < kTasks; ++i) ASSERT_GE(AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3")), 0);

  TWatchdog watchdog(std::chrono::seconds(120), "the inspections during the runs");
  enc_->Start(4);
  std::vector<int> counts(3, 0);  // answers seen: no input, one input, anything else
  const bool ended = platform::WaitDraining(
      [&] {
        // Many rounds between two turns of the queue, so that the main thread asks all the
        // time rather than once a slice.
        for (int round = 0; round < 200; ++round)
          for (int t = 0; t < kTasks; ++t) {
            const int inputs = enc_->InputCount(t);
            ++counts[inputs == 0 ? 0 : inputs == 1 ? 1 : 2];
            enc_->InputFiles(t, 0);
            enc_->OutputFiles(t, 0);
          }
        std::lock_guard lock(endMutex_);
        return !ends_.empty() && ends_.back().task == -1;
      },
      60000, 0);
  ASSERT_TRUE(ended) << "the run never ended";
  EXPECT_EQ(counts[2], 0) << "an input count that no task ever had";

  for (int t = 0; t < kTasks; ++t) {
    EXPECT_EQ(enc_->InputCount(t), 0) << t;
    EXPECT_EQ(enc_->InputFiles(t, 0), nullptr) << t;
    EXPECT_EQ(enc_->OutputFiles(t, 0), nullptr) << t;
  }
  for (const TEnd& e : Ends()) EXPECT_TRUE(e.task == -1 || e.finished) << e.task << ": " << e.msg;
}

}  // namespace
}  // namespace encoder_test
