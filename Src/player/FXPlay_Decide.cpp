// The decisions on a playback's state that callers on several threads may ask for at once: whether
// an open may begin and whether it still stands, which stop ends which open, and whether a pause,
// a resume, a step, the end of a step or the end of a play range takes effect, and what each
// tells. They are taken one at a time under FControlLock, by the rules of the header's two
// tables (FXPlay.h): a state changed here is told here too, so that the states reach the event
// ring in the order of the decisions, each once and only when it changed. Whatever takes time
// (waiting for a picture or a pending seek, joining threads, the devices) the callers do with
// the lock let go, and nothing here waits or logs: a log line may wait for the main thread,
// which may be waiting for this lock.
#include <algorithm>
#include <vector>

#include "Src/player/FXPlayInternal.h"

namespace {

// The opens under way up this thread's stack: a stop made there (served by such an open's
// waits) cannot wait for them.
thread_local std::vector<const TCustomPlayerX*> t_opening;

const char* const kOpenOwnThread = "Cannot open from a handler on the player's own threads.";
const char* const kOpenStopping = "Cannot open while the player is stopping.";
const char* const kOpenBusy = "Current trying open is not completed.";

// A stop made while an open ends the playback before it, by a handler of that playback, is
// about that playback and not about the open: on the opening thread a handler served from
// within the open's own stop, elsewhere a handler of the player's (an OnOpenFailed handler tells
// of another open's failure and is no handler of that playback). A stop that a window's event
// makes on the opening thread meanwhile is the user's, and ends the open.
bool handler_of_ending_playback(const TCustomPlayerX* pl) {
  if (!pl->FLoading) return false;
  if (innermost_delivery(pl) == dkOpenFailed) return false;
  if (std::this_thread::get_id() == pl->FOwnStopThread) return delivery_depth(pl) > pl->FOwnStopDepth;
  return in_handler(pl);
}

// The start of the playback, once (psPlay, or psPause for an open made paused).
void tell_start_locked(TCustomPlayerX* pl, TVideoState* is) {
  if (is->start_told) return;
  is->start_told = true;
  pl->SetPlayState(is->opened_paused ? psPause : psPlay);
}

void tell_locked(TCustomPlayerX* pl, TVideoState* is, TPlayState state) {
  tell_start_locked(pl, is);
  pl->SetPlayState(state);
}

void set_paused_locked(TCustomPlayerX* pl, TVideoState* is, bool paused) {
  if (!paused) {
    is->frame_timer += now_seconds() - clock_last_updated(&is->vidclk);
    if (pl->FCheckReadPause && is->read_pause_return != AVERROR(ENOSYS)) set_clock_paused(&is->vidclk, 0);
    restamp_clock(&is->vidclk);
  }
  is->paused = paused ? 1 : 0;
  restamp_clock(&is->extclk);
  for (TClock* c : {&is->audclk, &is->vidclk, &is->extclk}) set_clock_paused(c, is->paused);
}

}  // namespace

TOpeningHere::TOpeningHere(const TCustomPlayerX* pl) { t_opening.push_back(pl); }
TOpeningHere::~TOpeningHere() { t_opening.pop_back(); }

int opens_up_this_thread(const TCustomPlayerX* pl) {
  return int(std::count(t_opening.begin(), t_opening.end(), pl));
}

// ---- Opens ------------------------------------------------------------------------------------

const char* decide_open_begins(TCustomPlayerX* pl) {
  // The play, decoder and audio threads cannot end the playback they run, which an open must do
  // first; the fail thread's OnOpenFailed has no playback left.
  if (on_engine_thread(pl) && !in_delivery(pl, dkOpenFailed)) return kOpenOwnThread;
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (pl->FStopsWaiting > 0) return kOpenStopping;
  if (pl->FTryOpen || pl->FInOpen) return kOpenBusy;
  pl->FInOpen = true;
  pl->FOpensUnderWay++;
  // Every stop from now on that is not this open's own ends it.
  pl->FOpenStopSerial = pl->FStopSerial.load();
  return nullptr;
}

TVideoState* open_returns(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FInOpen = false;
  // Only the open in progress replaces the state: a state not yet marked is this open's.
  TVideoState* is = pl->FVideoStateT.get();
  if (!is || is->open_returned) return nullptr;
  is->open_returned = true;
  return is->failure_held ? is : nullptr;
}

void open_handed_on(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FOpensUnderWay--;
}

void own_stop_begins(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FLoading = true;
  pl->FOwnStopThread = std::this_thread::get_id();
  pl->FOwnStopDepth = delivery_depth(pl);
}

void own_stop_ends(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FLoading = false;
  pl->FOwnStopThread = std::thread::id();
}

bool decide_state_made(TCustomPlayerX* pl, std::unique_ptr<TVideoState>& fresh) {
  TVideoState* is = fresh.get();
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  is->stop_serial = pl->FOpenStopSerial;
  fresh.swap(pl->FVideoStateT);
  pl->FTryOpen = true;
  if (pl->FStopSerial != is->stop_serial) is->abort_request = 1;
  return !is->abort_request;
}

bool decide_opened(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (is->abort_request || pl->FStopSerial != is->stop_serial) return false;
  is->FileOpened = 1;
  pl->FVideoStateCB = is;
  if (!is->wait_for_stream_opened) pl->FVideoState = is;
  return true;
}

void playback_known(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FVideoState = is;
}

bool decide_file_told(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (is && (is->stopping || pl->FStopSerial != is->stop_serial)) {
    // Stopped before the owner heard of the file: the playback is forgotten again.
    pl->FVideoState = nullptr;
    return false;
  }
  pl->FDeliveringOpen = true;
  return true;
}

bool decide_open_stood(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  return pl->FStopSerial == pl->FOpenStopSerial;
}

void open_ends(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FTryOpen = false;
}

void open_fails_here(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  TVideoState* is = pl->FVideoStateT.get();
  if (!(is && !is->open_returned && is->failure_held)) pl->FTryOpen = false;
}

bool decide_failure_told(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (is->open_returned) return true;
  is->failure_held = true;
  return false;
}

// ---- Stops and unloads ------------------------------------------------------------------------

TStopDecision decide_stop(TCustomPlayerX* pl, bool wait, bool own) {
  TStopDecision d;
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  d.endsOpens = !own && !handler_of_ending_playback(pl);
  // Counted in the same step as the decision: an open that begins from now on is refused.
  d.counted = wait && !own;
  if (d.counted) pl->FStopsWaiting++;
  if (d.endsOpens) pl->FStopSerial++;
  d.is = pl->FVideoState;
  d.opening = pl->FTryOpen;
  if (d.is) {
    d.is->stopping = 1;
    d.is->step = 0;
  } else {
    pl->FLastRead = 0;
    // An open in progress ends as a failed open; its blocking calls are cancelled through the
    // interrupt callback.
    if (d.opening && pl->FVideoStateT) pl->FVideoStateT->abort_request = 1;
    if (TVideoState* cb = pl->FVideoStateCB) cb->abort_request = 1;
  }
  return d;
}

void playback_ends(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  is->stopping = 1;
}

void playback_gone(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FState = psStop;
  pl->FVideoState = nullptr;
  pl->FVideoStateCB = nullptr;
}

void stop_done(TCustomPlayerX* pl, const TStopDecision& d) {
  if (!d.counted) return;
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FStopsWaiting--;
}

bool decide_unload(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (pl->FInOpen) return false;
  // It counts as a waiting stop: no open begins while it tears the libraries down.
  pl->FStopsWaiting++;
  return true;
}

void unload_done(TCustomPlayerX* pl) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  pl->FStopsWaiting--;
}

// ---- Pause, resume, step, end -------------------------------------------------------------------

bool decide_pause(TCustomPlayerX* pl, TPauseAsk ask, TVideoState* only) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  TVideoState* is = pl->FVideoState;
  // A playback that ends changes no more; one made since the caller looked is not its.
  if (!is || is->stopping || (only && is != only)) return false;
  switch (ask) {
    case TPauseAsk::Pause:
      if (is->paused) return false;
      set_paused_locked(pl, is, true);
      is->step = 0;
      tell_locked(pl, is, psPause);
      return true;
    case TPauseAsk::Resume:
      // Stepping, it plays on instead of standing at the step's picture.
      if (!is->paused && !is->step) return false;
      if (is->paused) set_paused_locked(pl, is, false);
      is->step = 0;
      tell_locked(pl, is, psResume);
      return true;
    case TPauseAsk::Toggle:
      set_paused_locked(pl, is, !is->paused);
      is->step = 0;
      tell_locked(pl, is, is->paused ? psPause : psResume);
      return true;
    case TPauseAsk::Step:
      is->open_paused = 0;
      is->seek_paused = 0;
      if (is->paused) set_paused_locked(pl, is, false);
      if (is->step.exchange(1)) return false;
      tell_locked(pl, is, psStep);
      return true;
    case TPauseAsk::StepShown:
      // The step's picture is on show: the playback stands again, still stepping.
      if (!is->step || is->paused) return false;
      set_paused_locked(pl, is, true);
      return true;
  }
  return false;
}

TPauseLook look_before_pause(TCustomPlayerX* pl, TPauseAsk ask) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  TPauseLook look;
  TVideoState* is = pl->FVideoState;
  if (!is || is->stopping) return look;
  look.is = is;
  const bool pausing = ask == TPauseAsk::Pause || (ask == TPauseAsk::Toggle && !is->paused);
  const bool changes = pausing || (is->paused && ask != TPauseAsk::StepShown);
  look.seekPending = changes && is->seek_req;
  look.picturePending = pausing && !is->paused && is->video_stream >= 0;
  return look;
}

void decide_seek_paused(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  is->seek_paused = is->paused ? 1 : 0;
  is->step = 0;
}

void decide_end(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (is->EndEventDone || is->paused || is->stopping) return;
  is->EndEventDone = 1;
  tell_locked(pl, is, psEnd);
}

void decide_start(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  // Stopped while its threads were being started, or torn down already: it never played.
  if (!is || is->stopping) return;
  // Opened paused: that is what it tells, never a play. A file with pictures tells it with its
  // first picture, one without at once; a call that changed the state meanwhile told it.
  if (is->start_told) return;
  if (is->opened_paused && is->video_stream >= 0)
    pl->FState = psPause;
  else
    tell_start_locked(pl, is);
}

void decide_first_picture(TCustomPlayerX* pl, TVideoState* is) {
  std::lock_guard<std::mutex> lock(pl->FControlLock);
  if (is->open_paused.exchange(0) && is->paused && !is->stopping) tell_start_locked(pl, is);
}
