// Logger internals shared between its sources: the delivery queue and the FFmpeg side.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Src/runtime/FFLog.h"

class TFFLogger;

namespace fflog_internal {

struct TPendingLog {
  TFFLogger* Logger = nullptr;
  TLogInfo Info;
  bool ViaMainThread = false;  // OnLog must run on the main thread
  std::exception_ptr Error;
  bool Done = false;
};

// Queues a message; the order of the queue is the order of delivery.
std::shared_ptr<TPendingLog> Enqueue(TFFLogger* logger, TLogInfo info);
// Delivers the queue (on the main thread when the logger says so) and waits until `item`
// is delivered; rethrows what its delivery raised.
void Complete(const std::shared_ptr<TPendingLog>& item);
// False while nothing would receive a message of `logger`.
bool WouldDeliver(const TFFLogger& logger);
// Pending messages of a logger that goes away are dropped.
void Forget(TFFLogger* logger);

// The logger lock: held while messages are delivered and by the property setters. Never
// held while waiting for the main thread.
std::recursive_mutex& LoggerLock();

// The log file (one per process), guarded by the logger lock.
std::string& LogFileName();
bool& LogToFileFlag();
void CloseLogFile();
void ClearLogFile();
void WriteLogLine(const TLogInfo& info);

// FFmpeg's level and flags as last pushed to avutil.
int AVLevel();
void SetAVLevel(int level);
int AVFlags();
void SetAVFlags(int flags);
void InstallCallback();
uintptr_t CurrentThreadId();
// Forgets every thread's unfinished FFmpeg text and the repeat state.
void ClearPendingLines();

}  // namespace fflog_internal
