// SyncCall and PumpMessages over the main-thread queue.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "Src/runtime/MyUtils.h"
#include "platform/MainThread.h"

namespace {

TEST(SyncCallTest, WorkerCallRunsOnTheMainThreadAndWaits) {
  // Makes this thread the one SyncCall targets; the later check that ranOn equals mainId depends
  // on it.
  platform::SetMainThread();
  const std::thread::id mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::atomic<bool> workerDone{false};
  bool sawResultAfterReturn = false;
  int value = 0;
  std::thread worker([&] {
    SyncCall([&] {
      ranOn = std::this_thread::get_id();
      value = 42;
    });
    // SyncCall returns only after the main thread has run the call.
    sawResultAfterReturn = value == 42;
    workerDone = true;
  });
  // The test thread keeps draining its queue while it waits: blocking on join instead would leave
  // the worker's SyncCall waiting for a call that nobody runs.
  ASSERT_TRUE(platform::WaitDraining([&] { return workerDone.load(); }, 10000));
  worker.join();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(sawResultAfterReturn);
}

TEST(SyncCallTest, ExceptionReachesTheWorker) {
  platform::SetMainThread();
  std::atomic<bool> workerDone{false};
  std::string caught;
  std::thread worker([&] {
    try {
      // The exception is thrown on the main thread and must come out of SyncCall in the worker,
      // with its message intact.
      SyncCall([] { throw std::runtime_error("Cannot ClearTasks while working."); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    workerDone = true;
  });
  ASSERT_TRUE(platform::WaitDraining([&] { return workerDone.load(); }, 10000));
  worker.join();
  EXPECT_EQ(caught, "Cannot ClearTasks while working.");
}

TEST(SyncCallTest, OnTheMainThreadRunsInlineAndRethrows) {
  platform::SetMainThread();
  int calls = 0;
  // Called on the main thread itself, the call has to run before SyncCall returns, so calls is
  // already 1 without any draining.
  SyncCall([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(SyncCall([] { throw std::logic_error("inline"); }), std::logic_error);
}

TEST(PumpMessagesTest, RunsTheInstalledPumpOnly) {
  int pumped = 0;
  platform::SetMessagePump([&] { ++pumped; });
  PumpMessages();
  EXPECT_EQ(pumped, 1);
  // With a null pump, PumpMessages must not call the earlier lambda again, so the count stays at
  // 1.
  platform::SetMessagePump(nullptr);
  PumpMessages();  // without an application this does nothing
  EXPECT_EQ(pumped, 1);
}

}  // namespace
