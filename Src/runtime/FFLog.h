// The one logger of the process. Every media part writes its diagnostics here, and FFmpeg's
// own log arrives through a callback installed when avutil is loaded. A message that passes
// the level filter is handed to OnLog (on the main thread by default, the caller waiting for
// it) and, when enabled, appended to the log file. Messages are delivered one at a time and
// in order; a worker waiting for the main thread to deliver its message holds no lock that
// the main thread could need meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Src/runtime/FFBaseComponent.h"

enum TLogLevel : uint8_t { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// "Quiet" ... "Debug", as the log file writes them.
const char* LogLevelName(TLogLevel level);
// FFmpeg's numeric levels: llQuiet = -8, llPanic = 0, ... llDebug = 48; back again n / 8 + 1
// (truncating), clamped, so that FFmpeg's trace level becomes llDebug.
int LogLevelToAV(TLogLevel level);
TLogLevel AVToLogLevel(int avLevel);

struct TLogInfo {
  const void* Sender = nullptr;
  uintptr_t ThreadID = 0;  // the kernel's thread id
  TLogLevel LogLevel = llInfo;
  std::string LogMsg;
};

using TLogEvent = std::function<void(const void* Sender, int AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

class TFFLogger : public TFFBaseComponent {
 public:
  // At most one logger exists besides an auto-created one, which a new logger replaces.
  // Creating a second one raises std::logic_error
  // "Allow creating only one instance of TFFLogger.".
  explicit TFFLogger(void* owner = nullptr);
  ~TFFLogger() override;
  TFFLogger(const TFFLogger&) = delete;
  TFFLogger& operator=(const TFFLogger&) = delete;

  void Log(const void* sender, TLogLevel level, const std::string& msg);
  // printf-style; the text is formatted whatever its length.
  void Log(const void* sender, TLogLevel level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Installs FFmpeg's log callback and pushes the flags and level to avutil.
  void InstallAVLogCallback();
  // A level word ("quiet" ... "debug", any case) or FFmpeg's number; anything else raises
  // std::invalid_argument "'<arg>' is not a valid integer value".
  void OptLogLevel(const std::string& arg);
  // Empties the log file: an open file is truncated and written again from its start, a
  // closed one is deleted.
  void ClearLogFile();

  bool Active() const { return FActive; }
  void SetActive(bool value);
  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel value);
  // One file per process, whichever logger sets it.
  std::string LogFile() const;
  void SetLogFile(const std::string& value);
  bool LogToFile() const;
  void SetLogToFile(bool value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool value) { FTriggerEventInMainThread = value; }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent value);
  // FFmpeg's log flags (1 = fold repeated lines).
  int LogFlags() const { return FLogFlags; }
  void SetLogFlags(int value);

  bool AutoCreated() const { return FAutoCreated; }
  void* Owner() const { return FOwner; }

 private:
  friend TFFLogger& FFLogger();
  friend class TFFLogDelivery;

  void RedoSkipTest();
  // Queues the message and waits until it has been delivered (see FFLog_Delivery.cpp).
  void Deliver(TLogInfo info);

  void* FOwner;
  bool FAutoCreated = false;
  std::atomic<bool> FSkip{true};  // nothing would receive a message
  std::atomic<bool> FActive{true};
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<int> FLogFlags;
  std::atomic<TLogLevel> FLogLevel;
  TLogInfo FLogInfo;  // the message being delivered
  TLogEvent FOnLog;
  std::atomic<bool> FHasOnLog{false};  // read by workers without taking the logger lock
};

// The logger of the process; creates one (marked auto-created) when none exists.
TFFLogger& FFLogger();
