#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/MainThread.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

using namespace platform;

TEST(MainThread, SynchronizeRunsOnTheMainThreadAndRethrows) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> caught{false};
  TOwnedThread worker;
  worker.Start([&] {
    Synchronize([&] { ranOnMain = IsMainThread(); });
    try {
      Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  // Joining from the main thread must serve the worker's calls, or this would dead-lock.
  ASSERT_TRUE(worker.Join(10000));
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(caught);
}

TEST(MainThread, QueuedCallsRunInOrderWhenDrainedAndWakeTheLoop) {
  std::vector<int> order;
  std::atomic<int> wakes{0};
  SetWakeMainThread([&] { ++wakes; });
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) Queue([&order, i] { order.push_back(i); });
  });
  poster.join();
  SetWakeMainThread(nullptr);
  EXPECT_TRUE(order.empty());  // nothing runs before the main thread drains
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(wakes, 5);
  EXPECT_FALSE(CheckSynchronize());
}

// A call run by a drain may itself wait for a call posted after it (a handler that opens a
// file waits for the next playback's events): the nested drain must run it, also when the
// outer drain found both pending at once.
TEST(MainThread, ANestedDrainRunsTheCallsTheOuterDrainFoundPending) {
  std::atomic<bool> laterRan{false};
  bool waited = false;
  std::thread poster([&] {
    Queue([&] { waited = WaitDraining([&] { return laterRan.load(); }, 5000, 5); });
    Queue([&] { laterRan = true; });
  });
  poster.join();
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(waited) << "the nested drain did not run the call pending behind it";
  EXPECT_TRUE(laterRan);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(MainThread, WaitDrainingTimesOutAndReportsIt) {
  EXPECT_FALSE(WaitDraining([] { return false; }, 30, 5));
  EXPECT_TRUE(WaitDraining([] { return true; }, 0, 5));
}

TEST(Sync, AutoResetEventReleasesOneWaitAndManualStaysSet) {
  TEvent autoReset(false, false);
  EXPECT_EQ(autoReset.WaitFor(10), TWaitResult::wrTimeout);
  autoReset.SetEvent();
  EXPECT_EQ(autoReset.WaitFor(10), TWaitResult::wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(10), TWaitResult::wrTimeout);

  TEvent manual(true, true);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(Sync, SemaphoreRefusesToPassItsMaximum) {
  TSemaphore sem(0, 2);
  EXPECT_TRUE(sem.Release(2));
  EXPECT_FALSE(sem.Release(1));
  EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(sem.WaitFor(10), TWaitResult::wrTimeout);
}

TEST(Sync, CriticalSectionIsReentrant) {
  TCriticalSection cs;
  TLock outer(cs);
  TLock inner(cs);  // would dead-lock on a plain mutex
  SUCCEED();
}

TEST(OwnedThread, JoinWithTimeoutLeavesARunningThreadJoinable) {
  TEvent release(true, false);
  TOwnedThread worker;
  worker.Start([&] { release.WaitFor(); });
  EXPECT_TRUE(worker.Running());
  EXPECT_FALSE(worker.Join(20));
  release.SetEvent();
  EXPECT_TRUE(worker.Join(5000));
  EXPECT_FALSE(worker.Running());
}

// A join from the main thread serves queued calls while it waits; one of them may join the
// same thread (a player's handler ending what its caller is ending). Both joins return.
TEST(OwnedThread, JoinServedWhileAnotherJoinWaitsReturnsInBoth) {
  TOwnedThread worker;
  std::atomic<bool> innerJoining{false}, innerJoined{false};
  worker.Start([&] {
    Queue([&] {
      innerJoining = true;
      worker.Join();
      innerJoined = true;
    });
    while (!innerJoining) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_NO_THROW(worker.Join());
  EXPECT_TRUE(innerJoined);
  EXPECT_FALSE(worker.Running());
}
