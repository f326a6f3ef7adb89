// Locks, events and semaphores with the semantics the media code was designed around:
// re-entrant critical sections, manual- and auto-reset events, waits in milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Re-entrant, like the critical sections the components were written against.
using TCriticalSection = std::recursive_mutex;
using TLock = std::lock_guard<std::recursive_mutex>;

enum class TWaitResult { wrSignaled, wrTimeout };

// Negative timeouts wait for ever.
constexpr int64_t INFINITE_WAIT = -1;

class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : manual_(manualReset), signaled_(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(int64_t timeoutMs = INFINITE_WAIT);
  bool IsSet() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  const bool manual_;
  bool signaled_;
};

class TSemaphore {
 public:
  TSemaphore(int initialCount, int maximumCount) : count_(initialCount), max_(maximumCount) {}
  TSemaphore(const TSemaphore&) = delete;
  TSemaphore& operator=(const TSemaphore&) = delete;

  // False (and no change) when the count would pass the maximum.
  bool Release(int count = 1);
  TWaitResult WaitFor(int64_t timeoutMs = INFINITE_WAIT);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_;
  const int max_;
};

}  // namespace platform
