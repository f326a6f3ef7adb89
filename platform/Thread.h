// A worker thread owned by the object that starts it and always joined, never left to free
// itself. Joining from the main thread keeps draining the main-thread queue, because the
// worker may be blocked in a synchronous call to the main thread. Also the seven priority
// levels of a thread and their nice values.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Sync.h"

namespace platform {

enum TThreadPriority : int { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The nice value a level stands for: 19, 10, 5, 0, -5, -10, -15 (levels outside the range
// are taken as the nearest one).
int NiceOfPriority(TThreadPriority APriority);
// Gives the calling thread (only it) the level's nice value. A value below the thread's
// present one needs the right to raise priorities (CAP_SYS_NICE or RLIMIT_NICE); without it
// the thread keeps its value and the result is false, with the system's reason in AError.
bool SetCurrentThreadPriority(TThreadPriority APriority, std::string* AError = nullptr);

class TOwnedThread {
 public:
  TOwnedThread() = default;
  ~TOwnedThread();
  TOwnedThread(const TOwnedThread&) = delete;
  TOwnedThread& operator=(const TOwnedThread&) = delete;

  // Starts `body` on a new thread; the previous run (if any) is joined first.
  void Start(std::function<void()> body);
  // Asks the body to stop; the body polls Terminated().
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // True from Start until the body has returned.
  bool Running() const { return running_; }
  // Waits for the body to return and joins. False when the timeout passed first (the thread
  // stays joinable). A negative timeout waits for ever.
  bool Join(int64_t timeoutMs = -1);
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  std::mutex start_lock_;  // held while Start writes thread_
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  TEvent finished_{true, false};
};

}  // namespace platform
