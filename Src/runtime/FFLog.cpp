/*
 * Implements the process's one logger. A singleton pointer sits behind its own recursive lock;
 * FFLogger() creates an auto-created logger on demand, and a later explicitly built logger
 * replaces it. Log filters by the skip flag and the level, formats the text and hands it to
 * Deliver, which queues it and waits until it is delivered. Setters that change whether anything
 * would receive a message recompute FSkip under the logger lock. The level and flag setters also
 * push FFmpeg's values to avutil once its functions are bound.
 */
#include "Src/runtime/FFLog.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLogInternal.h"
#include "platform/Format.h"

namespace {

const char* const kLevelNames[] = {"Quiet", "Panic", "Fatal", "Error",
                                   "Warning", "Info", "Verbose", "Debug"};

std::recursive_mutex& SingletonLock() {
  // Allocated and never freed, so the lock stays usable while other static destructors run, the
  // reaper below among them.
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

TFFLogger* gLogger = nullptr;

// Frees the auto-created logger when the process ends; a logger with an owner is its
// owner's to free.
struct TAutoLoggerReaper {
  ~TAutoLoggerReaper() {
    std::lock_guard lock(SingletonLock());
    if (gLogger && gLogger->AutoCreated()) delete gLogger;
  }
} gReaper;

}  // namespace

const char* LogLevelName(TLogLevel level) {
  // The enum is unsigned, so only the upper bound needs checking; any value above llDebug gives
  // "Unknown".
  return level <= llDebug ? kLevelNames[level] : "Unknown";
}

// Example: llQuiet (0) gives -8, llError (3) gives 16, llDebug (7) gives 48.
int LogLevelToAV(TLogLevel level) { return (static_cast<int>(level) - 1) * 8; }

TLogLevel AVToLogLevel(int avLevel) {
  // Division truncates toward zero. Example: -8 / 8 + 1 = 0 gives llQuiet, 20 / 8 + 1 = 3 gives
  // llError, and FFmpeg's trace level 56 gives 8, which is clamped to llDebug.
  return static_cast<TLogLevel>(std::clamp(avLevel / 8 + 1, 0, static_cast<int>(llDebug)));
}

TFFLogger::TFFLogger(void* owner) : FOwner(owner) {
  TFFLogger* replaced = nullptr;
  {
    std::lock_guard lock(SingletonLock());
    // Only an auto-created logger may be displaced; any other live logger makes this constructor
    // throw before it registers itself.
    if (gLogger && gLogger->FAutoCreated) {
      replaced = gLogger;
      gLogger = nullptr;
    }
    if (gLogger) throw std::logic_error("Allow creating only one instance of TFFLogger.");
    // Starts from the flags and level last recorded for avutil, so a new logger keeps what an
    // earlier one pushed.
    FLogFlags = fflog_internal::AVFlags();
    FLogLevel = AVToLogLevel(fflog_internal::AVLevel());
    gLogger = this;
  }
  // Outside the singleton lock: its destructor takes the logger lock, and a handler running
  // under the logger lock may ask for the singleton.
  delete replaced;
}

TFFLogger::~TFFLogger() {
  {
    std::lock_guard lock(SingletonLock());
    if (gLogger == this) gLogger = nullptr;
  }
  fflog_internal::Forget(this);
  fflog_internal::CloseLogFile();
}

TFFLogger& FFLogger() {
  std::lock_guard lock(SingletonLock());
  if (!gLogger) {
    auto* logger = new TFFLogger(nullptr);
    // The constructor has already stored itself in gLogger. The recursive lock is still held here,
    // so no other thread sees the logger before it is marked.
    logger->FAutoCreated = true;
  }
  return *gLogger;
}

void TFFLogger::RedoSkipTest() {
  std::lock_guard lock(fflog_internal::LoggerLock());
  const bool toFile = fflog_internal::LogToFileFlag() && !fflog_internal::LogFileName().empty();
  // Skips when the logger is inactive, or when neither a handler nor a file would get the message;
  // a file needs both the switch and a name.
  FSkip = !(FActive && (FOnLog || toFile));
}

void TFFLogger::Log(const void* sender, TLogLevel level, const std::string& msg) {
  // Checked without any lock, since both fields are atomics; a filtered message costs no
  // formatting.
  if (FSkip || level > FLogLevel) return;
  Deliver({sender, fflog_internal::CurrentThreadId(), level, msg});
}

void TFFLogger::Log(const void* sender, TLogLevel level, const char* format, ...) {
  if (FSkip || level > FLogLevel) return;
  va_list args;
  va_start(args, format);
  std::string text = platform::FormatV(format, args);
  va_end(args);
  Deliver({sender, fflog_internal::CurrentThreadId(), level, std::move(text)});
}

void TFFLogger::Deliver(TLogInfo info) {
  fflog_internal::Complete(fflog_internal::Enqueue(this, std::move(info)));
}

void TFFLogger::OptLogLevel(const std::string& arg) {
  static const char* const kWords[] = {"quiet", "panic", "fatal", "error",
                                       "warning", "info", "verbose", "debug"};
  std::string lower = arg;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (int i = 0; i < 8; ++i) {
    if (lower == kWords[i]) {
      SetLogLevel(static_cast<TLogLevel>(i));
      return;
    }
  }
  // A number must fill the whole argument: "16x" fails, and so does a stoi exception (no digits,
  // or out of range). Example: "32" gives 32 / 8 + 1 = 5, which is llInfo.
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(arg, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != arg.size())
    throw std::invalid_argument("'" + arg + "' is not a valid integer value");
  SetLogLevel(AVToLogLevel(value));
}

void TFFLogger::ClearLogFile() { fflog_internal::ClearLogFile(); }

void TFFLogger::SetActive(bool value) {
  std::lock_guard lock(fflog_internal::LoggerLock());
  FActive = value;
  RedoSkipTest();
}

void TFFLogger::SetLogLevel(TLogLevel value) {
  // An unchanged level is not pushed again; InstallAVLogCallback pushes the current level anyway.
  if (value == FLogLevel) return;
  FLogLevel = value;
  // Before avutil is bound, only the field changes.
  if (av::av_log_set_level) {
    fflog_internal::SetAVLevel(LogLevelToAV(value));
    av::av_log_set_level(LogLevelToAV(value));
  }
}

std::string TFFLogger::LogFile() const {
  std::lock_guard lock(fflog_internal::LoggerLock());
  return fflog_internal::LogFileName();
}

void TFFLogger::SetLogFile(const std::string& value) {
  std::lock_guard lock(fflog_internal::LoggerLock());
  if (value == fflog_internal::LogFileName()) return;
  fflog_internal::LogFileName() = value;
  // Changing the target closes the current file and recomputes FSkip, since a file receiver may
  // appear or vanish.
  fflog_internal::CloseLogFile();
  RedoSkipTest();
}

bool TFFLogger::LogToFile() const {
  std::lock_guard lock(fflog_internal::LoggerLock());
  return fflog_internal::LogToFileFlag();
}

void TFFLogger::SetLogToFile(bool value) {
  std::lock_guard lock(fflog_internal::LoggerLock());
  if (value == fflog_internal::LogToFileFlag()) return;
  fflog_internal::LogToFileFlag() = value;
  fflog_internal::CloseLogFile();
  RedoSkipTest();
}

TLogEvent TFFLogger::OnLog() const {
  std::lock_guard lock(fflog_internal::LoggerLock());
  return FOnLog;
}

void TFFLogger::SetOnLog(TLogEvent value) {
  std::lock_guard lock(fflog_internal::LoggerLock());
  FOnLog = std::move(value);
  FHasOnLog = static_cast<bool>(FOnLog);
  RedoSkipTest();
}

void TFFLogger::SetLogFlags(int value) {
  if (value == FLogFlags) return;
  FLogFlags = value;
  fflog_internal::SetAVFlags(value);
  if (av::av_log_set_flags) av::av_log_set_flags(value);
}

void TFFLogger::InstallAVLogCallback() {
  // Raises until avutil's callback and level functions are bound.
  if (!av::av_log_set_callback || !av::av_log_set_level)
    throw std::logic_error("Assertion failure");
  fflog_internal::InstallCallback();
  fflog_internal::SetAVFlags(FLogFlags);
  if (av::av_log_set_flags) av::av_log_set_flags(FLogFlags);
  fflog_internal::SetAVLevel(LogLevelToAV(FLogLevel));
  av::av_log_set_level(LogLevelToAV(FLogLevel));
}
