// Play control: open, stop, pause, stepping, seeking, stream switching and filter commands.
#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/MyUtils.h"
#include "platform/MainThread.h"

namespace {
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void serve_main_thread() {
  if (platform::IsMainThread()) {
    platform::CheckSynchronize();
    PumpMessages();
  }
}

// Waits for the event in 100 ms slices, serving synchronised calls between them on the main
// thread: an event handler waiting there may be what the wait depends on. The wait ends too
// once the playback it waits for is gone.
void wait_serving(TCustomPlayerX* pl, TVideoState* is, platform::TEvent& event) {
  while (event.WaitFor(100) == platform::TWaitResult::wrTimeout) {
    serve_main_thread();
    if (pl->FVideoState != is || is->abort_request) return;
  }
}
}  // namespace

bool TCustomPlayerX::Open(const std::string& AFileName, bool APaused) {
  return DoOpen(AFileName, APaused, true);
}

bool TCustomPlayerX::TryOpen(const std::string& AFileName, bool APaused) {
  return DoOpen(AFileName, APaused, false);
}

bool TCustomPlayerX::DoOpen(const std::string& AFileName, bool APaused, bool AWait) {
  const THandlerFrame frame(this);  // its handlers may free the player
  if (const char* refusal = decide_open_begins(this)) {
    SetError(refusal);
    return false;
  }
  struct THandedOn {
    TCustomPlayerX* pl;
    ~THandedOn() { open_handed_on(pl); }
  } handedOn{this};
  const TOpeningHere here(this);
  bool failed = false;
  bool result;
  TVideoState* held = nullptr;
  {
    struct TReturns {
      TCustomPlayerX* pl;
      TVideoState*& held;
      ~TReturns() { held = open_returns(pl); }
    } returns{this, held};
    result = OpenFile(AFileName, APaused, AWait, failed);
  }
  // A failure is told once the open has returned, so that an OnOpenFailed handler on another
  // thread finds no open in progress and may open the next file: a waiting open's always, and
  // that of an open that did not wait when its read thread failed before the call returned.
  if (failed) tell_open_failed(this, TFailedOpen{nullptr, true});
  if (held) tell_open_failed(this, TFailedOpen{held, false});
  return result;
}

bool TCustomPlayerX::OpenFile(const std::string& AFileName, bool APaused, bool AWait, bool& AFailed) {
  // The open holds the libraries from here until its file is closed again: another
  // component's unload is refused meanwhile, and none begins once an unload is decided.
  if (!FFLoader.Loaded(PlayerLibraries) || !FFLoader.AcquireHold(this)) {
    SetError("FFmpeg libraries not loaded.");
    return false;
  }
  struct THold {
    TCustomPlayerX* owner;
    ~THold() {
      if (owner) FFLoader.ReleaseHold(owner);
    }
  } hold{this};
  if (FAudioDriver == adCoreAudio) {
    SetError("CoreAudio is not available under Windows!");
    return false;
  }
  if ((FAudioDriver == adDirectSound || FAudioDriver == adWaveOut) && !SDLLibLoaded()) {
    SetError("SDL not loaded.");
    return false;
  }
  if (FOptions.Fsws_opts) {
    int64_t flags = 0;
    if (av::av_opt_get_int(FOptions.Fsws_opts, "sws_flags", 0, &flags) >= 0) Fsws_flags = flags;
  }
  {
    struct TOwnStop {
      TCustomPlayerX* pl;
      explicit TOwnStop(TCustomPlayerX* p) : pl(p) { own_stop_begins(pl); }
      ~TOwnStop() { own_stop_ends(pl); }
    } own(this);
    StopPlayback(true, true);
  }
  StopEventThread();
  ClearPlayEvents();
  FLastPTS = AV_NOPTS_VALUE;
  // The fail thread waits for the OnOpenFailed handler that opens the next file: it ends once
  // the handler has returned and is joined by the next start or stop.
  if (!in_delivery(this, dkOpenFailed)) FFailThread.Join();
  if (platform::IsMainThread()) {
    sleep_ms(10);
    serve_main_thread();
    sleep_ms(10);
  }
  ResetEngineEvents(this);
  const bool use_sdl = SDLLibLoaded() && FAudioDriver != adNativeWaveOut;
  if (use_sdl && !sdl_startup(this)) return false;
  hold.owner = nullptr;  // the playback's state takes it over
  if (stream_open(this, AFileName, Ffile_iformat, APaused, AWait)) {
    Finput_filename = AFileName;
    if (!AWait) {
      if (FBeforeOpenReturns) FBeforeOpenReturns();
      return true;
    }
    if (StreamOpened()) {
      if (decide_open_stood(this)) return true;
      // A stop made on another thread since this open began ends its playback too (and waits
      // for that): the open did not get to play.
      SetError(FVideoStateT->filename + ": Open stopped.");
      return false;
    }
    // Stopped before the owner heard of the file: the open failed, as one that the stop
    // interrupted earlier.
    TVideoState* is = FVideoStateT.get();
    is->FileOpened = -1;
    close_video_state(this, is);
    SetError(is->filename + ": Open stopped.");
    AFailed = true;
    open_ends(this);
    do_exit(this);
    if (use_sdl) sdl_quit(this);
    return false;
  }
  // The file failed (rather than the open's set-up): its read thread got as far as that.
  AFailed = AWait && FVideoStateT && FVideoStateT->FileOpened == -2;
  open_fails_here(this);
  do_exit(this);
  if (use_sdl) sdl_quit(this);
  return false;
}

void TCustomPlayerX::Stop(bool AWaitForStop) { StopPlayback(AWaitForStop, false); }

void TCustomPlayerX::StopPlayback(bool AWaitForStop, bool AOwn) {
  const THandlerFrame frame(this);  // the handlers it serves may free the player
  // A handler on one of this player's own threads cannot wait for them to end, nor can the
  // file-open handler wait for the open that waits for it: the stop is asked, and the
  // playback ends once the handler has returned.
  const bool wait = AWaitForStop && !on_engine_thread(this) && !in_delivery(this, dkFileOpen);
  const TStopDecision d = decide_stop(this, wait, AOwn);
  struct TDone {
    TCustomPlayerX* pl;
    const TStopDecision& d;
    ~TDone() { stop_done(pl, d); }
  } done{this, d};
  if (d.is) {
    // A paused playback ends paused: its threads end all the same, and its clocks, and so
    // its last position, stay where it was paused.
    PushEngineEvent(this, FF_QUIT_EVENT, d.is);
    if (wait) {
      // A playback whose threads are being started is waited for until they run, unless the
      // caller is the owner's file-open handler, which that start is waiting for.
      if (!FDeliveringOpen) platform::WaitDraining([this] { return !FStarting; });
      WaitForStop();
    }
  } else {
    if (wait && !d.opening) {
      // Not taken: a caller further up this thread is joining already (a handler run while
      // it serves the main thread), or the read thread is starting the next playback.
      if (FJoiningThread != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> lock(FThreadLock, std::try_to_lock);
        if (lock.owns_lock()) FPlayThread.Join();
      }
    }
  }
  // Opens that other threads began before this stop end as stopped: a caller that no open
  // waits for waits until they have returned and handed their failure on. A handler cannot:
  // such an open may be stopping the playback whose thread waits for that handler; nor can a
  // stop served from within an open's waits wait for that open.
  const int opensHere = opens_up_this_thread(this);
  const bool waitsForOpens = wait && d.endsOpens && !in_handler(this);
  if (waitsForOpens) platform::WaitDraining([this, opensHere] { return FOpensUnderWay <= opensHere; });
  // An open that this stop ended, and failures still being told, are waited for until every
  // failure has been told, unless the caller is an OnOpenFailed handler, which the fail thread
  // waits for, or an open is under way up this thread (the open's own handlers do not wait at
  // all).
  if (wait && opensHere == 0 && (d.opening || waitsForOpens || FFailThread.Running()) &&
      !in_delivery(this, dkOpenFailed))
    platform::WaitDraining([this] { return !FTryOpen && !FFailThread.Running(); });
  // The playback's last state is told before a waiting stop returns: its owner may free what
  // its handlers use once the stop has returned.
  if (wait) StopEventThread();
}

void TCustomPlayerX::WaitForStop() {
  int count = 1;
  while (FStopEvent.WaitFor(100) == platform::TWaitResult::wrTimeout) {
    serve_main_thread();
    if (!FVideoState) break;
    if (!try_lock_data_for(this, 100)) continue;
    std::lock_guard<std::timed_mutex> lock(FDataLock, std::adopt_lock);
    count++;
    TVideoState* is = FVideoState;
    if (!is) break;
    if ((count > 10 && is->Reading) || count > 20) {
      // A picture handler may be reading a buffer that the tear-down frees.
      std::unique_lock<std::mutex> display(FDisplayLock, std::try_to_lock);
      if (!display.owns_lock()) continue;
      do_exit(this);
      break;
    }
    PushEngineEvent(this, FF_QUIT_EVENT, is);
  }
  // The play thread ends soon after it has let go of the playback; joining it makes sure no
  // thread of this playback is left when Stop returns.
  if (FPlayThread.Id() == std::this_thread::get_id()) return;
  platform::WaitDraining([this] { return FStopEvent.IsSet() || !FPlayThread.Running(); });
  // A handler that stops while an outer stop on this thread is joining leaves the join to it.
  if (FJoiningThread == std::this_thread::get_id()) return;
  if (FBeforePlayThreadJoined) FBeforePlayThreadJoined();
  std::unique_lock<std::mutex> lock(FThreadLock, std::defer_lock);
  while (!lock.try_lock()) {
    if (event_handler_while_joined(this)) return;
    serve_main_thread();
  }
  FJoiningThread = std::this_thread::get_id();
  FPlayThread.Join();
  FJoiningThread = std::thread::id();
}

// ---- Pause and stepping -------------------------------------------------------------------

namespace {
// A pause, resume or step: first what it waits for, with no lock held, then its decision.
void ask_pause(TCustomPlayerX* pl, TPauseAsk ask) {
  const TPauseLook look = look_before_pause(pl, ask);
  if (!look.is) return;
  if (look.seekPending && pl->FSeekEvent.WaitFor(250) == platform::TWaitResult::wrTimeout) pl->FSeekEvent.SetEvent();
  if (look.picturePending && pl->FPictEvent.WaitFor(250) == platform::TWaitResult::wrTimeout)
    pl->FPictEvent.SetEvent();
  if (pl->FBeforePauseDecided) pl->FBeforePauseDecided();
  decide_pause(pl, ask, look.is);
}
}  // namespace

void TCustomPlayerX::Pause() { ask_pause(this, TPauseAsk::Pause); }
void TCustomPlayerX::Resume() { ask_pause(this, TPauseAsk::Resume); }
void TCustomPlayerX::TogglePause() { ask_pause(this, TPauseAsk::Toggle); }
void TCustomPlayerX::StepToNextFrame() { ask_pause(this, TPauseAsk::Step); }

// ---- Seeking --------------------------------------------------------------------------------

void stream_seek(TCustomPlayerX* pl, TVideoState* is, int64_t pos, int64_t rel, int seek_flags, bool wait) {
  if (is->seek_req) return;
  pl->FSeeking = true;
  is->seek_paused_serial = -1;
  decide_seek_paused(pl, is);
  is->seek_pos = pos;
  is->seek_rel = rel;
  is->seek_flags = seek_flags;
  pl->FSeekEvent.ResetEvent();
  is->seek_req = 1;
  {
    std::lock_guard<std::mutex> lock(is->continue_read_thread.mutex);
    is->continue_read_thread.cond.notify_all();
  }
  // The read thread seeks, and the decoder thread tells the first picture: a handler that one
  // of the player's threads runs or waits for cannot wait for them. The seek is asked.
  if (wait && (on_engine_thread(pl) || in_delivery(pl, dkFileOpen))) wait = false;
  if (wait) {
    const THandlerFrame frame(pl);  // the handlers it serves may free the player
    wait_serving(pl, is, pl->FSeekEvent);
    if (is->video_stream >= 0) wait_serving(pl, is, pl->FPictEvent);
  }
}

void TCustomPlayerX::Seek(int64_t APTS, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoState* is = FVideoState;
  if (!is || APTS == AV_NOPTS_VALUE) return;
  int64_t target = APTS;
  // Positions count from the file's first timestamp: a rewind goes back to start time + APTS.
  if (!ASeekFlags.Contains(sfByte)) target += is->StartTime;
  stream_seek(this, is, target, 0, SeekFlagsToAVSeekFlags(ASeekFlags), AWaitForSeekEnd);
}

void TCustomPlayerX::Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoState* is = FVideoState;
  if (!is) return;
  const int flags = SeekFlagsToAVSeekFlags(ASeekFlags);
  if (ASeekFlags.Contains(sfByte)) {
    int64_t pos = -1;
    if (is->video_stream >= 0) pos = frame_queue_last_pos(&is->pictq);
    if (pos < 0 && is->audio_stream >= 0) pos = frame_queue_last_pos(&is->sampq);
    if (pos < 0) pos = is->read_byte_pos;
    const double incr = is->ic->bit_rate ? ADelta * is->ic->bit_rate / 8.0 : ADelta * 180000.0;
    stream_seek(this, is, std::llround(pos + incr), std::llround(incr), flags, AWaitForSeekEnd);
  } else {
    double pos = is->video_stream >= 0 ? get_clock(&is->vidclk) : get_master_clock(is);
    if (std::isnan(pos)) pos = double(is->seek_pos / AV_TIME_BASE);
    stream_seek(this, is, std::llround(AV_TIME_BASE * (pos + ADelta)), std::llround(AV_TIME_BASE * ADelta),
                flags, AWaitForSeekEnd);
  }
}

void TCustomPlayerX::FlushQueue() {
  if (TVideoState* is = FVideoState) is->flush_req = 1;
}

void TCustomPlayerX::Repaint() {
  if (TVideoState* is = FVideoState) PushEngineEvent(this, FF_REFRESH_EVENT, is);
}

void TCustomPlayerX::ToggleAudioDisplay() {
  if (TVideoState* is = FVideoState) SetShowMode(TShowMode(is->show_mode % 3 + 1));
}

void TCustomPlayerX::SetShowMode(TShowMode v) {
  FShowMode = v;
  if (TVideoState* is = FVideoState; is) apply_show_mode(this, is, v);
}

// ---- Stream switching -------------------------------------------------------------------------

void TCustomPlayerX::SetAudioStreamIndex(int v) {
  if (TVideoState* is = FVideoState) StreamSwitch(this, is, AVMEDIA_TYPE_AUDIO, v);
}
void TCustomPlayerX::SetVideoStreamIndex(int v) {
  if (TVideoState* is = FVideoState) StreamSwitch(this, is, AVMEDIA_TYPE_VIDEO, v);
}
void TCustomPlayerX::SetSubtitleStreamIndex(int v) {
  if (TVideoState* is = FVideoState) StreamSwitch(this, is, AVMEDIA_TYPE_SUBTITLE, v);
}

// ---- Filter commands ----------------------------------------------------------------------

namespace {
// The filter lock taken by the owner: a decoder thread may hold it while its log line waits
// for the main thread, so the main thread serves its queue while it waits for the lock. A
// handler served meanwhile may end the playback or free the player: the wait then ends
// without the lock, and the call finds no filter. The playback is looked at where an open
// replaces its state, so that a state being replaced is never locked.
class TFilterLock {
 public:
  TFilterLock(TCustomPlayerX* pl, TVideoState* is, std::mutex& m) : lock_(m, std::defer_lock) {
    if (platform::IsMainThread())
      platform::WaitDraining([&] { return pl->FDestroying || taken_or_gone(pl, is); }, -1, 1);
    else
      lock_.lock();
  }
  bool Taken() const { return lock_.owns_lock(); }

 private:
  // The wait is over: the lock is taken, or the playback is not the current one any more.
  bool taken_or_gone(TCustomPlayerX* pl, TVideoState* is) {
    std::lock_guard<std::mutex> control(pl->FControlLock);
    return pl->FVideoState != is || lock_.try_lock();
  }

  std::unique_lock<std::mutex> lock_;
};
}  // namespace

static bool send_command(TCustomPlayerX* pl, AVFilterGraph* graph, const std::string& target,
                         const std::string& cmd, const std::string& arg, int flags) {
  if (!graph) {
    pl->SetError("filter is not available");
    return false;
  }
  FFLogger().Log(pl, llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d",
                 target.c_str(), cmd.c_str(), arg.c_str(), flags);
  char response[4096] = "";
  const int ret = av::avfilter_graph_send_command(graph, target.c_str(), cmd.c_str(), arg.c_str(),
                                                  response, sizeof response, flags);
  if (ret < 0 || response[0])
    FFLogger().Log(pl, llInfo, "Command reply: ret:%d response:%s", ret, response);
  if (ret < 0) {
    std::string text;
    print_error("avfilter_graph_send_command() failed", ret, text);
    pl->SetError(text);
    return false;
  }
  return true;
}

static bool queue_command(TCustomPlayerX* pl, AVFilterGraph* graph, const std::string& target,
                          const std::string& cmd, const std::string& arg, int flags, double pts) {
  if (!graph) {
    pl->SetError("filter is not available");
    return false;
  }
  FFLogger().Log(pl, llVerbose, "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                 target.c_str(), cmd.c_str(), arg.c_str(), pts, flags);
  const int ret = av::avfilter_graph_queue_command(graph, target.c_str(), cmd.c_str(), arg.c_str(), flags, pts);
  if (ret < 0) {
    std::string text;
    print_error("avfilter_graph_queue_command() failed", ret, text);
    pl->SetError(text);
    return false;
  }
  return true;
}

bool TCustomPlayerX::SendVideoFilterCommand(const std::string& target, const std::string& cmd,
                                            const std::string& arg, int flags) {
  const THandlerFrame frame(this);  // the handlers its wait serves may free the player
  TVideoState* is = FVideoState;
  if (!is) return send_command(this, nullptr, target, cmd, arg, flags);
  const TFilterLock lock(this, is, is->vfilter_lock);
  return send_command(this, lock.Taken() ? is->FilterGraph : nullptr, target, cmd, arg, flags);
}
bool TCustomPlayerX::SendAudioFilterCommand(const std::string& target, const std::string& cmd,
                                            const std::string& arg, int flags) {
  const THandlerFrame frame(this);  // the handlers its wait serves may free the player
  TVideoState* is = FVideoState;
  if (!is) return send_command(this, nullptr, target, cmd, arg, flags);
  const TFilterLock lock(this, is, is->afilter_lock);
  return send_command(this, lock.Taken() ? is->agraph : nullptr, target, cmd, arg, flags);
}
bool TCustomPlayerX::QueueVideoFilterCommand(const std::string& target, const std::string& cmd,
                                             const std::string& arg, int flags, double pts) {
  const THandlerFrame frame(this);  // the handlers its wait serves may free the player
  TVideoState* is = FVideoState;
  if (!is) return queue_command(this, nullptr, target, cmd, arg, flags, pts);
  const TFilterLock lock(this, is, is->vfilter_lock);
  return queue_command(this, lock.Taken() ? is->FilterGraph : nullptr, target, cmd, arg, flags, pts);
}
bool TCustomPlayerX::QueueAudioFilterCommand(const std::string& target, const std::string& cmd,
                                             const std::string& arg, int flags, double pts) {
  const THandlerFrame frame(this);  // the handlers its wait serves may free the player
  TVideoState* is = FVideoState;
  if (!is) return queue_command(this, nullptr, target, cmd, arg, flags, pts);
  const TFilterLock lock(this, is, is->afilter_lock);
  return queue_command(this, lock.Taken() ? is->agraph : nullptr, target, cmd, arg, flags, pts);
}

// ---- Display geometry -----------------------------------------------------------------------

TCustomPlayerX::TRect TCustomPlayerX::DisplayToActualRect(TRect ADisplayRect, TRect ASelectRect) {
  if (!FVideoState) return TRect{};
  TRect r = ASelectRect;
  if (r.Left > r.Right) std::swap(r.Left, r.Right);
  if (r.Top > r.Bottom) std::swap(r.Top, r.Bottom);
  // Not std::clamp: a display rectangle given upside down must not be undefined behaviour.
  auto clip = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
  r.Left = clip(r.Left, ADisplayRect.Left, ADisplayRect.Right);
  r.Right = clip(r.Right, ADisplayRect.Left, ADisplayRect.Right);
  r.Top = clip(r.Top, ADisplayRect.Top, ADisplayRect.Bottom);
  r.Bottom = clip(r.Bottom, ADisplayRect.Top, ADisplayRect.Bottom);
  r.Left -= ADisplayRect.Left;
  r.Right -= ADisplayRect.Left;
  r.Top -= ADisplayRect.Top;
  r.Bottom -= ADisplayRect.Top;
  const int dw = ADisplayRect.Right - ADisplayRect.Left;
  const int dh = ADisplayRect.Bottom - ADisplayRect.Top;
  const int fw = FFrameWidth, fh = FFrameHeight;
  // The product is taken in 64 bits: a large display times a large frame overflows an int.
  auto scale = [](int v, int num, int den) { return int(int64_t(v) * num / den); };
  if (dw > 0 && fw >= 1) {
    r.Left = scale(r.Left, fw, dw);
    r.Right = scale(r.Right, fw, dw);
  }
  if (dh > 0 && fh >= 1) {
    r.Top = scale(r.Top, fh, dh);
    r.Bottom = scale(r.Bottom, fh, dh);
  }
  return r;
}
