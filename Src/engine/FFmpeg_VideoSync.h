// Frame-rate conversion decisions of the video output, kept free of FFmpeg objects so that the
// rounding of duplicate and drop counts can be checked on its own: which sync method a muxer
// gets, and how many pictures one filtered frame becomes.
//
// Times are in encoder ticks (one tick = one output picture at the output frame rate).
// "Rounded" is to the nearest integer with halves to even. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Src/runtime/FFLog.h"

struct AVOutputFormat;

namespace videosync {

// The -vsync values.
enum : int {
  kAuto = -1,
  kPassthrough = 0,
  kCfr = 1,
  kVfr = 2,
  kVscfr = 254,
  kDrop = 255,
};

// The method a frame is output with: the option unless automatic (then by the muxer: "avi"
// is vfr; a muxer that allows variable rates is passthrough without timestamps and vfr with
// them; the others cfr). An automatic cfr becomes vscfr for a single-stream input without a
// timestamp offset; any cfr becomes vscfr with -copyts.
int ChooseMethod(int option, const AVOutputFormat* muxer, bool has_input, int input_streams,
                 int64_t input_ts_offset, bool copy_ts);

struct TLogLine {
  TLogLevel level;
  std::string text;
};

struct TDecisionIn {
  int method = kCfr;          // already chosen (not kAuto)
  double sync_ipts = 0;       // the frame's exact time
  double duration = 0;        // the frame's duration
  int64_t sync_opts = 0;      // the next picture's tick
  int64_t frame_number = 0;   // pictures encoded so far
  int64_t max_frames = INT64_MAX;
  double frame_drop_threshold = 0;
  double dts_error_threshold = 3600 * 30;
  bool last_droped = false;   // the previous frame gave no picture
};

struct TDecision {
  int64_t nb = 1;             // pictures this frame becomes
  int64_t nb0 = 0;            // of which copies of the previous frame, first
  int64_t sync_opts = 0;      // the next picture's tick after the method's adjustment
  double sync_ipts = 0;       // the exact time after clipping
  bool previous_dropped = false;  // the previous frame is counted as dropped now
  int dup_added = 0;          // duplicated pictures to count
  bool too_large = false;     // a duplication beyond the error threshold: skip the frame
  bool last_droped = false;   // the value for the next frame
  std::vector<TLogLine> log;  // the decision's own messages, in order
};

TDecision Decide(const TDecisionIn& in);

}  // namespace videosync
