// What FFmpeg itself says on this thread while a call runs. A library call that fails gives
// a result code whose text is often vague or misleading ("Invalid data found when processing
// input" for a cut-off MP4 or for an encoder refusing its settings), while FFmpeg's log has
// the component's own words ("moov atom not found", "encoder setup failed"). For the object's
// life the process logger's handler is wrapped: every message still reaches the handler that
// was there before, and FFmpeg's error lines logged by this thread are kept.
// Main thread only (its messages are delivered before the call that logs them returns).
#pragma once

#include <memory>
#include <string>

#include "Src/runtime/FFLog.h"

class TFFmpegErrors {
 public:
  TFFmpegErrors();
  ~TFFmpegErrors();
  TFFmpegErrors(const TFFmpegErrors&) = delete;
  TFFmpegErrors& operator=(const TFFmpegErrors&) = delete;

  // The last error line FFmpeg logged on this thread so far, without the "[name @ address]"
  // that names its component; "" when there was none. The last, because FFmpeg tells how
  // often an earlier line was repeated only when the next line comes, at that line's level:
  // such a line from before the call comes first.
  std::string Last() const;

 private:
  struct TState;
  std::shared_ptr<TState> FState;
  TLogEvent FSaved;
};

// The reason a library call failed for `path`: FFmpeg's own words when it logged any, else
// the call's message without the file name it starts with; a sentence, ending with a period.
std::string FailureReason(const TFFmpegErrors& said, const std::string& message, const std::string& path);
