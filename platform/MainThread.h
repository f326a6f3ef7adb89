// The main-thread call queue: how worker threads get code run on the thread that owns the
// windows. A synchronous call blocks its worker until the main thread has run it and rethrows
// what it threw; a queued call returns at once. The application drains the queue when woken;
// tests drain it themselves. Any main-thread wait that a worker may be blocked on must keep
// draining (see WaitDraining), or the two dead-lock.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The thread that ran static initialisation is the main thread until this names another.
void SetMainThread();
bool IsMainThread();

// Runs `call` on the main thread and waits for it; inline when already there.
void Synchronize(const std::function<void()>& call);
// Runs `call` on the main thread later; inline when already there.
void Queue(std::function<void()> call);

// Main thread only: runs the calls pending now. With a timeout, first waits up to that long
// for one to arrive. True when at least one call ran.
bool CheckSynchronize(int64_t timeoutMs = 0);

// Called from the posting thread whenever a call is added, so that an event loop can wake up
// and drain. Empty by default.
void SetWakeMainThread(std::function<void()> hook);

// Window-message pumping: the application installs its event processing here.
void SetMessagePump(std::function<void()> pump);
void RunMessagePump();

// Waits until `done` returns true, draining the queue (and pumping messages) every `sliceMs`
// when called on the main thread. False on timeout; a negative timeout waits for ever.
bool WaitDraining(const std::function<bool()>& done, int64_t timeoutMs = -1, int64_t sliceMs = 10);

}  // namespace platform
