// How the player tells its owner what happens: position and state events go through a small
// ring to the event thread, which calls the handlers without holding any engine lock. The
// position update also decides what happens when the play time is over.
#include <cmath>
#include <deque>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "platform/MainThread.h"

void PushPlayEvent(TCustomPlayerX* pl, int32_t kind, int64_t value) {
  TPlayEvent& r = pl->FPlayEvent;
  std::deque<TPlayRingEvent>& overflow = pl->FPlayEventOverflow;
  {
    platform::TLock lock(r.Lock);
    constexpr int N = TPlayEvent::Capacity;
    const int newest = (r.Tailer + N - 1) % N;
    if (!overflow.empty()) {
      // The ring is full of states: what comes after them waits behind them, in order.
      if (kind == 1 && overflow.back().Kind == kind)
        overflow.back().Value = value;
      else
        overflow.push_back(TPlayRingEvent{kind, value});
    } else if (r.Header != r.Tailer && kind == 1 && r.Events[newest].Kind == kind) {
      // A newer position replaces an undelivered one. A state never replaces another: each
      // is told, in order.
      r.Events[newest].Value = value;
    } else {
      if ((r.Tailer + 1) % N == r.Header) {
        // Full: the oldest position makes room. Without one, nothing may be dropped (every
        // state is told), and the event waits beyond the ring.
        int drop = -1;
        for (int i = r.Header; i != r.Tailer; i = (i + 1) % N)
          if (r.Events[i].Kind == 1) {
            drop = i;
            break;
          }
        if (drop < 0) {
          overflow.push_back(TPlayRingEvent{kind, value});
          r.Event.SetEvent();
          return;
        }
        for (int i = drop; i != r.Header; i = (i + N - 1) % N) r.Events[i] = r.Events[(i + N - 1) % N];
        r.Header = (r.Header + 1) % N;
      }
      r.Events[r.Tailer] = TPlayRingEvent{kind, value};
      r.Tailer = (r.Tailer + 1) % N;
    }
  }
  r.Event.SetEvent();
}

TPlayRingEvent PopPlayEvent(TCustomPlayerX* pl) {
  TPlayEvent& r = pl->FPlayEvent;
  std::deque<TPlayRingEvent>& overflow = pl->FPlayEventOverflow;
  platform::TLock lock(r.Lock);
  TPlayRingEvent ev;
  if (r.Header != r.Tailer) {
    ev = r.Events[r.Header];
    r.Events[r.Header] = TPlayRingEvent{};
    r.Header = (r.Header + 1) % TPlayEvent::Capacity;
    // The slot it left takes the oldest event waiting beyond the ring.
    if (!overflow.empty()) {
      r.Events[r.Tailer] = overflow.front();
      r.Tailer = (r.Tailer + 1) % TPlayEvent::Capacity;
      overflow.pop_front();
    }
  }
  if (r.Header == r.Tailer) r.Event.ResetEvent();
  return ev;
}

void TCustomPlayerX::ClearPlayEvents() {
  platform::TLock lock(FPlayEvent.Lock);
  FPlayEvent.Header = FPlayEvent.Tailer = 0;
  for (TPlayRingEvent& e : FPlayEvent.Events) e = TPlayRingEvent{};
  FPlayEventOverflow.clear();
  FPlayEvent.Event.SetEvent();
}

void TCustomPlayerX::SetPlayState(TPlayState AState) {
  FState = AState;
  if (OnState)
    PushPlayEvent(this, 2, AState);
  else if (AState == psStop)
    PushPlayEvent(this, 3, 0);
}

// The state is handed over by value: a retired event thread and the next one (or a handler
// telling a stop from within) may deliver at the same time.
static void deliver_state(TCustomPlayerX* pl, TPlayState state) {
  pl->FEventState = state;
  if (!pl->OnState) return;
  pl->Deliver([pl, state] {
    const TDeliveryScope scope(pl, dkEventThread);
    if (pl->OnState) pl->OnState(pl, state);
  });
}

// A stop that ends the event thread comes after every state decided before it (a stopping
// playback decides none): those still in the ring are told first, in order, through `tell`.
// Positions are left: the stop ends them. Ends at the playback's psStop, told by the caller.
template <typename Tell>
static void tell_states_left(TCustomPlayerX* pl, Tell tell) {
  for (;;) {
    const TPlayRingEvent ev = PopPlayEvent(pl);
    if (ev.Kind == 0 || ev.Kind == 3 || (ev.Kind == 2 && ev.Value == psStop)) return;
    if (ev.Kind == 2) tell(TPlayState(ev.Value));
  }
}

void event_thread(TCustomPlayerX* pl, TCustomPlayerX::TEventThread* self) {
  bool stopped_by_state = false;
  while (!self->thread.Terminated()) {
    const TPlayRingEvent ev = PopPlayEvent(pl);
    if (ev.Kind == 1) {
      const int64_t pts = ev.Value;
      pl->FEventPTS = pts;
      if (pl->FBeforePositionTold) pl->FBeforePositionTold();
      if (pl->OnPosition)
        pl->Deliver([pl, pts] {
          const TDeliveryScope scope(pl, dkEventThread);
          if (pl->OnPosition) pl->OnPosition(pl, pts);
        });
    } else if (ev.Kind == 2) {
      if (ev.Value == psStop) {
        stopped_by_state = true;
        if (!self->stopTold.exchange(true)) deliver_state(pl, psStop);
        break;
      }
      deliver_state(pl, TPlayState(ev.Value));
    } else if (ev.Kind == 3) {
      break;
    }
    // Termination sets the event after the flag, so the wait needs no time-out.
    while (!pl->FPlayEvent.Event.IsSet() && !self->thread.Terminated()) pl->FPlayEvent.Event.WaitFor();
  }
  // A handler that retired this thread has told its playback's end already.
  if (stopped_by_state || self->stopTold.exchange(true)) return;
  tell_states_left(pl, [pl](TPlayState state) { deliver_state(pl, state); });
  deliver_state(pl, psStop);
}

void TCustomPlayerX::StopEventThread() {
  if (FJoiningThread == std::this_thread::get_id()) return;
  // A retired event thread may be waiting for the main thread to tell its stop.
  std::unique_lock<std::mutex> lock(FThreadLock, std::defer_lock);
  if (platform::IsMainThread()) {
    platform::WaitDraining([&lock] { return lock.try_lock(); }, -1, 1);
  } else {
    while (!lock.try_lock()) {
      // This event thread tells its stop itself once the handler has returned.
      if (event_handler_while_joined(this)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (FEventThread) {
    FEventThread->thread.Terminate();
    FPlayEvent.Event.SetEvent();
  }
  if (in_delivery(this, dkEventThread)) {
    // An event thread waits for the handler that called us: it is retired, not joined, and
    // the stop of its playback is told here, before anything a later open tells.
    std::shared_ptr<TEventThread> retiring = std::move(FEventThread);
    FEventThread.reset();
    if (!retiring) return;
    FRetiredEventThreads.push_back(retiring);
    lock.unlock();
    if (!retiring->stopTold.exchange(true)) {
      // Nobody else takes from the ring meanwhile: the thread delivering this handler waits
      // for it, and a later one waits for that thread to end.
      auto tell = [this](TPlayState state) {
        FEventState = state;
        if (OnState && !FDestroying) {
          const TDeliveryScope scope(this, dkEventThread);
          OnState(this, state);
        }
      };
      tell_states_left(this, tell);
      tell(psStop);
    }
    return;
  }
  // A handler that an event thread waits for may stop the player meanwhile.
  FJoiningThread = std::this_thread::get_id();
  if (FEventThread) FEventThread->thread.Join();
  for (const std::shared_ptr<TEventThread>& t : FRetiredEventThreads) t->thread.Join();
  FJoiningThread = std::thread::id();
  FEventThread.reset();
  FRetiredEventThreads.clear();
}

void TCustomPlayerX::UpdatePosition() {
  TVideoState* is = FVideoState;
  // A playback being stopped tells no more positions: its clocks stand where it was.
  if (!is || is->IsImage2 || is->stopping) return;

  TClock* clock;
  if (is->video_st && (!is->audio_st || (is->pictq_total_size > 1 &&
                                         (!FUseAudioPosition ||
                                          (get_master_sync_type(is) == stExternal && clock_speed(&is->extclk) != 1.0))))) {
    clock = &is->vidclk;
  } else {
    if (is->audio_frame_available != 1) return;
    clock = &is->audclk;
  }
  // Read regardless of the serial: a position is wanted even while a seek settles.
  int serial = -1;
  double pts = get_clock_position(clock, &serial);
  // A clock without a value yet (the audio callback marks a frame available before it sets
  // the clock) has no position to tell: reporting 0 would put a play range's first position
  // at the file's start.
  if (std::isnan(pts)) return;
  // Pictures from the key frame before the place a seek (or the open) asked for are shown
  // until the place comes; the position is the place meanwhile. (The audio clock never reads
  // less than its first sound, which starts there.)
  if (clock == &is->vidclk && serial == is->place_video_serial.load()) {
    const double place = is->place_asked.load();
    if (!std::isnan(place) && pts < place) pts = place;
  }
  int64_t cur = int64_t(std::llround(1000000.0 * pts)) - is->StartTime;

  int64_t pos;
  if (clock == &is->audclk) {
    if (is->AudioDuration > 0 && cur >= is->AudioDuration && is->FileDuration > cur) cur = is->FileDuration;
    pos = frame_queue_last_pos(&is->sampq);
    if (pos < 0 && is->video_st) pos = frame_queue_last_pos(&is->pictq);
  } else {
    pos = frame_queue_last_pos(&is->pictq);
    if (pos < 0 && is->audio_st) pos = frame_queue_last_pos(&is->sampq);
  }
  if (pos < 0) pos = is->read_byte_pos;

  // The end of the play time. A range whose end stops the sound tells no position past it.
  const int64_t play_time = FPlayTime;
  const int64_t start = Fstart_time;
  const int64_t range_end = start != AV_NOPTS_VALUE ? start + play_time : play_time;
  const bool over = play_time != AV_NOPTS_VALUE && cur >= range_end;
  const TRepeatType repeat = FRepeatType;
  const bool clamp = over && repeat != rtNone;
  if (clamp) cur = range_end;
  FCurrentPos = pos;
  FCurrentPTS = cur;

  if (is->FileDuration > 0 && cur >= is->FileDuration) {
    cur = is->FileDuration;
    if (cur != FLastPTS) FLastPTS = 0;
  }
  const int64_t last = FLastPTS;
  if (last == AV_NOPTS_VALUE || std::llabs(cur - last) > FPositionInterval) {
    FLastPTS = cur;
    if (OnPosition) PushPlayEvent(this, 1, cur);
  }

  if (!over) return;
  auto rewind = [&] {
    if (start != AV_NOPTS_VALUE)
      Seek(start, TSeekFlags{}, false);
    else
      Seek(int64_t(0), TSeekFlags{sfAny}, false);
  };
  switch (repeat) {
    case rtNone: break;
    case rtStop: Stop(false); break;
    case rtLoop: rewind(); break;
    case rtPause: Pause(); break;
    case rtRewind:
      Pause();
      rewind();
      break;
  }
}

void DeliverFileOpen(TCustomPlayerX* pl) {
  TVideoState* is = pl->FVideoState;
  if (!is) return;
  if (pl->OnFileOpen) {
    int w = -1, h = -1;
    if (is->video_st && is->video_st->codecpar->width > 0) {
      w = is->video_st->codecpar->width;
      h = is->video_st->codecpar->height;
    }
    const int64_t duration = is->IsImage2 ? 0 : is->FileDuration;
    pl->OnFileOpen(pl, duration, w, h, pl->FAudioScreenWidth, pl->FAudioScreenHeight);
  }
  // A handler may have freed the player: the owner hears nothing more of it.
  if (pl->OnClearVideo && !pl->FDestroying) pl->OnClearVideo(pl);
  if (pl->OnClearAudio && !pl->FDestroying) pl->OnClearAudio(pl);
}

void DeliverOpenFailed(TCustomPlayerX* pl, bool AEndsOpen) {
  // Cleared first, so that a handler may start the next open at once. A waiting open has
  // cleared it on its return: another open may have begun since.
  if (AEndsOpen) open_ends(pl);
  if (pl->OnOpenFailed)
    pl->Deliver([pl] {
      const TDeliveryScope scope(pl, dkOpenFailed);
      if (pl->OnOpenFailed) pl->OnOpenFailed(pl);
    });
}

void DeliverAudioHook(TCustomPlayerX* pl, TVideoState* is, uint8_t* buf, int size, double pts) {
  if (!pl->FAudioHook || pl->FDestroying || !pl->OnAudioHook || !pl->FVideoState) return;
  const int64_t apts = std::isnan(pts) ? AV_NOPTS_VALUE : int64_t(std::llround(1000000.0 * pts)) - is->StartTime;
  const THandlerFrame frame(pl);
  pl->OnAudioHook(pl, apts, buf, size, is->audio_tgt.freq, is->audio_tgt.channels);
}

bool TCustomPlayerX::StreamOpened() {
  TVideoState* is = FVideoState;
  FDecoder->SetFileHandle(is ? is->ic : nullptr);
  FOptions.init_opts();
  FStarting = true;
  // A stop that comes before the file-open event (the main thread may serve a stop button
  // before this delivery) ends the open instead: the owner hears of no file and no play.
  bool stopped = false;
  if (FBeforeFileOpenTold) FBeforeFileOpenTold();
  try {
    Deliver([this, is, &stopped] {
      stopped = !decide_file_told(this, is);
      if (stopped) return;
      const TDeliveryScope scope(this, dkFileOpen);
      DeliverFileOpen(this);
    });
  } catch (...) {
    // A handler's exception must not leave the playback without its threads.
  }
  FDeliveringOpen = false;
  if (stopped) {
    FDecoder->SetFileHandle(nullptr);
    FStarting = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    // Retired threads that have ended are joined here; one that is still in its handler (it
    // may be the caller) stays for a later stop.
    std::vector<std::shared_ptr<TEventThread>> waitFor;
    for (auto it = FRetiredEventThreads.begin(); it != FRetiredEventThreads.end();) {
      TEventThread& t = **it;
      if (!t.thread.Running() && t.thread.Id() != std::this_thread::get_id()) {
        t.thread.Join();
        it = FRetiredEventThreads.erase(it);
      } else {
        waitFor.push_back(*it);
        ++it;
      }
    }
    if (FEventThread) {
      // Not retired by a handler (the previous open joined it): it has ended.
      if (FEventThread->thread.Id() != std::this_thread::get_id()) FEventThread->thread.Join();
      else FRetiredEventThreads.push_back(FEventThread);
    }
    auto current = std::make_shared<TEventThread>();
    FEventThread = current;
    TEventThread* self = current.get();
    current->thread.Start([this, self, waitFor = std::move(waitFor)] {
      // The owner hears the stop of a retired thread's playback before this one's events.
      for (const std::shared_ptr<TEventThread>& t : waitFor)
        while (t->thread.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      event_thread(this, self);
    });
    FLooping = false;
    // The open is complete once the play thread may tell psPlay: a handler of it may open the
    // next file (a stop meanwhile waits for FStarting).
    open_ends(this);
    FPlayThread.Start([this] { play_thread(this); });
  }
  while (!FLooping && FPlayThread.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FStarting = false;
  return true;
}
