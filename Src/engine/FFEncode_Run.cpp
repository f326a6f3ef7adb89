// Running the component's tasks: Start, Pause, Resume, Stop, the choice of the next task, and
// the relays that carry each task's reports to the component's events.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/Format.h"
#include "platform/MainThread.h"

namespace {

// How many of the component's handlers the current thread is inside. A waiting Stop from
// there would wait for the very delivery it is called from.
thread_local int tHandlerDepth = 0;

struct THandlerScope {
  THandlerScope() { ++tHandlerDepth; }
  ~THandlerScope() { --tHandlerDepth; }
};

template <class F>
struct TAtExit {
  F f;
  ~TAtExit() { f(); }
};

// A delivery whose handler runs on this thread now (a terminate or progress event), or a
// run without workers that this thread is running. The component's destructor, when the
// handler frees it, marks the frame so that whoever set it touches nothing of it any more.
struct TDeliveryFrame {
  const TCustomEncoder* owner;
  bool byDeliveryThread;  // delivered by the component's own delivery thread
  // The task whose progress the handler is told; its worker is inside the handler (or waits
  // for it), so the destructor cannot wait for it.
  const TFFmpeg* reporting = nullptr;
  TDeliveryFrame* outer = nullptr;
  bool freed = false;     // written on the handler's thread, read after the handler returned
};

thread_local TDeliveryFrame* tDeliveries = nullptr;

struct TDeliveryScope {
  TDeliveryFrame& frame;
  explicit TDeliveryScope(TDeliveryFrame& f) : frame(f) {
    frame.outer = tDeliveries;
    tDeliveries = &frame;
  }
  ~TDeliveryScope() { tDeliveries = frame.outer; }
};

// A handler told on another thread (the main thread) freed the component: the frames of
// this thread that belong to it learn it too. Compares the address only.
void MarkFreed(const TCustomEncoder* owner) {
  for (TDeliveryFrame* f = tDeliveries; f; f = f->outer)
    if (f->owner == owner) f->freed = true;
}

}  // namespace

TCustomEncoder::TCustomEncoder() : FDecoder(std::make_unique<TFFDecoder>()) {
  FDeliveryThread = std::thread([this] {
    if (DeliveryLoop()) return;  // the component is gone: nothing of it may be touched
    FDeliveryEnded = true;
  });
}

TCustomEncoder::~TCustomEncoder() {
  // Freed from inside one of its own terminate handlers: the delivery thread either runs
  // this very handler or waits for the main thread to return from it, so it cannot be
  // joined; it ends by itself once the handler has returned.
  bool underDeliveryThread = false;
  std::vector<const TFFmpeg*> reporting;
  for (TDeliveryFrame* f = tDeliveries; f; f = f->outer)
    if (f->owner == this) {
      f->freed = true;
      underDeliveryThread |= f->byDeliveryThread;
      if (f->reporting) reporting.push_back(f->reporting);
    }
  FDestroying = true;
  {
    platform::TLock lock(FTerminateLock);
    FPendingTasks = 0;
    FStopped = true;
  }
  // Every running task stops now, before a task is taken out of the list below: that moves
  // the tasks after it to lower indexes, and a task that went on meanwhile would run under
  // another's index (its hooks told as that task's) and could run to its end.
  FFFmpegList.BreakAll();
  {
    std::lock_guard<std::mutex> lock(FDeliveryMutex);
    FDeliveryQuit = true;
  }
  FDeliveryCond.notify_all();
  if (underDeliveryThread) {
    FDeliveryThread.detach();
  } else {
    // Its delivery may wait for the main thread: keep serving it while waiting here.
    platform::WaitDraining([this] { return FDeliveryEnded.load(); }, -1, 5);
    FDeliveryThread.join();
  }
  // Freed from a progress handler: that task's worker is inside the handler, or waits for
  // the main thread that runs it, and cannot be waited for here. It is stopped and cut off
  // from the component now, and freed (its output closed) once its worker has returned, by a
  // thread left to end by itself, as the delivery thread above is when a terminate handler
  // frees the component.
  std::vector<std::shared_ptr<TFFmpeg>> running;
  for (const TFFmpeg* t : reporting) {
    std::shared_ptr<TFFmpeg> task = FFFmpegList.Take(FFFmpegList.IndexOf(t));
    if (!task) continue;
    task->Stop(false);
    task->Unlink();
    running.push_back(std::move(task));
  }
  // Each other task stops and waits for its worker; their last reports find no delivery any
  // more.
  try {
    FFFmpegList.Clear();
  } catch (...) {
    // Nothing may leave a destructor; a task's clean-up has logged its own failure.
  }
  if (!running.empty()) {
    auto* tasks = new std::vector<std::shared_ptr<TFFmpeg>>(std::move(running));
    try {
      std::thread([tasks] { delete tasks; }).detach();
    } catch (...) {
      // No thread to be had: the tasks are left, since freeing them here would wait for the
      // worker that runs this handler.
    }
  }
  if (FLibraryRun.exchange(0) != 0) FFLoader.ReleaseUse();
}

void TCustomEncoder::RunHandler(const std::function<void()>& AHandler, bool AMainThread) {
  auto marked = [&] {
    if (FDestroying) return;
    THandlerScope scope;
    AHandler();
  };
  if (AMainThread)
    platform::Synchronize(marked);
  else
    marked();
}

// ---------------------------------------------------------------------------------------
// Start, Pause, Resume, Stop

void TCustomEncoder::Start(int AThreadCount) {
  // The unload emptied the list: a run of it would report an end that no work had.
  CheckLoaded();
  CheckWorking("StartTask");
  int run;
  {
    platform::TLock lock(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = TasksCount();
    FRunTasks = FFFmpegList.LiveCount();
    FFinalIssued = false;
    FReported.clear();
    FTerminated = false;
    FThreadMode = AThreadCount > 0;
    FWorking = true;
    FPaused = false;
    FStopped = false;
    run = ++FRunId;
    // Taken before anything runs and kept until the run's final handler has returned (a new
    // run started from that handler takes it over).
    if (FLibraryRun.exchange(run) == 0) FFLoader.AcquireUse();
    {
      std::lock_guard<std::mutex> delivery(FDeliveryMutex);
      FDeliverOnCaller = !FThreadMode;
      FStarting = FThreadMode;
    }
    // Nothing to run: the run is over as soon as its final event is handed on.
    if (FRunTasks == 0) DoTerminateAll();
  }
  FDeliveryCond.notify_all();
  if (FThreadMode) {
    for (int started = 0; started < AThreadCount; ++started) {
      platform::TLock lock(FTerminateLock);
      if (FPendingTasks <= 0 || FStopped) break;
      StartNextTask();
    }
    // From here on a handler may free the component: this is the last thing Start does. The
    // notification goes out under the lock, before the delivery thread can take it.
    std::lock_guard<std::mutex> delivery(FDeliveryMutex);
    FStarting = false;
    FDeliveryCond.notify_all();
    return;
  }
  // One after another on this thread: each StartConvert returns once its task has ended, and
  // its report is handed on here before the next one starts.
  for (;;) {
    std::shared_ptr<TFFmpeg> next;
    {
      platform::TLock lock(FTerminateLock);
      // A final handler may have cleared the list and started a run of its own: its tasks
      // are that run's, not this loop's.
      if (FRunId != run || FPendingTasks <= 0 || FStopped) break;
      while (FPendingTasks > 0 && !next) {
        --FPendingTasks;
        next = FFFmpegList.Shared(FCurrentTask++);
      }
    }
    if (next) {
      // A progress handler may free the component while the task runs here.
      TDeliveryFrame frame{this, false};
      TDeliveryScope running(frame);
      next->StartConvert(false, FThreadPriority);
      if (frame.freed) return;  // the task goes with `next`, after its run
    }
    next.reset();
    if (DeliverQueued()) return;  // a handler freed the component
  }
  // Tasks that a Stop ended before they started report from other threads; their events and
  // the final one are still handed on here.
  bool freed = false;
  platform::WaitDraining([this, run, &freed] {
    freed = DeliverQueued();
    return freed || FFinalRun >= run;
  });
}

void TCustomEncoder::StartNextTask() {
  while (FPendingTasks > 0 && !FStopped && FCurrentTask < TasksCount()) {
    --FPendingTasks;
    std::shared_ptr<TFFmpeg> task = FFFmpegList.Shared(FCurrentTask);
    ++FCurrentTask;
    if (task) {
      task->StartConvert(FThreadMode, FThreadPriority);
      return;
    }
  }
}

void TCustomEncoder::Pause() {
  // Once the final report is due no task is left to hold: the pause is a no-op (decided
  // under the lock that issues that report).
  platform::TLock lock(FTerminateLock);
  if (FWorking && !FPaused && !FFinalIssued) {
    FFFmpegList.PauseAll();
    FPaused = true;
  }
}

void TCustomEncoder::Resume() {
  if (FWorking && FPaused) {
    FFFmpegList.ResumeAll();
    FPaused = false;
  }
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  if (tHandlerDepth > 0) AWaitForStop = false;
  {
    platform::TLock lock(FTerminateLock);
    FPendingTasks = 0;
    if (FWorking) FStopped = true;
  }
  if (FWorking) FFFmpegList.StopAll(AWaitForStop);
}

// ---------------------------------------------------------------------------------------
// The end of a task and of the run

void TCustomEncoder::DoTerminate(TCustomFFmpeg* Sender) {
  platform::TLock lock(FTerminateLock);
  if (!Sender) {
    DoTerminateAll();
    return;
  }
  auto* task = static_cast<TFFmpeg*>(Sender);
  // A Stop that meets a task just as it starts can make it report twice: it ends once.
  if (std::find(FReported.begin(), FReported.end(), task) != FReported.end()) return;
  FReported.push_back(task);
  if (OnTerminate) {
    TTerminateInfo info;
    info.TaskIndex = GetTaskIndex(task);
    info.Finished = task->Finished();
    info.Exception = task->FatalException();
    info.ExceptionMsg = task->FatalMessage();
    if (info.ExceptionMsg.empty()) info.ExceptionMsg = task->RunErrorText();
    Enqueue(info, info.TaskIndex >= 0 ? FFFmpegList.Shared(info.TaskIndex) : nullptr);
  }
  ++FCompleteTasks;
  if (FPendingTasks < 1 || FStopped) {
    if (FCompleteTasks >= FRunTasks) DoTerminateAll();
  } else if (FThreadMode) {
    StartNextTask();
  }
}

void TCustomEncoder::DoTerminateAll() {
  if (FFinalIssued) return;
  FFinalIssued = true;
  TTerminateInfo info;
  info.TaskIndex = -1;
  info.Finished = true;
  Enqueue(info, nullptr);
}

void TCustomEncoder::Enqueue(const TTerminateInfo& AInfo, std::shared_ptr<TFFmpeg> ATask) {
  {
    std::lock_guard<std::mutex> lock(FDeliveryMutex);
    if (FDeliveryQuit) return;
    FDeliveries.push_back({AInfo, ATask, FRunId});
  }
  FDeliveryCond.notify_all();
}

bool TCustomEncoder::HandOn(const TDelivery& ADelivery, bool AMainThread,
                            bool AByDeliveryThread) {
  const bool final = ADelivery.Info.TaskIndex < 0;
  TDeliveryFrame frame{this, AByDeliveryThread};
  bool ended = false;
  auto endRun = [&] {
    if (ended) return;
    ended = true;
    // A ClearTasks (and perhaps a new run) from inside the handler has already moved on.
    if (ADelivery.Run == FRunId) FTerminated = true;
    FFinalRun = ADelivery.Run;
    // A new run started from the handler keeps the libraries.
    int run = ADelivery.Run;
    if (FLibraryRun.compare_exchange_strong(run, 0)) FFLoader.ReleaseUse();
  };
  // A worker reports its end a moment before its last library calls: those are over before
  // the final handler runs, so that from there on the libraries may go.
  if (final && ADelivery.Run == FRunId) FFFmpegList.WaitForWorkers();
  // Called through a copy: the handler may free the component and its OnTerminate with it.
  const TTerminateEvent handler = OnTerminate;
  try {
    if (handler)
      RunHandler(
          [&] {
            TDeliveryScope delivering(frame);
            if (!final) {
              handler(this, ADelivery.Info);
              return;
            }
            // The run is over the moment the handler returns, on its thread: that thread's
            // next call (a ClearTasks) must already find it over.
            FFinalHandlerThread = std::this_thread::get_id();
            TAtExit leave{[&] {
              if (frame.freed) return;
              FFinalHandlerThread = std::thread::id();
              endRun();
            }};
            handler(this, ADelivery.Info);
          },
          AMainThread);
  } catch (...) {
    // A handler's exception ends only its own delivery; the final event still follows.
  }
  if (frame.freed) return true;
  if (final) {
    endRun();
    return false;
  }
  if (FAutoReleaseTask) {
    std::shared_ptr<TFFmpeg> task = ADelivery.Task.lock();
    if (task) {
      // The worker that queued this report holds the task for a moment under the terminate
      // lock; taken under it, the last reference is this one and the task is freed here, never
      // on its own thread.
      platform::TLock lock(FTerminateLock);
      const int index = GetTaskIndex(task.get());
      if (index >= 0) FFFmpegList.Take(index);
    }
    // Outside the locks: the task stops and waits for its worker.
    task.reset();
  }
  return false;
}

bool TCustomEncoder::DeliverQueued() {
  std::unique_lock<std::mutex> lock(FDeliveryMutex);
  while (FDeliverOnCaller && !FDeliveryQuit && !FDeliveries.empty()) {
    TDelivery d = std::move(FDeliveries.front());
    FDeliveries.pop_front();
    lock.unlock();
    if (HandOn(d, false, false)) return true;
    lock.lock();
  }
  return false;
}

bool TCustomEncoder::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(FDeliveryMutex);
  for (;;) {
    FDeliveryCond.wait(lock, [this] {
      return FDeliveryQuit || (!FDeliverOnCaller && !FStarting && !FDeliveries.empty());
    });
    if (FDeliveryQuit) return false;
    TDelivery d = std::move(FDeliveries.front());
    FDeliveries.pop_front();
    lock.unlock();
    if (HandOn(d, FTriggerEventInMainThread, true)) return true;
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------
// Relays of the running tasks (their worker threads)

void TCustomEncoder::DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber,
                                int AFPS, float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
  if (!OnProgress || FDestroying) return;
  // Held through a copy: the handler may free the component, and the lock is released after.
  const std::shared_ptr<std::recursive_timed_mutex> progressLock = FProgressLock;
  std::unique_lock<std::recursive_timed_mutex> lock(*progressLock, std::defer_lock);
  // The task whose handler holds it may be freeing the component, and wait for this worker.
  while (!lock.try_lock_for(std::chrono::milliseconds(10)))
    if (FDestroying) return;
  auto* task = static_cast<TFFmpeg*>(Sender);
  FProgressInfo.TaskIndex = GetTaskIndex(task);
  FProgressInfo.FileIndex = AFileIndex;
  FProgressInfo.FrameNumber = AFrameNumber;
  FProgressInfo.FPS = AFPS;
  FProgressInfo.Quality = AQuality;
  FProgressInfo.BitRate = ABitRate;
  FProgressInfo.CurrentSize = ACurrentSize;
  FProgressInfo.CurrentDuration = ACurrentDuration;
  FProgressInfo.TotalDuration = ATotalDuration;
  TDeliveryFrame frame{this, false, task};
  // Called through a copy, as a terminate handler is: it may free the component.
  const TEncProgressEvent handler = OnProgress;
  RunHandler(
      [&] {
        TDeliveryScope delivering(frame);
        handler(this, &FProgressInfo);
      },
      FTriggerEventInMainThread);
  if (frame.freed) MarkFreed(this);  // and nothing of it is touched from here on
}

void TCustomEncoder::DoPreviewBitmap(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                     int AFrameNumber, int64_t APTS) {
  if (!OnPreviewBitmap || FDestroying) return;
  platform::TLock lock(FPreviewLock);
  FPreviewInfo.TaskIndex = GetTaskIndex(static_cast<TFFmpeg*>(Sender));
  FPreviewInfo.Bitmap = ABitmap;
  FPreviewInfo.FrameNumber = AFrameNumber;
  FPreviewInfo.PTS = APTS;
  RunHandler([this] { OnPreviewBitmap(this, FPreviewInfo); }, FTriggerEventInMainThread);
}

// Video and frame hooks run on the worker, whatever TriggerEventInMainThread says.
static void RelayVideoHook(TCustomEncoder* self, const TEncVideoHookEvent& event,
                           platform::TCriticalSection& lockObj, THookInfo& info, int taskIndex,
                           platform::TBitmap* bitmap, int frameNumber, int64_t pts,
                           bool& update, bool& stopHook) {
  if (!event) return;
  platform::TLock lock(lockObj);
  info.TaskIndex = taskIndex;
  info.Bitmap = bitmap;
  info.FrameNumber = frameNumber;
  info.PTS = pts;
  info.Update = update;
  info.StopHook = stopHook;
  event(self, &info);
  update = info.Update;
  stopHook = info.StopHook;
}

void TCustomEncoder::DoVideoInputHook(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                      int AFrameNumber, int64_t APTS, bool& AUpdate,
                                      bool& AStopHook) {
  if (FDestroying) return;
  RelayVideoHook(this, OnVideoInputHook, FVideoHookLock, FVideoHookInfo,
                 GetTaskIndex(static_cast<TFFmpeg*>(Sender)), ABitmap, AFrameNumber, APTS,
                 AUpdate, AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                       int AFrameNumber, int64_t APTS, bool& AUpdate,
                                       bool& AStopHook) {
  if (FDestroying) return;
  RelayVideoHook(this, OnVideoOutputHook, FVideoHookLock, FVideoHookInfo,
                 GetTaskIndex(static_cast<TFFmpeg*>(Sender)), ABitmap, AFrameNumber, APTS,
                 AUpdate, AStopHook);
}

static void RelayFrameHook(TCustomEncoder* self, const TEncFrameHookEvent& event,
                           platform::TCriticalSection& lockObj, TFrameHookInfo& info,
                           int taskIndex, TAVPicture* picture, int pixFmt, int frameNumber,
                           int width, int height, int64_t pts) {
  if (!event) return;
  platform::TLock lock(lockObj);
  info.TaskIndex = taskIndex;
  info.FrameNumber = frameNumber;
  info.Picture = picture;
  info.PixFmt = pixFmt;
  info.Width = width;
  info.Height = height;
  info.PTS = pts;
  event(self, &info);
}

void TCustomEncoder::DoFrameInputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, int APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
  if (FDestroying) return;
  RelayFrameHook(this, OnFrameInputHook, FFrameHookLock, FFrameHookInfo,
                 GetTaskIndex(static_cast<TFFmpeg*>(Sender)), APicture, APixFmt, AFrameNumber,
                 AWidth, AHeight, APTS);
}

void TCustomEncoder::DoFrameOutputHook(TCustomFFmpeg* Sender, TAVPicture* APicture,
                                       int APixFmt, int AFrameNumber, int AWidth, int AHeight,
                                       int64_t APTS) {
  if (FDestroying) return;
  RelayFrameHook(this, OnFrameOutputHook, FFrameHookLock, FFrameHookInfo,
                 GetTaskIndex(static_cast<TFFmpeg*>(Sender)), APicture, APixFmt, AFrameNumber,
                 AWidth, AHeight, APTS);
}

// ---------------------------------------------------------------------------------------
// The table of calls and moments (FFEncode.h)

const char* EncoderCallName(TEncoderCall ACall) {
  switch (ACall) {
    case TEncoderCall::Start: return "Start";
    case TEncoderCall::Stop: return "Stop";
    case TEncoderCall::StopWaiting: return "StopWaiting";
    case TEncoderCall::PauseResume: return "PauseResume";
    case TEncoderCall::ClearTasks: return "ClearTasks";
    case TEncoderCall::RemoveTask: return "RemoveTask";
    case TEncoderCall::AddTask: return "AddTask";
    case TEncoderCall::AddInput: return "AddInput";
    case TEncoderCall::SetOutput: return "SetOutput";
    case TEncoderCall::Exchange: return "Exchange";
    case TEncoderCall::UnloadAVLib: return "UnloadAVLib";
    case TEncoderCall::Free: return "Free";
    case TEncoderCall::Count: break;
  }
  return "";
}

const char* EncoderMomentName(TEncoderMoment AMoment) {
  switch (AMoment) {
    case TEncoderMoment::BeforeRun: return "BeforeRun";
    case TEncoderMoment::DuringRun: return "DuringRun";
    case TEncoderMoment::Progress: return "Progress";
    case TEncoderMoment::TaskTerminate: return "TaskTerminate";
    case TEncoderMoment::FinalTerminate: return "FinalTerminate";
    case TEncoderMoment::AfterRun: return "AfterRun";
    case TEncoderMoment::Count: break;
  }
  return "";
}

TCallRule EncoderCallRule(TEncoderCall ACall, TEncoderMoment AMoment, bool AWorkers) {
  using C = TEncoderCall;
  using M = TEncoderMoment;
  const auto served = TCallRule{TCallOutcome::Served, ""};
  const auto asked = TCallRule{TCallOutcome::Asked, ""};
  auto refused = [](const std::string& text) { return TCallRule{TCallOutcome::Refused, text}; };
  auto working = [&](const char* operation) {
    return refused(platform::Format("Cannot %s while working.", operation));
  };
  if (AMoment == M::DuringRun && !AWorkers) return {TCallOutcome::NotReachable, ""};
  // Calls that configure: refused from Start until ClearTasks.
  const char* configure = nullptr;
  switch (ACall) {
    case C::Start: configure = "StartTask"; break;
    case C::RemoveTask: configure = "RemoveTask"; break;
    case C::AddTask: configure = "AddTask"; break;
    case C::AddInput: configure = "AddInput"; break;
    case C::SetOutput: configure = "SetOutput"; break;
    case C::Exchange: configure = "Exchange"; break;
    default: break;
  }
  if (configure) return AMoment == M::BeforeRun ? served : working(configure);
  const bool inRun = AMoment == M::DuringRun || AMoment == M::Progress ||
                     AMoment == M::TaskTerminate;
  switch (ACall) {
    case C::Stop:
      return inRun ? asked : served;
    case C::StopWaiting:
      return inRun && AMoment != M::DuringRun ? asked : served;
    case C::PauseResume:
      return served;
    case C::ClearTasks:
      return inRun ? working("ClearTasks") : served;
    case C::UnloadAVLib:
      return inRun || AMoment == M::FinalTerminate ? working("UnloadAVLib") : served;
    case C::Free:
      return served;
    default:
      break;
  }
  return {};
}
