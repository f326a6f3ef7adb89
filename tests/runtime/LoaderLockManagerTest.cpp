// The lock-manager callback, driven the way an FFmpeg that asks for a lock manager drives it.
#include <atomic>
#include <regex>
#include <thread>

#include "LoaderTestSupport.h"
#include "Src/runtime/FFLoadInternal.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"

using namespace loader_test;

namespace {

// The second argument of the callback, in the order of FFmpeg's lock operations.
enum { opCreate = 0, opObtain = 1, opRelease = 2, opDestroy = 3 };

// Pumps CheckSynchronize in 5 ms slices until ms have passed, so log lines queued by other threads
// are delivered on this thread.
void DrainFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) platform::CheckSynchronize(5);
}

// Calls the loader's static lock-manager callback directly with the mutex slot and the operation.
int Call(void** mutex, int op) { return TFFLoader::LockManagerCallback(mutex, op); }

class LockManagerTest : public LoggerFixture {};

TEST_F(LockManagerTest, MutexLifeCycleIsLoggedWithOneMutexNumber) {
  // Each created mutex adds one lock node, and destroy removes it again.
  const int nodes = ffload_internal::LockNodeCount();
  void* mutex = nullptr;
  ASSERT_EQ(Call(&mutex, opCreate), 0);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(ffload_internal::LockNodeCount(), nodes + 1);
  EXPECT_EQ(Call(&mutex, opObtain), 0);
  EXPECT_EQ(Call(&mutex, opRelease), 0);
  EXPECT_EQ(Call(&mutex, opDestroy), 0);
  EXPECT_EQ(ffload_internal::LockNodeCount(), nodes);

  const auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  std::smatch m;
  const std::string first = records[0].Msg;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(\[lock manager\] mutex \[(-?\d+)\] created\.)"))) << first;
  const std::string id = m[1];
  EXPECT_EQ(records[1].Msg, "[lock manager] mutex [" + id + "] obtained.");
  // The release line reads "release.", not "released.".
  EXPECT_EQ(records[2].Msg, "[lock manager] mutex [" + id + "] release.");
  EXPECT_EQ(records[3].Msg, "[lock manager] mutex [" + id + "] destroyed.");
  for (const auto& r : records) {
    EXPECT_EQ(r.Level, llDebug);
    EXPECT_EQ(r.Sender, nullptr);
  }
}

TEST_F(LockManagerTest, MisuseIsRefusedWithItsText) {
  const int nodes = ffload_internal::LockNodeCount();
  // At llError the debug lines for create and destroy are dropped, leaving only the seven error
  // lines.
  logger_->SetLogLevel(llError);
  void* mutex = nullptr;
  ASSERT_EQ(Call(&mutex, opCreate), 0);
  EXPECT_EQ(Call(&mutex, opCreate), -1);
  EXPECT_EQ(Call(&mutex, opRelease), -1) << "released without being obtained";
  EXPECT_EQ(Call(&mutex, 7), -1);
  // The expected text shows 200 reported as −56, that is 200 − 256, the value as a signed byte.
  EXPECT_EQ(Call(&mutex, 200), -1);
  EXPECT_EQ(Call(&mutex, opDestroy), 0);

  // A pointer FFmpeg never had a mutex for: a node without mutex, freed again on destroy.
  void* empty = nullptr;
  // A null slot has no mutex. Obtain, release and destroy each fail with "mutex not available",
  // and the node count ends where it began.
  EXPECT_EQ(Call(&empty, opObtain), -1);
  EXPECT_EQ(Call(&empty, opRelease), -1);
  EXPECT_EQ(Call(&empty, opDestroy), -1);
  EXPECT_EQ(ffload_internal::LockNodeCount(), nodes);

  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 7u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(messages[0], m,
                               std::regex(R"(\[lock manager\] error, mutex \[(-?\d+)\] already exist\.)")))
      << messages[0];
  const std::string id = m[1];
  EXPECT_EQ(messages[1], "[lock manager] error, could not release mutex [" + id +
                             "]: Attempt to release mutex not owned by caller.");
  EXPECT_EQ(messages[2], "[lock manager] error, invalid mutex operation 7.");
  EXPECT_EQ(messages[3], "[lock manager] error, invalid mutex operation -56.");
  for (int i = 4; i < 7; ++i) EXPECT_EQ(messages[i], "[lock manager] error, mutex not available.");
}

TEST_F(LockManagerTest, MutexExcludesOtherThreadsAndIsReentrant) {
  logger_->SetLogLevel(llError);
  void* mutex = nullptr;
  ASSERT_EQ(Call(&mutex, opCreate), 0);
  ASSERT_EQ(Call(&mutex, opObtain), 0);
  ASSERT_EQ(Call(&mutex, opObtain), 0) << "the owner may obtain it again";

  std::atomic<bool> obtained{false};
  // foreignRelease starts at 1, so reading −1 later shows that the other thread's release really
  // ran and was refused.
  std::atomic<int> foreignRelease{1};
  platform::TOwnedThread other;
  other.Start([&] {
    // The other thread does not own the mutex, so its release fails, and its obtain then blocks
    // until both owner releases are done.
    foreignRelease = Call(&mutex, opRelease);
    Call(&mutex, opObtain);
    obtained = true;
    Call(&mutex, opRelease);
  });
  // The other thread's error line comes to this thread for delivery.
  DrainFor(100);
  // 100 ms of draining gives the other thread time to block on obtain, and delivers its error
  // line.
  EXPECT_FALSE(obtained) << "obtained while another thread owns it";
  EXPECT_EQ(Call(&mutex, opRelease), 0);
  DrainFor(50);
  // The owner obtained twice, so it stays the owner until the second release.
  EXPECT_FALSE(obtained) << "one release of two must keep it owned";
  EXPECT_EQ(Call(&mutex, opRelease), 0);
  ASSERT_TRUE(other.Join(10000));
  EXPECT_TRUE(obtained);
  EXPECT_EQ(foreignRelease, -1);
  EXPECT_EQ(Call(&mutex, opDestroy), 0);
}

// After BeginFinalization the callback answers 0 to every operation. Create leaves the slot null,
// and no lock nodes remain.
TEST(LockManagerFinalizingTest, AnswersZeroOnceTheProcessEnds) {
  // The death test runs the block in a child process, and the exit code reports whether every
  // check held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* held = nullptr;
        TFFLoader::LockManagerCallback(&held, opCreate);
        ffload_internal::BeginFinalization();
        void* fresh = nullptr;
        const bool ok = ffload_internal::LockNodeCount() == 0 &&
                        TFFLoader::LockManagerCallback(&fresh, opCreate) == 0 && fresh == nullptr &&
                        TFFLoader::LockManagerCallback(&held, opObtain) == 0 &&
                        TFFLoader::LockManagerCallback(&held, 42) == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
