/*
 * Implements the event and the semaphore on a mutex and a condition variable. Every wait goes
 * through WaitUntil, whose predicate is checked again on each wake, so a spurious wake-up never
 * ends a wait. An auto-reset event is cleared by the waiter that takes it.
 */
#include "platform/Sync.h"

#include <chrono>

namespace platform {

namespace {
template <class Pred>
bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t timeoutMs,
               Pred pred) {
  // A negative timeout waits with no limit, so this branch can only report success.
  if (timeoutMs < 0) {
    cond.wait(lock, pred);
    return true;
  }
  return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}
}  // namespace

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  if (manual_) {
    cond_.notify_all();
  } else {
    // Only one waiter of an auto-reset event can take the signal, because WaitFor clears it again,
    // so waking one is enough.
    cond_.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

TWaitResult TEvent::WaitFor(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(cond_, lock, timeoutMs, [this] { return signaled_; })) return TWaitResult::wrTimeout;
  // Clearing here, under the lock, lets exactly one waiter pass per SetEvent; a second waiter
  // finds signaled_ false and keeps waiting.
  if (!manual_) signaled_ = false;
  return TWaitResult::wrSignaled;
}

bool TSemaphore::Release(int count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With count_ 2 and max_ 3, Release(2) would make 4 and is refused whole; zero or negative
    // counts are refused too.
    if (count <= 0 || count_ + count > max_) return false;
    count_ += count;
  }
  // Several units may have been added, so all waiters are woken; each re-checks count_ > 0 under
  // the lock.
  cond_.notify_all();
  return true;
}

TWaitResult TSemaphore::WaitFor(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(cond_, lock, timeoutMs, [this] { return count_ > 0; })) return TWaitResult::wrTimeout;
  --count_;
  return TWaitResult::wrSignaled;
}

}  // namespace platform
