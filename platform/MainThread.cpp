#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct PendingCall {
  std::function<void()> call;
  // Set for synchronous calls: the poster waits on it.
  std::shared_ptr<struct SyncState> sync;
};

struct SyncState {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  std::exception_ptr error;
};

struct Queue_ {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PendingCall> calls;
  std::function<void()> wake;
  std::function<void()> pump;
  std::thread::id mainId = std::this_thread::get_id();
};

Queue_& Q() {
  static Queue_* q = new Queue_();  // never destroyed: workers may post during shutdown
  return *q;
}

// Touch the queue during static initialisation so that the main thread is recorded.
const bool kRecordedMainThread = (Q(), true);

void Post(PendingCall pending) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(Q().mutex);
    Q().calls.push_back(std::move(pending));
    wake = Q().wake;
  }
  Q().arrived.notify_all();
  if (wake) wake();
}

}  // namespace

void SetMainThread() {
  std::lock_guard<std::mutex> lock(Q().mutex);
  Q().mainId = std::this_thread::get_id();
}

bool IsMainThread() {
  std::lock_guard<std::mutex> lock(Q().mutex);
  return Q().mainId == std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  auto state = std::make_shared<SyncState>();
  Post({call, state});
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cond.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}

void Queue(std::function<void()> call) {
  if (IsMainThread()) {
    call();
    return;
  }
  Post({std::move(call), nullptr});
}

bool CheckSynchronize(int64_t timeoutMs) {
  if (!IsMainThread()) return false;
  size_t pending;
  {
    std::unique_lock<std::mutex> lock(Q().mutex);
    if (timeoutMs > 0 && Q().calls.empty()) {
      Q().arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [] { return !Q().calls.empty(); });
    }
    pending = Q().calls.size();
  }
  // Taken one at a time: a call that waits for a later one (draining meanwhile) must find it
  // still in the queue, not in a batch of this drain that runs only after it.
  bool ran = false;
  for (size_t i = 0; i < pending; i++) {
    PendingCall call;
    {
      std::lock_guard<std::mutex> lock(Q().mutex);
      if (Q().calls.empty()) break;
      call = std::move(Q().calls.front());
      Q().calls.pop_front();
    }
    ran = true;
    std::exception_ptr error;
    try {
      call.call();
    } catch (...) {
      error = std::current_exception();
    }
    if (call.sync) {
      {
        std::lock_guard<std::mutex> lock(call.sync->mutex);
        call.sync->error = error;
        call.sync->done = true;
      }
      call.sync->cond.notify_all();
    }
    // A queued call has nobody to report to; its exception is dropped like an unhandled
    // exception in a posted message would be.
  }
  return ran;
}

void SetWakeMainThread(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(Q().mutex);
  Q().wake = std::move(hook);
}

void SetMessagePump(std::function<void()> pump) {
  std::lock_guard<std::mutex> lock(Q().mutex);
  Q().pump = std::move(pump);
}

void RunMessagePump() {
  std::function<void()> pump;
  {
    std::lock_guard<std::mutex> lock(Q().mutex);
    pump = Q().pump;
  }
  if (pump) pump();
}

bool WaitDraining(const std::function<bool()>& done, int64_t timeoutMs, int64_t sliceMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const bool onMain = IsMainThread();
  if (sliceMs <= 0) sliceMs = 1;
  for (;;) {
    if (done()) return true;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    if (onMain) {
      CheckSynchronize(sliceMs);
      RunMessagePump();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(sliceMs));
    }
  }
}

}  // namespace platform
