// Clocks, the master-clock choice and the video refresh that paces pictures against it.
#include <cmath>

#include "Src/player/FXPlayInternal.h"

namespace {
constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
constexpr double AV_NOSYNC_THRESHOLD = 10.0;
constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;
constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;
}  // namespace

double now_seconds() { return av::av_gettime_relative() / 1000000.0; }

namespace {
// The clock's value now; under the clock's lock.
double clock_value_locked(const TClock* c) {
  // Gives pts + (now − last_updated) × speed, since pts_drift holds pts − last_updated: pts 10 set
  // at 100 s with speed 0.9, read at 102 s, gives 11.8. A NaN limit fails the comparison, so it
  // caps nothing, and a NaN value passes through unchanged.
  double value = c->pts;
  if (!c->paused) {
    const double time = now_seconds();
    value = c->pts_drift + time - (time - c->last_updated) * (1.0 - c->speed);
  }
  return value > c->limit ? c->limit : value;
}

// pts_drift is kept so that a reading needs only the current time. A NaN pts gives a NaN reading
// until the clock is set again.
void set_clock_locked(TClock* c, double pts, int serial, double time, double limit = NAN) {
  c->limit = limit;
  c->pts = pts;
  c->last_updated = time;
  c->pts_drift = c->pts - time;
  c->serial = serial;
}
}  // namespace

double get_clock(TClock* c) {
  std::lock_guard<std::mutex> lock(c->lock);
  // Once the queue's serial has moved past the clock's, for example after a flush, the clock reads
  // as unknown (NaN) rather than as a stale time.
  if (c->check_serial && *c->queue_serial != c->serial) return NAN;
  return clock_value_locked(c);
}

// Within one serial, the position never goes back: after 5.2 has been returned, a clock set back
// to 5.1 still gives 5.2. A new serial starts a new high mark, and a NaN leaves the mark alone.
double get_clock_position(TClock* c, int* serial) {
  std::lock_guard<std::mutex> lock(c->lock);
  double value = clock_value_locked(c);
  if (serial) *serial = c->serial;
  if (std::isnan(value)) return value;
  if (c->serial == c->position_serial && value < c->position_high) value = c->position_high;
  c->position_high = value;
  c->position_serial = c->serial;
  return value;
}

void set_clock_at(TClock* c, double pts, int serial, double time, double limit) {
  std::lock_guard<std::mutex> lock(c->lock);
  set_clock_locked(c, pts, serial, time, limit);
}

void set_clock_limit(TClock* c, double limit) {
  std::lock_guard<std::mutex> lock(c->lock);
  c->limit = limit;
}

void set_clock(TClock* c, double pts, int serial) { set_clock_at(c, pts, serial, now_seconds()); }

void set_clock_speed(TClock* c, double speed) {
  std::lock_guard<std::mutex> lock(c->lock);
  // The clock is first re-anchored at its current value, so the old speed covers the time up to
  // now; otherwise the new speed would also apply to the span since last_updated.
  const double value = c->check_serial && *c->queue_serial != c->serial ? NAN : clock_value_locked(c);
  set_clock_locked(c, value, c->serial, now_seconds(), c->limit);
  c->speed = speed;
}

double clock_speed(TClock* c) {
  std::lock_guard<std::mutex> lock(c->lock);
  return c->speed;
}

double clock_pts(TClock* c) {
  std::lock_guard<std::mutex> lock(c->lock);
  return c->pts;
}

double clock_last_updated(TClock* c) {
  std::lock_guard<std::mutex> lock(c->lock);
  return c->last_updated;
}

// Keeps the value as it is but moves last_updated to now, with the same stale-serial NaN rule as a
// speed change.
void restamp_clock(TClock* c) {
  std::lock_guard<std::mutex> lock(c->lock);
  const double value = c->check_serial && *c->queue_serial != c->serial ? NAN : clock_value_locked(c);
  set_clock_locked(c, value, c->serial, now_seconds(), c->limit);
}

void set_clock_paused(TClock* c, int paused) {
  std::lock_guard<std::mutex> lock(c->lock);
  // Compared as booleans, so any nonzero value counts as paused, and a repeated pause or resume
  // changes nothing.
  if (!c->paused == !paused) return;
  // Reading a paused clock gives its pts: pausing makes that the value it has now, resuming
  // starts it running from there, however long the pause was.
  const double time = now_seconds();
  set_clock_locked(c, clock_value_locked(c), c->serial, time, c->limit);
  c->paused = paused;
}

void init_clock(TClock* c, std::atomic<int>* queue_serial) {
  std::lock_guard<std::mutex> lock(c->lock);
  c->speed = 1.0;
  c->paused = 0;
  c->queue_serial = queue_serial;
  c->check_serial = true;
  // Serial −1 and a NaN pts keep every reading NaN until the clock is first set.
  set_clock_locked(c, NAN, -1, now_seconds());
}

void sync_clock_to_slave(TClock* c, TClock* slave) {
  // One clock's lock at a time: the two are never held together.
  const double clock = get_clock(c);
  const double slave_clock = get_clock(slave);
  // c adopts the slave's value only when c is unknown or more than 10 s apart from it: an external
  // clock at 3.0 with video at 15.0 becomes 15.0.
  if (!std::isnan(slave_clock) && (std::isnan(clock) || std::fabs(clock - slave_clock) > AV_NOSYNC_THRESHOLD))
    set_clock(c, slave_clock, slave->serial);
}

int get_master_sync_type(TVideoState* is) {
  // The choice is made once and then cached. A requested audio master with no audio stream falls
  // back to video if there is one, and otherwise to the external clock.
  if (is->av_sync_type_ok) return is->master_sync_type;
  int type;
  switch (is->av_sync_type.load()) {
    case stVideo:
      type = is->video_st ? stVideo : (is->audio_st ? stAudio : stExternal);
      break;
    case stAudio:
      type = is->audio_st ? stAudio : (is->video_st ? stVideo : stExternal);
      break;
    default:
      type = stExternal;
  }
  is->master_sync_type = type;
  is->av_sync_type_ok = true;
  return type;
}

double get_master_clock(TVideoState* is) {
  switch (get_master_sync_type(is)) {
    case stVideo: return get_clock(&is->vidclk);
    case stAudio: return get_clock(&is->audclk);
    default: return get_clock(&is->extclk);
  }
}

void check_external_clock_speed(TVideoState* is) {
  // A missing stream counts as −1, so it neither slows nor speeds the clock.
  const int vq = is->video_stream >= 0 ? packet_queue_nb_packets(&is->videoq) : -1;
  const int aq = is->audio_stream >= 0 ? packet_queue_nb_packets(&is->audioq) : -1;
  // Two or fewer packets in any present queue slows the clock by 0.001 per call, down to 0.9. More
  // than ten in every present queue speeds it up, up to 1.01.
  if ((vq >= 0 && vq <= EXTERNAL_CLOCK_MIN_FRAMES) || (aq >= 0 && aq <= EXTERNAL_CLOCK_MIN_FRAMES)) {
    set_clock_speed(&is->extclk, std::max(EXTERNAL_CLOCK_SPEED_MIN, clock_speed(&is->extclk) - EXTERNAL_CLOCK_SPEED_STEP));
  } else if ((vq < 0 || vq > EXTERNAL_CLOCK_MAX_FRAMES) && (aq < 0 || aq > EXTERNAL_CLOCK_MAX_FRAMES)) {
    set_clock_speed(&is->extclk, std::min(EXTERNAL_CLOCK_SPEED_MAX, clock_speed(&is->extclk) + EXTERNAL_CLOCK_SPEED_STEP));
  } else {
    const double speed = clock_speed(&is->extclk);
    // Otherwise the speed moves one step back toward 1.0, with the sign of (1 − speed): 0.95
    // becomes 0.951.
    if (speed != 1.0)
      set_clock_speed(&is->extclk, speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / std::fabs(1.0 - speed));
  }
}

double compute_target_delay(TVideoState* is, double delay) {
  if (get_master_sync_type(is) == stVideo) return delay;
  // diff is how far video is ahead of the master. The threshold is the delay clamped into [0.04,
  // 0.1].
  const double diff = get_clock(&is->vidclk) - get_master_clock(is);
  const double sync_threshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, delay));
  // A NaN diff, or one beyond max_frame_duration, leaves the delay as it is. Video behind by 0.1
  // with delay 0.04 gives 0, shown at once. Video ahead by 0.15 with delay 0.2 gives 0.35. Ahead
  // by 0.05 with delay 0.04 doubles the delay to 0.08, or divides it by the external clock's speed
  // when that is the master and not at 1.0.
  if (!std::isnan(diff) && std::fabs(diff) < is->max_frame_duration) {
    if (diff <= -sync_threshold)
      delay = std::max(0.0, delay + diff);
    else if (diff >= sync_threshold && delay > AV_SYNC_FRAMEDUP_THRESHOLD)
      delay = delay + diff;
    else if (diff >= sync_threshold) {
      const double speed = clock_speed(&is->extclk);
      if (get_master_sync_type(is) == stExternal && speed != 1.0)
        delay = delay / speed;
      else
        delay = 2 * delay;
    }
  }
  return delay;
}

double vp_duration(TVideoState* is, TFFFrame* vp, TFFFrame* nextvp) {
  // Frames from different serials have no interval. A NaN, non-positive or over-long gap falls
  // back to the frame's own duration.
  if (vp->serial != nextvp->serial) return 0.0;
  const double duration = nextvp->pts - vp->pts;
  if (std::isnan(duration) || duration <= 0 || duration > is->max_frame_duration) return vp->duration;
  return duration;
}

void update_video_pts(TVideoState* is, double pts, int64_t pos, int serial) {
  (void)pos;
  set_clock(&is->vidclk, pts, serial);
  // The external clock follows video only when it is unknown or more than 10 s off.
  sync_clock_to_slave(&is->extclk, &is->vidclk);
}

static void retire_subtitles(TVideoState* is) {
  // Compares against the last pts set, not the running clock. Subtitle times are in milliseconds.
  // A subtitle is dropped when its serial is stale, its end has passed, or the next one has
  // started.
  const double video_pts = clock_pts(&is->vidclk);
  while (frame_queue_nb_remaining(&is->subpq) > 0) {
    TFFFrame* sp = frame_queue_peek(&is->subpq);
    TFFFrame* sp2 = frame_queue_nb_remaining(&is->subpq) > 1 ? frame_queue_peek_next(&is->subpq) : nullptr;
    if (sp->serial != is->subtitleq.serial ||
        video_pts > sp->pts + sp->sub.end_display_time / 1000.0 ||
        (sp2 && video_pts > sp2->pts + sp2->sub.start_display_time / 1000.0)) {
      frame_queue_next(&is->subpq);
    } else {
      break;
    }
  }
}

void video_refresh(TCustomPlayerX* pl, TVideoState* is, double* remaining_time) {
  bool force = is->seek_done != 0;
  // Only realtime input with an external master adjusts the clock speed, and only while playing.
  if (!is->paused && get_master_sync_type(is) == stExternal && is->realtime)
    check_external_clock_speed(is);

  if (!is->video_st) {
    if (is->audio_st) video_display(pl, is);
  } else {
    // A forced refresh re-shows the last picture: that pass skips the delay and the clock update.
    int redisplay = is->force_refresh ? frame_queue_prev(&is->pictq) : 0;
    for (;;) {  // retry
      if (is->seek_done) force = true;
      if (frame_queue_nb_remaining(&is->pictq) == 0) {
        if (is->force_refresh) video_display(pl, is);
        break;
      }
      TFFFrame* lastvp = frame_queue_peek_last(&is->pictq);
      TFFFrame* vp = frame_queue_peek(&is->pictq);
      // A seek asked while paused: pictures decoded before it are not the new place.
      if (is->seek_paused == 1) vp->serial = -1;
      // Pictures from before a flush or seek are discarded until one matches the queue's serial.
      if (vp->serial != is->videoq.serial) {
        frame_queue_next(&is->pictq);
        redisplay = 0;
        continue;
      }
      // The first picture of a new serial times its delay from now rather than from an old frame
      // timer.
      if (lastvp->serial != vp->serial && !redisplay) is->frame_timer = now_seconds();

      if (!is->paused) {
        const double last_duration = vp_duration(is, lastvp, vp);
        const double delay = redisplay ? 0.0 : compute_target_delay(is, last_duration);
        const double time = now_seconds();
        // If it is too early, the wait is recorded and the refresh returns without updating the
        // position or clearing force_refresh. remaining_time is only ever lowered.
        if (!redisplay && time < is->frame_timer + delay) {
          *remaining_time = std::min(is->frame_timer + delay - time, *remaining_time);
          return;
        }
        is->frame_timer += delay;
        // A timer left more than 0.1 s behind is snapped to now, so the frames after it are not
        // rushed: a timer of 10.0 with delay 0.04 at time 10.3 becomes 10.3.
        if (delay > 0 && time - is->frame_timer > AV_SYNC_THRESHOLD_MAX) is->frame_timer = time;
        if (!redisplay && !std::isnan(vp->pts)) {
          std::lock_guard<std::mutex> lock(is->pictq.mutex);
          update_video_pts(is, vp->pts, vp->pos, vp->serial);
        }
        if (frame_queue_nb_remaining(&is->pictq) > 1 && !is->step) {
          TFFFrame* nextvp = frame_queue_peek_next(&is->pictq);
          const double duration = vp_duration(is, vp, nextvp);
          // A picture is dropped when the next one is also already due, unless the source is a
          // device. Fframedrop > 0 always allows this; a negative value allows it only when video
          // is not the master. A pending seek drops pictures regardless of time, and stepping
          // prevents any drop.
          if (((redisplay || pl->Fframedrop > 0 ||
                (pl->Fframedrop && get_master_sync_type(is) != stVideo)) &&
               time > is->frame_timer + duration && !is->IsDevice) ||
              force) {
            if (!redisplay) is->frame_drops_late++;
            frame_queue_next(&is->pictq);
            redisplay = 0;
            continue;
          }
        }
        if (is->subtitle_st) retire_subtitles(is);
      } else {
        // While paused, the clock takes the shown picture's pts at once, with no pacing.
        std::lock_guard<std::mutex> lock(is->pictq.mutex);
        update_video_pts(is, vp->pts, vp->pos, vp->serial);
      }

      // display
      is->seek_paused = 0;
      // The first picture of an open asked paused is its pause. Told here rather than by the
      // decoder, which would race with this refresh taking the flag away.
      if (is->open_paused) decide_first_picture(pl, is);
      video_display(pl, is);
      frame_queue_next(&is->pictq);
      // After a step's picture has been shown, the pause decision is told that it was shown.
      if (is->step && !is->paused && !is->force_refresh) decide_pause(pl, TPauseAsk::StepShown, is);
      break;
    }
  }
  // Reached after a display or an empty queue; a refresh that returned early to wait skips these
  // steps.
  pl->UpdatePosition();
  is->force_refresh = 0;
}
