// Running the component's tasks: Start, Pause, Resume, Stop, the choice of the next task, and
// the relays that carry each task's reports to the component's events.
#include <stdexcept>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"

namespace {

// How many of the component's handlers the current thread is inside. A waiting Stop from
// there would wait for the very delivery it is called from.
thread_local int tHandlerDepth = 0;

struct THandlerScope {
  THandlerScope() { ++tHandlerDepth; }
  ~THandlerScope() { --tHandlerDepth; }
};

}  // namespace

TCustomEncoder::TCustomEncoder() : FDecoder(std::make_unique<TFFDecoder>()) {
  FDeliveryThread.Start([this] { DeliveryLoop(); });
}

TCustomEncoder::~TCustomEncoder() {
  FDestroying = true;
  {
    platform::TLock lock(FTerminateLock);
    FPendingTasks = 0;
    FStopped = true;
  }
  {
    std::lock_guard<std::mutex> lock(FDeliveryMutex);
    FDeliveryQuit = true;
  }
  FDeliveryCond.notify_all();
  FDeliveryThread.Join();
  // Each task stops and waits for its worker; their last reports find no delivery any more.
  try {
    FFFmpegList.Clear();
  } catch (...) {
    // Nothing may leave a destructor; a task's clean-up has logged its own failure.
  }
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
  CheckWorking("StartTask");
  {
    platform::TLock lock(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = TasksCount();
    FTerminated = false;
    FThreadMode = AThreadCount > 0;
    FWorking = true;
    FPaused = false;
    FStopped = false;
    FStartThread = std::this_thread::get_id();
  }
  if (FThreadMode) {
    for (int started = 0; started < AThreadCount; ++started) {
      platform::TLock lock(FTerminateLock);
      if (FPendingTasks <= 0 || FStopped) break;
      StartNextTask();
    }
    return;
  }
  // One after another on this thread: each StartConvert returns once its task has ended and
  // reported.
  for (;;) {
    std::shared_ptr<TFFmpeg> next;
    {
      platform::TLock lock(FTerminateLock);
      if (FPendingTasks <= 0 || FStopped) break;
      while (FPendingTasks > 0 && !next) {
        --FPendingTasks;
        next = FFFmpegList.Shared(FCurrentTask++);
      }
    }
    if (next) next->StartConvert(false, FThreadPriority);
  }
  // Reports of tasks that a Stop ended before they started come through other threads:
  // the run is over only when its final event has been handed on.
  // (A list with no task, or with released slots only, never issues one: nothing to wait for.)
  if (FFFmpegList.LiveCount() == 0) return;
  platform::WaitDraining([this] {
    if (!FTerminated) return false;
    std::lock_guard<std::mutex> lock(FDeliveryMutex);
    return FDeliveries.empty() && FDeliveriesBusy == 0;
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
  if (FWorking && !FPaused) {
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
  if (OnTerminate) {
    TTerminateInfo info;
    info.TaskIndex = GetTaskIndex(task);
    info.Finished = task->Finished();
    info.Exception = task->FatalException();
    info.ExceptionMsg = task->FatalMessage();
    if (info.ExceptionMsg.empty()) info.ExceptionMsg = task->RunErrorText();
    DeliverTerminate(info);
  }
  ++FCompleteTasks;
  if (FPendingTasks < 1 || FStopped) {
    if (TasksCount() <= FCompleteTasks) DoTerminateAll();
  } else if (FThreadMode) {
    StartNextTask();
  }
}

void TCustomEncoder::DoTerminateAll() {
  FTerminated = true;
  if (!OnTerminate) return;
  TTerminateInfo info;
  info.TaskIndex = -1;
  info.Finished = true;
  DeliverTerminate(info);
}

void TCustomEncoder::DeliverTerminate(const TTerminateInfo& AInfo) {
  // A run without workers reports on the caller's thread, at once, while that thread is the
  // one converting; everything else goes through the delivery thread, in order.
  if (!FThreadMode && FWorking && std::this_thread::get_id() == FStartThread) {
    RunHandler([&] { OnTerminate(this, AInfo); }, false);
    if (AInfo.TaskIndex >= 0 && FAutoReleaseTask) FFFmpegList.Take(AInfo.TaskIndex).reset();
    return;
  }
  std::lock_guard<std::mutex> lock(FDeliveryMutex);
  if (FDeliveryQuit) return;
  TDelivery d;
  d.Info = AInfo;
  if (AInfo.TaskIndex >= 0 && AInfo.TaskIndex < TasksCount())
    d.Task = FFFmpegList.Shared(AInfo.TaskIndex);
  FDeliveries.push_back(std::move(d));
  FDeliveryCond.notify_all();
}

void TCustomEncoder::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(FDeliveryMutex);
  for (;;) {
    FDeliveryCond.wait(lock, [this] { return FDeliveryQuit || !FDeliveries.empty(); });
    if (FDeliveryQuit) return;
    TDelivery d = std::move(FDeliveries.front());
    FDeliveries.pop_front();
    ++FDeliveriesBusy;
    lock.unlock();
    try {
      if (OnTerminate)
        RunHandler([&] { OnTerminate(this, d.Info); }, FTriggerEventInMainThread);
    } catch (...) {
      // A handler's exception ends only its own delivery; the final event still follows.
    }
    if (d.Info.TaskIndex >= 0 && FAutoReleaseTask) {
      if (std::shared_ptr<TFFmpeg> task = d.Task.lock()) {
        const int index = GetTaskIndex(task.get());
        if (index >= 0) FFFmpegList.Take(index);
        // The last reference goes here, outside the list's lock: the task stops and frees.
      }
    }
    lock.lock();
    --FDeliveriesBusy;
  }
}

// ---------------------------------------------------------------------------------------
// Relays of the running tasks (their worker threads)

void TCustomEncoder::DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber,
                                int AFPS, float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
  if (!OnProgress || FDestroying) return;
  platform::TLock lock(FProgressLock);
  FProgressInfo.TaskIndex = GetTaskIndex(static_cast<TFFmpeg*>(Sender));
  FProgressInfo.FileIndex = AFileIndex;
  FProgressInfo.FrameNumber = AFrameNumber;
  FProgressInfo.FPS = AFPS;
  FProgressInfo.Quality = AQuality;
  FProgressInfo.BitRate = ABitRate;
  FProgressInfo.CurrentSize = ACurrentSize;
  FProgressInfo.CurrentDuration = ACurrentDuration;
  FProgressInfo.TotalDuration = ATotalDuration;
  RunHandler([this] { OnProgress(this, &FProgressInfo); }, FTriggerEventInMainThread);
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
