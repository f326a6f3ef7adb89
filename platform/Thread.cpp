#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/MainThread.h"

namespace platform {

int NiceOfPriority(TThreadPriority APriority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  int level = static_cast<int>(APriority);
  if (level < tpIdle) level = tpIdle;
  if (level > tpTimeCritical) level = tpTimeCritical;
  return kNice[level];
}

bool SetCurrentThreadPriority(TThreadPriority APriority, std::string* AError) {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id sets only it.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), NiceOfPriority(APriority)) == 0)
    return true;
  if (AError) *AError = std::system_category().message(errno);
  return false;
}

TOwnedThread::~TOwnedThread() { Join(); }

void TOwnedThread::Start(std::function<void()> body) {
  Join();
  terminated_ = false;
  running_ = true;
  finished_.ResetEvent();
  // The body may lead another thread to Join or ask Id before the assignment below is done:
  // it starts only once thread_ is written.
  std::lock_guard<std::mutex> assigning(start_lock_);
  thread_ = std::thread([this, body = std::move(body)] {
    { std::lock_guard<std::mutex> assigned(start_lock_); }
    try {
      body();
    } catch (...) {
      // A body reports its own errors; one that escapes must not end the process.
    }
    running_ = false;
    finished_.SetEvent();
  });
}

bool TOwnedThread::Join(int64_t timeoutMs) {
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  if (!WaitDraining([this] { return finished_.IsSet(); }, timeoutMs, 5)) return false;
  // Another owner may have joined it meanwhile: a call served while this one waited, or
  // another thread ending the same work.
  std::lock_guard<std::mutex> joining(start_lock_);
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace platform
