// A worker thread owned by the object that starts it and always joined, never left to free
// itself. Joining from the main thread keeps draining the main-thread queue, because the
// worker may be blocked in a synchronous call to the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Sync.h"

namespace platform {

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
