// FFmpeg's side of the logger: the callback that avutil calls for every message. FFmpeg
// hands over lines in pieces, possibly from many threads at once, so each thread's unfinished
// text waits in its own item until a line feed completes it. Formatting and the folding of
// repeated lines happen under the callback lock; the finished lines are queued in that same
// order, and delivered (which may mean waiting for the main thread) after the lock is
// released, so FFmpeg calling back on the main thread never waits for a blocked worker.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <forward_list>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLogInternal.h"
#include "platform/Format.h"

namespace {

// The unfinished text of each thread that FFmpeg logs from. New items go to the head; an
// item lives until the list is cleared.
class TLogList {
 public:
  std::string& PendingOf(uintptr_t threadId) {
    for (TLogItem& item : items_)
      if (item.ThreadID == threadId) return item.LogMsg;
    items_.push_front({threadId, {}});
    return items_.front().LogMsg;
  }
  void Clear() {
    std::lock_guard lock(lock_);
    items_.clear();
  }

 private:
  struct TLogItem {
    uintptr_t ThreadID;
    std::string LogMsg;
  };
  std::forward_list<TLogItem> items_;
  std::mutex lock_;
};

struct TCallbackState {
  std::mutex Lock;  // the callback lock
  TLogList List;
  std::string Previous;  // the previous fragment, for folding repeats
  int RepeatCount = 0;
};

TCallbackState& Callback() {
  static TCallbackState* state = new TCallbackState();  // FFmpeg may log during shutdown
  return *state;
}

std::atomic<int> gAVLevel{AV_LOG_INFO};
std::atomic<int> gAVFlags{AV_LOG_SKIP_REPEATED};

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// "[name @ address] " of the object, after the one of its parent when it has one.
std::string Prefix(void* ptr) {
  std::string prefix;
  if (!ptr) return prefix;
  const AVClass* cls = *static_cast<AVClass**>(ptr);
  if (!cls) return prefix;
  char part[512];
  if (cls->parent_log_context_offset) {
    void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(ptr) +
                                             cls->parent_log_context_offset);
    if (parent && *static_cast<AVClass**>(parent)) {
      const AVClass* parentClass = *static_cast<AVClass**>(parent);
      std::snprintf(part, sizeof part, "[%s @ %p] ", parentClass->item_name(parent), parent);
      prefix += part;
    }
  }
  std::snprintf(part, sizeof part, "[%s @ %p] ", cls->item_name(ptr), ptr);
  return prefix + part;
}

void AVLogCallback(void* ptr, int level, const char* fmt, va_list vl) {
  if (level > gAVLevel.load(std::memory_order_relaxed)) return;
  std::vector<std::shared_ptr<fflog_internal::TPendingLog>> lines;
  try {
    TFFLogger* logger = &FFLogger();
    {
      TCallbackState& state = Callback();
      std::lock_guard lock(state.Lock);
      if (!fflog_internal::WouldDeliver(*logger)) return;
      const uintptr_t threadId = fflog_internal::CurrentThreadId();
      std::string& pending = state.List.PendingOf(threadId);
      std::string fragment = pending.empty() ? Prefix(ptr) : std::string();
      fragment += platform::FormatV(fmt, vl);
      const TLogLevel logLevel = AVToLogLevel(level);
      auto emit = [&](std::string text) {
        lines.push_back(fflog_internal::Enqueue(logger, {logger, threadId, logLevel, std::move(text)}));
      };
      if (gAVFlags & AV_LOG_SKIP_REPEATED) {
        if (!fragment.empty() && fragment.back() == '\n' && fragment == state.Previous) {
          ++state.RepeatCount;
          return;
        }
        if (state.RepeatCount > 2) {
          char counted[64];
          std::snprintf(counted, sizeof counted, " (repeated %d times)", state.RepeatCount);
          emit(Trim(state.Previous) + counted);
        } else if (state.RepeatCount == 2) {
          emit(Trim(state.Previous));
        }
        state.RepeatCount = 0;
        state.Previous = fragment;
      }
      pending += fragment;
      for (size_t feed; (feed = pending.find('\n')) != std::string::npos;) {
        emit(pending.substr(0, feed));
        pending.erase(0, feed + 1);
      }
    }
    for (const auto& line : lines) fflog_internal::Complete(line);
  } catch (...) {
    // Nothing may unwind into FFmpeg's C frames; a failing handler or log file only costs
    // this line.
  }
}

}  // namespace

namespace fflog_internal {

int AVLevel() { return gAVLevel; }
void SetAVLevel(int level) { gAVLevel = level; }
int AVFlags() { return gAVFlags; }
void SetAVFlags(int flags) { gAVFlags = flags; }

void InstallCallback() { av::av_log_set_callback(&AVLogCallback); }

uintptr_t CurrentThreadId() { return static_cast<uintptr_t>(::gettid()); }

void ClearPendingLines() {
  std::lock_guard lock(Callback().Lock);
  Callback().List.Clear();
  Callback().Previous.clear();
  Callback().RepeatCount = 0;
}

}  // namespace fflog_internal
