// The play thread: its event loop refreshes the video about every 10 ms and handles the engine
// events (allocate a picture, redraw, exit). Also the tear-down of a playback.
#include <cmath>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFLoad.h"

// Returns true with an engine event in type. It returns false when the playback was replaced or
// torn down while it waited for FDataLock.
static bool refresh_loop_wait_event(TCustomPlayerX* pl, TVideoState* is, int* type) {
  double remaining_time = 0.0;
  while (!PopEngineEvent(pl, type)) {
    // The first pass polls without sleeping; later passes sleep for whatever video_refresh left in
    // remaining_time.
    if (remaining_time > 0.0)
      std::this_thread::sleep_for(std::chrono::microseconds(int64_t(remaining_time * 1000000.0 + 0.5)));
    remaining_time = REFRESH_RATE;
    // A paused playback is still refreshed while a forced refresh, a seek or an open is pending.
    if (!is->paused || is->force_refresh || is->seek_paused || is->open_paused) {
      // The owner's handlers of this thread run without FDataLock: one may call the API.
      measure_audio_screen(pl, is);
      std::unique_lock<std::timed_mutex> lock(pl->FDataLock);
      // The playback may have been torn down while this thread waited for the lock.
      if (pl->FVideoState != is) return false;
      video_refresh(pl, is, &remaining_time);
      deliver_display_frame(pl, is, lock);
    }
  }
  return true;
}

void event_loop(TCustomPlayerX* pl) {
  TVideoState* is = pl->FVideoState;
  // StreamOpened waits for this flag before its open returns.
  pl->FLooping = true;
  // None when a waiting stop that gave up on the start tore the playback down before this
  // thread ran: nothing is left to play.
  while (is) {
    int type = 0;
    const bool got = refresh_loop_wait_event(pl, is, &type);
    std::lock_guard<std::timed_mutex> lock(pl->FDataLock);
    // A false result or a cleared FVideoState leaves the loop, and do_exit runs after it under the
    // lock.
    if (!got || pl->FVideoState == nullptr) break;
    switch (type) {
      case FF_ALLOC_EVENT:
        alloc_picture(pl, is);
        break;
      case FF_REFRESH_EVENT:
        is->force_refresh = 1;
        break;
      case FF_QUIT_EVENT:
        // Returns so that do_exit does not run a second time after the loop.
        do_exit(pl);
        return;
      default:
        break;
    }
  }
  std::lock_guard<std::timed_mutex> lock(pl->FDataLock);
  do_exit(pl);
}

void stream_close(TCustomPlayerX* pl, TVideoState* is) {
  // The abort flag is set before the read thread is woken, so it sees the flag and ends; only then
  // can Join return.
  is->abort_request = 1;
  {
    std::lock_guard<std::mutex> lock(is->continue_read_thread.mutex);
    is->continue_read_thread.cond.notify_all();
  }
  is->read_tid.Join();
  // The queues are destroyed only after the join, because the read thread uses them until it ends.
  packet_queue_destroy(&is->videoq);
  packet_queue_destroy(&is->audioq);
  packet_queue_destroy(&is->subtitleq);
  frame_queue_destroy(&is->pictq);
  frame_queue_destroy(&is->sampq);
  frame_queue_destroy(&is->subpq);
  if (is->img_convert_ctx) {
    av::sws_freeContext(is->img_convert_ctx);
    is->img_convert_ctx = nullptr;
  }
  release_library_hold(is);
}

void release_library_hold(TVideoState* is) {
  // exchange makes each playback release its hold at most once, whichever path comes first.
  if (is->library_hold.exchange(false)) FFLoader.ReleaseHold(is->Owner);
}

void close_video_state(TCustomPlayerX* pl, TVideoState* is) {
  playback_ends(pl, is);
  stream_close(pl, is);
  playback_gone(pl);
  // Nothing plays any more: a Stop that waits for this playback may return.
  if (!pl->FPlayThread.Running()) pl->FStopEvent.SetEvent();
}

void do_exit(TCustomPlayerX* pl) {
  if (TVideoState* is = pl->FVideoState) {
    playback_ends(pl, is);
    stream_close(pl, is);
    playback_gone(pl);
    // FVideoPicture is cleared along with the playback it pointed into.
    pl->FVideoPicture = nullptr;
  }
  sdl_quit(pl);
  pl->ResetAfterPlayback();
  // Called only when the av_log entry is present.
  if (av::av_log) av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

namespace {
// Per thread: the player this thread plays or runs the engine for, and the handler deliveries it
// is inside of.
thread_local const TCustomPlayerX* t_play_thread_of = nullptr;
thread_local const TCustomPlayerX* t_engine_thread_of = nullptr;
thread_local const TCustomPlayerX* t_delivering_for = nullptr;
thread_local int t_delivery_kinds = 0;
thread_local int t_delivery_depth = 0;
thread_local int t_innermost_kind = 0;
}

bool on_play_thread(const TCustomPlayerX* pl) { return t_play_thread_of == pl; }
void mark_engine_thread(const TCustomPlayerX* pl) { t_engine_thread_of = pl; }
bool on_engine_thread(const TCustomPlayerX* pl) { return t_engine_thread_of == pl; }

// A nested scope for the same player adds its kind and one level of depth; a scope for another
// player starts from zero. The destructor restores the outer values.
TDeliveryScope::TDeliveryScope(const TCustomPlayerX* pl, TDeliveryKind kind)
    : frame_(pl),
      saved_player_(t_delivering_for),
      saved_kinds_(t_delivery_kinds),
      saved_depth_(t_delivery_depth),
      saved_innermost_(t_innermost_kind) {
  const bool same = t_delivering_for == pl;
  t_delivery_kinds = (same ? t_delivery_kinds : 0) | kind;
  t_delivery_depth = (same ? t_delivery_depth : 0) + 1;
  t_innermost_kind = kind;
  t_delivering_for = pl;
}

TDeliveryScope::~TDeliveryScope() {
  t_delivering_for = saved_player_;
  t_delivery_kinds = saved_kinds_;
  t_delivery_depth = saved_depth_;
  t_innermost_kind = saved_innermost_;
}

bool in_delivery(const TCustomPlayerX* pl, TDeliveryKind kind) {
  return t_delivering_for == pl && (t_delivery_kinds & kind);
}

int delivery_depth(const TCustomPlayerX* pl) { return t_delivering_for == pl ? t_delivery_depth : 0; }

int innermost_delivery(const TCustomPlayerX* pl) { return t_delivering_for == pl ? t_innermost_kind : 0; }

// Polls every millisecond until the deadline. On true the caller holds FDataLock and must unlock
// it.
bool try_lock_data_for(TCustomPlayerX* pl, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pl->FDataLock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void play_thread(TCustomPlayerX* pl) {
  t_play_thread_of = pl;
  mark_engine_thread(pl);
  decide_start(pl, pl->FVideoState);
  try {
    event_loop(pl);
  } catch (const std::exception& e) {
    FFLogger().Log(pl, llFatal, "PlayThread Exception: %s", e.what());
    std::lock_guard<std::timed_mutex> lock(pl->FDataLock);
    do_exit(pl);
  }
  // Every end of the play thread, including an exception, tells psStop and then wakes a waiting
  // Stop.
  pl->SetPlayState(psStop);
  pl->FStopEvent.SetEvent();
}
