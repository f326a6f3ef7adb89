#include "app/LogCapture.h"

#include <unistd.h>

#include <mutex>

#include "app/TextUtil.h"

struct TFFmpegErrors::TState {
  std::mutex Lock;  // a message may be delivered by a worker that drains the logger's queue
  std::string Last;
};

namespace {

// FFmpeg's line without the "[name @ 0x...] " of its component (and of that one's parent).
std::string WithoutComponent(std::string line) {
  while (!line.empty() && line[0] == '[') {
    const size_t at = line.find(" @ ");
    const size_t end = line.find("] ");
    if (at == std::string::npos || end == std::string::npos || at > end) break;
    line.erase(0, end + 2);
  }
  return Trim(line);
}

}  // namespace

TFFmpegErrors::TFFmpegErrors() : FState(std::make_shared<TState>()) {
  TFFLogger& logger = FFLogger();
  FSaved = logger.OnLog();
  const int thread = static_cast<int>(::gettid());
  const void* ffmpeg = &logger;  // FFmpeg's own lines come with the logger as their sender
  logger.SetOnLog([state = FState, saved = FSaved, thread, ffmpeg](const void* sender, int threadId,
                                                                    TLogLevel level, const std::string& msg) {
    if (threadId == thread && sender == ffmpeg && level <= llError) {
      std::lock_guard<std::mutex> lock(state->Lock);
      state->Last = WithoutComponent(msg);
    }
    if (saved) saved(sender, threadId, level, msg);
  });
}

TFFmpegErrors::~TFFmpegErrors() { FFLogger().SetOnLog(FSaved); }

std::string TFFmpegErrors::Last() const {
  std::lock_guard<std::mutex> lock(FState->Lock);
  return FState->Last;
}

std::string FailureReason(const TFFmpegErrors& said, const std::string& message, const std::string& path) {
  std::string reason = said.Last();
  if (reason.empty()) reason = Trim(ReasonAfterPath(message, path));
  if (!reason.empty() && reason.back() != '.') reason += '.';
  return reason;
}
