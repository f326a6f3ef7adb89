// The filter side of the loop: pulling filtered frames out of the sinks of the active
// segment, and filter commands sent to the graphs from the controlling thread.
#include <chrono>
#include <cinttypes>
#include <thread>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/FFmpeg_Internal.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

using namespace ffengine_detail;

// Drains every sink of the active segment's output streams (Fost_from_idx to Fost_to_idx), taking
// only frames the sink already holds (AV_BUFFERSINK_FLAG_NO_REQUEST never asks the graph for
// more). Each frame's pts is rescaled to the encoder's time base and shifted back by the output
// file's start time, then the frame is passed to do_video_out or do_audio_out; the result is 0, or
// ENOMEM when the reusable frame cannot be allocated.
int TCustomFFmpeg::reap_filters() {
  for (int i = Fost_from_idx; i <= Fost_to_idx; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (!ost->filter || !ost->filter->filter) continue;
    TOutputFile* of = Foutput_files[ost->file_index].get();
    AVFilterContext* filter = ost->filter->filter;
    // filtered_frame is allocated once per stream and reused for every frame; each frame is
    // unreferenced after its output.
    if (!ost->filtered_frame && !(ost->filtered_frame = av::av_frame_alloc())) return AVERROR(ENOMEM);
    AVFrame* frame = ost->filtered_frame;
    AVCodecContext* enc = ost->enc_ctx;

    while (true) {
      const int ret = av::av_buffersink_get_frame_flags(filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
      // EAGAIN and EOF just end this sink's draining; any other error is logged but not returned,
      // so the other streams are still reaped.
      if (ret < 0) {
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
          FFLogger().Log(this, llWarning, ErrorTextNamed("Error in av_buffersink_get_frame_flags()", ret));
        break;
      }
      // A finished stream's sink is still emptied, its frames dropped, so the graph does not keep
      // them.
      if (ost->finished) {
        av::av_frame_unref(frame);
        continue;
      }
      // Stays AV_NOPTS_VALUE, as a double, for a frame without pts; only the debug log and
      // do_video_out see it.
      double float_pts = static_cast<double>(AV_NOPTS_VALUE);
      if (frame->pts != AV_NOPTS_VALUE) {
        const int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
        const AVRational filter_tb = av::av_buffersink_get_time_base(filter);
        AVRational tb = enc->time_base;
        // Widens the denominator to about 29 significant bits, clipped to 0..16 extra bits, so
        // float_pts keeps a fraction of a tick: den 25 has its top bit at 4, 29 - 4 = 25 clips to
        // 16, giving 25 << 16; den 90000 has its top bit at 16 and gets 13 bits, staying below
        // 2^31.
        const int extra_bits = av_clip(29 - (31 - __builtin_clz(static_cast<unsigned>(tb.den) | 1u)), 0, 16);
        tb.den <<= extra_bits;
        float_pts = static_cast<double>(av::av_rescale_q(frame->pts, filter_tb, tb)) -
                    static_cast<double>(av::av_rescale_q(start_time, AVRational{1, AV_TIME_BASE}, tb));
        float_pts /= static_cast<double>(1 << extra_bits);
        // Exact halves would round either way: move them off the middle.
        float_pts += float_pts > 0 ? 1.0 / 131072 : -1.0 / 131072;
        // The integer pts uses the unwidened encoder time base, and SatSub keeps extreme
        // timestamps from overflowing.
        frame->pts = SatSub(av::av_rescale_q(frame->pts, filter_tb, enc->time_base),
                            av::av_rescale_q(start_time, AVRational{1, AV_TIME_BASE}, enc->time_base));
      }
      switch (av::av_buffersink_get_type(filter)) {
        case AVMEDIA_TYPE_VIDEO:
          // The encoder follows the filter's sample aspect ratio only when the output stream set
          // none of its own.
          if (!ost->frame_aspect_ratio.num) enc->sample_aspect_ratio = frame->sample_aspect_ratio;
          if (Fdebug_ts)
            FFLogger().Log(this, llInfo, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d",
                           TsText(frame->pts).c_str(), TsTimeText(frame->pts, enc->time_base).c_str(),
                           float_pts, enc->time_base.num, enc->time_base.den);
          do_video_out(of->ctx, ost, frame, float_pts);
          break;
        case AVMEDIA_TYPE_AUDIO:
          // A frame whose channel count differs from the encoder's is logged and skipped unless
          // the encoder accepts parameter changes; it is unreferenced below like any other.
          if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
              enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
            FFLogger().Log(this, llError,
                           "Audio filter graph output is not normalized and encoder does not "
                           "support parameter changes");
            break;
          }
          do_audio_out(of->ctx, ost, frame);
          break;
        default:
          // Unreferenced before the throw so the reusable frame is left empty.
          av::av_frame_unref(frame);
          throw FFmpegException("Never occur");
      }
      av::av_frame_unref(frame);
    }
  }
  return 0;
}

// Sleeps in 1 ms steps while any thread counts itself in FGraphWaiters, then takes FGraphLock, so
// a waiting command sender gets the lock between two loop steps.
std::unique_lock<std::recursive_mutex> TCustomFFmpeg::HoldGraphs() {
  while (FGraphWaiters.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_lock<std::recursive_mutex>(FGraphLock);
}

// Counts the caller in FGraphWaiters before locking so HoldGraphs backs off; on the main thread
// the lock is polled with try_lock through platform::WaitDraining instead of blocking in lock().
std::unique_lock<std::recursive_mutex> TCustomFFmpeg::WaitForGraphs() {
  std::unique_lock<std::recursive_mutex> lock(FGraphLock, std::defer_lock);
  ++FGraphWaiters;
  if (platform::IsMainThread())
    platform::WaitDraining([&lock] { return lock.try_lock(); }, -1, 1);
  else
    lock.lock();
  // The count drops only once the lock is held; the caller gets the held lock.
  --FGraphWaiters;
  return lock;
}

bool TCustomFFmpeg::SendFilterCommand(const std::string& target, const std::string& cmd,
                                      const std::string& arg, int flags) {
  FFLogger().Log(this, llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d",
                 target.c_str(), cmd.c_str(), arg.c_str(), flags);
  bool result = true;
  // The graphs stay locked until return, so no loop step runs while the command goes out.
  const auto graphs = WaitForGraphs();
  // A command that CommandFilesClash refuses reaches no graph; its text becomes FLastErrMsg.
  if (std::string refused = CommandFilesClash(target, cmd, arg); !refused.empty()) {
    FLastErrMsg = refused;
    FFLogger().Log(this, llError, FLastErrMsg);
    return false;
  }
  // Every built graph gets the command; one graph's failure does not stop the rest, but makes the
  // result false, and FLastErrMsg keeps the last failure.
  for (size_t i = 0; i < Ffiltergraphs.size(); ++i) {
    AVFilterGraph* graph = Ffiltergraphs[i]->graph;
    if (!graph) continue;
    // Empty first byte, so a graph that writes no reply and succeeds logs nothing.
    char response[4096] = "";
    const int ret = av::avfilter_graph_send_command(graph, target.c_str(), cmd.c_str(),
                                                    arg.empty() ? nullptr : arg.c_str(),
                                                    response, sizeof response, flags);
    if (ret < 0 || response[0])
      FFLogger().Log(this, llInfo, "Command reply for stream %d: ret:%d response:%s", int(i), ret,
                     response);
    if (ret < 0) {
      FLastErrMsg = ErrorTextNamed("avfilter_graph_send_command() failed for stream " + std::to_string(i), ret);
      FFLogger().Log(this, llError, FLastErrMsg);
      result = false;
    }
  }
  return result;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string& target, const std::string& cmd,
                                       const std::string& arg, int flags, double pts) {
  FFLogger().Log(this, llVerbose, "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                 target.c_str(), cmd.c_str(), arg.c_str(), pts, flags);
  bool result = true;
  // Same locking and refusal check as SendFilterCommand; pts is the time each graph applies the
  // queued command at.
  const auto graphs = WaitForGraphs();
  if (std::string refused = CommandFilesClash(target, cmd, arg); !refused.empty()) {
    FLastErrMsg = refused;
    FFLogger().Log(this, llError, FLastErrMsg);
    return false;
  }
  for (size_t i = 0; i < Ffiltergraphs.size(); ++i) {
    AVFilterGraph* graph = Ffiltergraphs[i]->graph;
    if (!graph) continue;
    const int ret = av::avfilter_graph_queue_command(graph, target.c_str(), cmd.c_str(),
                                                     arg.empty() ? nullptr : arg.c_str(), flags, pts);
    if (ret < 0) {
      FLastErrMsg = ErrorTextNamed("avfilter_graph_queue_command() failed for stream " + std::to_string(i), ret);
      FFLogger().Log(this, llError, FLastErrMsg);
      result = false;
    }
  }
  return result;
}
