// Delivery of log messages. Every message joins one queue and is delivered from it in order,
// one at a time, under the logger lock. When OnLog must run on the main thread, a worker asks
// the main thread to drain the queue and waits for its own message; it holds no lock while it
// waits, so a main thread that logs meanwhile (and drains the queue itself) never blocks on
// it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <deque>
#include <stdexcept>

#include "Src/runtime/FFLogInternal.h"
#include "platform/FileUtil.h"
#include "platform/MainThread.h"

// Reaches into the logger for its handler and the message being delivered.
class TFFLogDelivery {
 public:
  static void DeliverOne(const fflog_internal::TPendingLog& item) {
    TFFLogger& logger = *item.Logger;
    logger.FLogInfo = item.Info;
    const TLogInfo& info = logger.FLogInfo;
    if (logger.FOnLog)
      logger.FOnLog(info.Sender, static_cast<int>(info.ThreadID), info.LogLevel, info.LogMsg);
    fflog_internal::WriteLogLine(info);
  }
  static bool Skip(const TFFLogger& logger) { return logger.FSkip; }
  static bool ViaMainThread(const TFFLogger& logger) {
    return logger.FTriggerEventInMainThread && logger.FHasOnLog;
  }
};

namespace fflog_internal {
namespace {

struct TQueue {
  std::mutex Lock;
  std::condition_variable Delivered;
  std::deque<std::shared_ptr<TPendingLog>> Items;
};

TQueue& Queue() {
  static TQueue* queue = new TQueue();  // workers may still log while the process ends
  return *queue;
}

thread_local bool tlDraining = false;

struct TFileState {
  std::string Name;
  bool ToFile = false;
  int Fd = -1;
};

TFileState& File() {
  static TFileState* file = new TFileState();
  return *file;
}

void MarkDone(const std::shared_ptr<TPendingLog>& item) {
  {
    std::lock_guard lock(Queue().Lock);
    item->Done = true;
  }
  Queue().Delivered.notify_all();
}

// Delivers every queued message in order. A drain that the delivery itself starts (an OnLog
// handler that logs) returns at once: the outer drain delivers that message next.
// Off the main thread, a message meant for the main thread (OnLog was set while others were
// queued) stops the drain: the main thread delivers it and whatever follows, in order.
void Drain() {
  if (tlDraining) return;
  const bool onMainThread = platform::IsMainThread();
  std::lock_guard deliver(LoggerLock());
  tlDraining = true;
  struct TReset {
    ~TReset() { tlDraining = false; }
  } reset;
  for (;;) {
    std::shared_ptr<TPendingLog> item;
    {
      std::lock_guard lock(Queue().Lock);
      if (Queue().Items.empty()) break;
      item = Queue().Items.front();
      if (item->ViaMainThread && !onMainThread) break;
      Queue().Items.pop_front();
    }
    try {
      TFFLogDelivery::DeliverOne(*item);
    } catch (...) {
      item->Error = std::current_exception();
    }
    MarkDone(item);
  }
}

std::string TimeText() {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

}  // namespace

std::recursive_mutex& LoggerLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

bool WouldDeliver(const TFFLogger& logger) { return !TFFLogDelivery::Skip(logger); }

std::shared_ptr<TPendingLog> Enqueue(TFFLogger* logger, TLogInfo info) {
  auto item = std::make_shared<TPendingLog>();
  item->Logger = logger;
  item->Info = std::move(info);
  // Decided now, while the caller vouches for the logger; a worker then never needs the
  // logger (or its lock) again before the main thread has delivered the message.
  item->ViaMainThread = TFFLogDelivery::ViaMainThread(*logger);
  std::lock_guard lock(Queue().Lock);
  Queue().Items.push_back(item);
  return item;
}

void Complete(const std::shared_ptr<TPendingLog>& item) {
  if (item->ViaMainThread && !platform::IsMainThread())
    platform::Synchronize([] { Drain(); });
  else
    Drain();
  // Inside a delivery on this thread the message waits for the outer drain; waiting for it
  // here would wait for ourselves.
  if (tlDraining) return;
  {
    std::unique_lock lock(Queue().Lock);
    Queue().Delivered.wait(lock, [&] { return item->Done; });
  }
  if (item->Error) std::rethrow_exception(item->Error);
}

void Forget(TFFLogger* logger) {
  std::lock_guard deliver(LoggerLock());
  std::deque<std::shared_ptr<TPendingLog>> dropped;
  {
    std::lock_guard lock(Queue().Lock);
    auto& items = Queue().Items;
    for (auto it = items.begin(); it != items.end();) {
      if ((*it)->Logger == logger) {
        dropped.push_back(*it);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& item : dropped) MarkDone(item);
}

std::string& LogFileName() { return File().Name; }
bool& LogToFileFlag() { return File().ToFile; }

void CloseLogFile() {
  std::lock_guard lock(LoggerLock());
  if (File().Fd >= 0) ::close(File().Fd);
  File().Fd = -1;
}

void ClearLogFile() {
  std::lock_guard lock(LoggerLock());
  if (File().Fd >= 0) {
    // The file is opened for appending, so the next line lands at offset 0 again.
    if (::ftruncate(File().Fd, 0) != 0)
      throw std::runtime_error("Cannot clear file \"" + File().Name + "\". " + std::strerror(errno));
  } else if (!File().Name.empty() && platform::FileExists(File().Name)) {
    ::unlink(File().Name.c_str());
  }
}

void WriteLogLine(const TLogInfo& info) {
  std::lock_guard lock(LoggerLock());
  if (!File().ToFile || File().Name.empty()) return;
  if (File().Fd < 0) {
    const int fd = ::open(File().Name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      throw std::runtime_error("Cannot open file \"" + File().Name + "\". " + std::strerror(errno));
    File().Fd = fd;
  }
  char head[64];
  std::snprintf(head, sizeof head, " [%.8x] %s: ", static_cast<unsigned>(info.ThreadID),
                LogLevelName(info.LogLevel));
  // One write per line, straight to the file: nothing is lost when the program crashes.
  const std::string line = TimeText() + head + info.LogMsg + "\r\n";
  if (!platform::WriteAll(File().Fd, line.data(), line.size()))
    throw std::runtime_error("Cannot write file \"" + File().Name + "\". " + std::strerror(errno));
}

}  // namespace fflog_internal
