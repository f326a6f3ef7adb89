// The conversion task component that the windows own: a list of tasks, each one conversion
// job (TFFmpeg) with its inputs, one output and option strings in the command-line tool's
// syntax; the tasks run one or more at a time on worker threads (or on the caller's thread),
// and their progress and end reach the caller as events.
//
// Sources: FFEncode_Tasks.cpp (records, the task, the task list, adding and configuring
// tasks), FFEncode_Run.cpp (Start, Pause, Resume, Stop and the event relays).
//
// Errors: the calls that add or configure tasks return a negative number and leave the reason
// in LastErrMsg(); they raise (std::runtime_error) only for "FFmpeg libraries not loaded."
// (AddTask, AddInput, SetOutput, InitTask and the filter commands, Exchange, RemoveTask, and
// Start) and "Cannot %s while working." (every configuring call, and Start, once a run has
// been started and until ClearTasks). A task's failure never raises out of the component: it
// ends with Finished false and the error in its terminate event.
//
// Threads: everything but the relays runs on the caller's (main) thread. Each running task
// has a worker thread owned by its job; progress, preview and terminate events reach the
// caller on the main thread (through the platform's main-thread queue) when
// TriggerEventInMainThread is set, audio, video and frame hooks always run on the worker.
// Terminate events are handed on one at a time in the order the tasks ended, by one delivery
// thread of the component, or by the caller of a run without workers before Start returns;
// the final event (TaskIndex -1) always comes after every task's own. The run has ended
// (ClearTasks allowed) once the final event's handler has returned; a handler that raises
// ends only its own delivery.
// A Stop(true) called from inside one of the component's own event handlers does not wait
// (it would wait for the delivery it is part of); the events still due follow after the
// handler returns. A terminate handler may free the component (a window that closes at the
// end of a run): its delivery then touches nothing of it any more, and the delivery thread
// ends by itself once the handler has returned. So may a progress handler: the run stops,
// no terminate event is told, and the task whose progress was told, which cannot be waited
// for from inside its own report, is freed by a thread of its own once its worker has
// returned (until then its holds refuse an unload of the libraries).
// Inputs and decoders: InputFiles() gives the context the task reads an input with; the run
// closes and frees it on its worker when it ends, after which InputFiles() gives nil (a
// context it gave before is not to be read any more). Decoders() read an input's stream
// information (streams, codec parameters, duration, metadata, chapters) in a context of its
// own that reads nothing (no I/O: pb is null), which the task keeps from the input's open
// until the task is freed (ClearTasks, RemoveTask, the automatic release): a decoder asked for
// before, during or after the run reads the same information, also once the run has freed
// the task's files. A task's decoder never owns that context: Seek and decoding raise
// "file cannot be seeked, handle is readonly.".
// Waiting tasks: once a task has its output it waits for its turn holding little (a few KB):
// each input that is a regular local file read as one file is closed, and InputFiles() gives
// the context of its stream information that the decoders read. When the task runs
// (or InitTask makes it ready) it opens and probes those inputs again as the first time and
// writes what it would have written without the wait; an input whose name no longer names
// the file that was probed, or whose streams changed, fails the task with a clear error. An
// input that cannot be read again (a pipe, standard input, a device or network name, a format
// that reads further files) stays open, as do all inputs of a component that handles
// OnBeforeFindStreamInfo (a second probe would not repeat what the handler did). ClearTasks
// gives the memory of the freed tasks back to the system.
// Libraries: UnloadAVLib frees the component's own tasks and closes its own decoder's file
// first. From Start until the run has ended it raises "Cannot UnloadAVLib while working.";
// while another component's task or an open file of a decoder or the player holds library
// objects it raises kHeldText (FFLoad.h); so do the decoder's and the player's (the set is
// the process's). After an unload every call that adds, configures, initialises, reorders,
// removes or runs tasks raises "FFmpeg libraries not loaded."; the inspections find an empty
// list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Src/engine/FFmpeg.h"
#include "Src/runtime/FFBaseComponent.h"
#include "Src/runtime/FFDecode.h"
#include "platform/Bitmap.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

struct TInputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;  // lines of key=value
  int32_t Tag = 0;
  void* Data = nullptr;
};
using PInputOptions = TInputOptions*;

struct TOutputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int32_t VideoHookBitsPixel = 32;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  bool Join = false;
  int32_t Tag = 0;
  void* Data = nullptr;
};
using POutputOptions = TOutputOptions*;

void InitInputOptions(PInputOptions AOptions);
void InitOutputOptions(POutputOptions AOptions);

struct TProgressInfo {
  int32_t TaskIndex = 0;
  int32_t FileIndex = 0;
  int32_t FrameNumber = 0;
  int32_t FPS = 0;
  float Quality = 0;
  float BitRate = 0;  // kbit/s
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;  // microseconds
  int64_t TotalDuration = 0;    // microseconds; not positive when unknown
};

struct TTerminateInfo {
  int32_t TaskIndex = 0;  // -1: the whole run has ended
  // Not stopped, every output file's trailer was written, and decoding failed no more often
  // than -max_error_rate allows (with a frame from every decoded stream).
  bool Finished = false;
  bool Exception = false;
  // The error that ended the task, or, for a task that finished although some packets could
  // not be decoded, filtered or written, the last such error (Finished stays true then).
  std::string ExceptionMsg;
};

struct THookInfo {
  int32_t TaskIndex = 0;
  platform::TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = false;
  bool StopHook = false;
};

struct TFrameHookInfo {
  int32_t TaskIndex = 0;
  int32_t FrameNumber = 0;
  TAVPicture* Picture = nullptr;
  int PixFmt = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t PTS = 0;
};

struct TPreviewInfo {
  int32_t TaskIndex = 0;
  platform::TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
};

class TCustomEncoder;

using TEncProgressEvent = std::function<void(TCustomEncoder* Sender, TProgressInfo* AInfo)>;
using TTerminateEvent = std::function<void(TCustomEncoder* Sender, const TTerminateInfo& AInfo)>;
using TEncPreviewBitmapEvent =
    std::function<void(TCustomEncoder* Sender, const TPreviewInfo& AInfo)>;
using TEncAudioHookEvent =
    std::function<void(TCustomEncoder* Sender, int ATaskIndex, int64_t APTS, AVFrame* AFrame,
                       int ASize, int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TEncVideoHookEvent = std::function<void(TCustomEncoder* Sender, THookInfo* AInfo)>;
using TEncFrameHookEvent = std::function<void(TCustomEncoder* Sender, TFrameHookInfo* AInfo)>;
// The sender is the task whose input is being opened, not the component.
using TEncBeforeFindStreamInfoEvent =
    std::function<void(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)>;

// One task: a conversion job with the records of its inputs and outputs and a decoder per
// input that reads the opened input's stream information without owning it.
class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg() = default;
  ~TFFmpeg() override;

  // The slots grow to index + 1 when a slot past the end is touched; a new one is cleared.
  // A decoder is made when first asked for and reads its input's stream information.
  TFFDecoder* Decoder(int AIndex);
  // Keeps every input's stream information (made now for an input that has none yet) and
  // points the decoders made so far at it. Caller's thread, never while the task runs.
  void UpdateDecoders();
  TInputOptions& InputOptionsAt(int AIndex);
  TOutputOptions& OutputOptionsAt(int AIndex);
  int InputCount() const { return static_cast<int>(Finput_files.size()); }
  // Every decoder made so far; they outlive the job's own input records after a run.
  const std::vector<std::unique_ptr<TFFDecoder>>& AllDecoders() const { return FDecoders; }
  // What a decoder of input AIndex reads: a context with the input's stream information and
  // no I/O, which the task keeps from the input's open until it is freed, while it waits,
  // while it runs and after its run; nil past the inputs, and for an input whose information
  // could not be kept (memory ran out).
  AVFormatContext* InputInformation(int AIndex) const;
  // Cuts the links to the component's relays: nothing the task reports reaches it any more.
  // Only from the thread that runs the task, or while that thread waits for this one.
  void Unlink();

  TCustomEncoder* FParent = nullptr;

 private:
  // The inputs' stream information, shared with the input records, which the end of a run
  // frees on the task's worker. Written (UpdateDecoders) and read on the caller's thread only,
  // and written only by calls that are refused while the task runs, so the worker never meets
  // a write of it and the task's share keeps every context alive for the decoders.
  std::vector<std::shared_ptr<AVFormatContext>> FInputInformation;
  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<TInputOptions> FInputOptions;
  std::vector<TOutputOptions> FOutputOptions;
};

// The task list. Slots may hold nil (a task released by other means than the list). Its own
// lock guards the slots; a task is always freed outside it, since freeing waits for the
// task's worker, which may be looking up its own index.
class TFFmpegList {
 public:
  TFFmpegList() = default;
  ~TFFmpegList() { Clear(); }
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  int Add(std::shared_ptr<TFFmpeg> ATask);
  void Clear();
  void Delete(int AIndex);
  void Exchange(int AIndex1, int AIndex2);
  // Raises std::out_of_range "List index out of bounds (%d)" outside the list.
  TFFmpeg* Get(int AIndex) const;
  std::shared_ptr<TFFmpeg> Shared(int AIndex) const;
  int IndexOf(const TFFmpeg* ATask) const;
  int Count() const;
  int LiveCount() const;  // slots that hold a task
  // Empties the slot and hands its task over (nil when it was empty already).
  std::shared_ptr<TFFmpeg> Take(int AIndex);

  void PauseAll();
  void ResumeAll();
  void StopAll(bool AWaitForStop);
  // Asks every task that runs to stop, waiting for none and reporting nothing.
  void BreakAll();
  // Waits until the worker of every task that has ended has returned.
  void WaitForWorkers();
  void SetPreview(bool AValue);
  void SetPreviewBitmap(bool AValue);
  void SetPreviewInterval(int64_t AValueUs);
  void SetReportInterval(int64_t AValueUs);
  void SetReadTimeout(int AValueMs);
  void SetWriteTimeout(int AValueMs);

 private:
  std::vector<std::shared_ptr<TFFmpeg>> Snapshot() const;
  void ForEach(const std::function<void(TFFmpeg*)>& fn) const;
  void CheckIndex(int AIndex) const;

  mutable platform::TCriticalSection FLock;
  std::vector<std::shared_ptr<TFFmpeg>> FList;
};

class TCustomEncoder : public TFFBaseComponent {
 public:
  TCustomEncoder();
  ~TCustomEncoder() override;

  // ---- libraries ----
  bool AVLibLoaded() const;
  bool LoadAVLib(const std::string& APath);
  // Frees the tasks first (as ClearTasks); refused as the header says.
  void UnloadAVLib();

  // ---- adding and configuring tasks (caller's thread) ----
  int AddTask(const std::string& AFileName, PInputOptions AOptions = nullptr);
  int AddTask(const std::string& AFileName, const std::string& AOptions,
              const std::string& APresets);
  int AddInput(int ATaskIndex, const std::string& AFileName, PInputOptions AOptions = nullptr);
  int AddInput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
               const std::string& APresets);
  int SetOutput(int ATaskIndex, const std::string& AFileName, POutputOptions AOptions = nullptr);
  int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                const std::string& APresets);
  bool InitTask(int ATaskIndex);
  bool SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                         const std::string& arg, int flags);
  bool QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                          const std::string& arg, int flags, double pts);

  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);

  // ---- inspection ----
  TFFDecoder* Decoder() { return FDecoder.get(); }
  int TasksCount() const { return FFFmpegList.Count(); }
  TFFmpeg* FFmpegs(int ATaskIndex) const { return FFFmpegList.Get(ATaskIndex); }
  int GetTaskIndex(const TFFmpeg* AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }
  TFFDecoder* Decoders(int ATaskIndex, int AFileIndex) const;
  int InputCount(int ATaskIndex) const;
  AVFormatContext* InputFiles(int ATaskIndex, int AFileIndex) const;
  AVFormatContext* OutputFiles(int ATaskIndex, int AFileIndex) const;
  TInputOptions InputOptions(int ATaskIndex, int AFileIndex) const;
  TOutputOptions OutputOptions(int ATaskIndex, int AFileIndex) const;
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  // ---- running (caller's thread) ----
  // A positive count runs up to that many tasks at once on worker threads; zero or less runs
  // them one after another here and returns when all have ended.
  void Start(int AThreadCount);
  void Pause();
  void Resume();
  void Stop(bool AWaitForStop);
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }

  // ---- properties ----
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool AValue) { FAutoReleaseTask = AValue; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool AValue) { FHaltOnInvalidOption = AValue; }
  bool Preview() const { return FPreview; }
  void SetPreview(bool AValue);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool AValue);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int AValue);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int AValue);
  // The priority of the worker threads of Start with a positive count.
  platform::TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(platform::TThreadPriority AValue) { FThreadPriority = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  void SetReadTimeout(int Value) override;
  void SetWriteTimeout(int Value) override;
  void* Data() const { return FData; }
  void SetData(void* AValue) { FData = AValue; }

  // ---- events (assign before Start) ----
  TEncProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
  TEncPreviewBitmapEvent OnPreviewBitmap;
  TEncAudioHookEvent OnAudioInputHook;
  TEncAudioHookEvent OnAudioOutputHook;
  TEncVideoHookEvent OnVideoInputHook;
  TEncVideoHookEvent OnVideoOutputHook;
  TEncFrameHookEvent OnFrameInputHook;
  TEncFrameHookEvent OnFrameOutputHook;
  TEncBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;

 protected:
  // The relays linked to each task's events; called on the thread that runs the task.
  virtual void DoVideoInputHook(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook);
  virtual void DoVideoOutputHook(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                 int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook);
  virtual void DoFrameInputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, int APixFmt,
                                int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoFrameOutputHook(TCustomFFmpeg* Sender, TAVPicture* APicture, int APixFmt,
                                 int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                               int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS,
                          float AQuality, float ABitRate, int64_t ACurrentSize,
                          int64_t ACurrentDuration, int64_t ATotalDuration);
  // Sender nil: issue the final event.
  virtual void DoTerminate(TCustomFFmpeg* Sender);

 private:
  friend class TFFmpeg;

  void CheckWorking(const char* AOperation) const;
  void CheckLoaded() const;
  // The slot's task, or nil with "The task #%d had been released." in LastErrMsg.
  TFFmpeg* TaskOrReleased(int ATaskIndex);
  void PrepareTask(TFFmpeg* ATask);
  void CopySettings(TFFmpeg* ATask);
  void LinkHooks(TFFmpeg* ATask, const TOutputOptions& AOptions);
  int OpenInput(TFFmpeg* ATask, int AInputIndex, const std::string& AFileName,
                PInputOptions AOptions);
  // The same-file rule across the tasks, asked of the index that every task shares (each one
  // refuses with a text, "" when the rule allows the file):
  // an output that the task itself or another task reads, or that another task writes,
  // whatever protocol names it, and then every file the task holds against the other tasks';
  std::string OutputRefusal(const TFFmpeg* ATask, const AVFormatContext* AOutput) const;
  // an input that the task itself or another task writes;
  std::string InputRefusal(const TFFmpeg* ATask, const AVFormatContext* AInput) const;
  // the files the task holds against the other tasks', and first AExtra (nullptr for none), a
  // file the task is about to write (an attachment it extracts, a filter command's file) or,
  // AExtraIsRead, to read.
  std::string NamedFilesRefusal(const TFFmpeg* ATask, const TNamedFile* AExtra,
                                bool AExtraIsRead) const;

  void StartNextTask();  // under FTerminateLock
  void DoTerminateAll();  // under FTerminateLock
  // Puts a terminate report in the queue of reports due; the final report always goes in,
  // since its delivery is what ends the run.
  void Enqueue(const TTerminateInfo& AInfo, std::shared_ptr<TFFmpeg> ATask);
  // Delivers the reports due, one after another, here on the caller of a run without
  // workers (the delivery thread delivers them for a run with workers).
  // Both are true when a handler has freed the component: their caller must return at once.
  bool DeliverQueued();
  bool DeliveryLoop();
  // Runs a handler on the main thread or here, as TriggerEventInMainThread says, marking
  // this thread as inside one of the component's handlers.
  void RunHandler(const std::function<void()>& AHandler, bool AMainThread);

  std::string FLastErrMsg;
  void* FData = nullptr;
  bool FAutoReleaseTask = false;
  bool FHaltOnInvalidOption = true;
  bool FPreview = false;
  bool FPreviewBitmap = false;
  int FPreviewInterval = 100;   // milliseconds
  int FProgressInterval = 500;  // milliseconds
  std::atomic<platform::TThreadPriority> FThreadPriority{platform::tpNormal};
  std::atomic<bool> FTriggerEventInMainThread{true};

  // The records handed to the events, one per kind, each under its lock.
  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;
  platform::TCriticalSection FAudioHookLock;
  platform::TCriticalSection FPreviewLock;
  // Shared with the relay that holds it, since a progress handler may free the component;
  // timed, so that another task's relay waiting for it meanwhile can give up.
  std::shared_ptr<std::recursive_timed_mutex> FProgressLock =
      std::make_shared<std::recursive_timed_mutex>();
  platform::TCriticalSection FTerminateLock;  // also the run counters and starting tasks
  platform::TCriticalSection FVideoHookLock;
  platform::TCriticalSection FFrameHookLock;
  platform::TCriticalSection FFindStreamLock;

  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;
  // Every task's files, which the tasks' own checks and the component's ask alike; it numbers
  // the tasks in refusals until the component goes.
  struct TSharedFileIndex {
    std::shared_ptr<TTaskFileIndex> Index = std::make_shared<TTaskFileIndex>();
    ~TSharedFileIndex() { Index->SetTaskIndex(nullptr); }
  };
  TSharedFileIndex FFileIndex;

  // Run state: written by the caller's thread and, under FTerminateLock, by the threads that
  // report a task's end.
  int FCompleteTasks = 0;
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  int FRunTasks = 0;           // the tasks the run started with (released slots not counted)
  bool FFinalIssued = false;   // the run's final report is in the queue
  std::vector<const TFFmpeg*> FReported;  // tasks whose end this run has counted
  // Set by whoever delivered the final report, once its handler has returned: the run is over.
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStopped{false};  // Stop was called in this run: start nothing more
  std::atomic<bool> FDestroying{false};  // relays call no handler any more
  // Counts runs (Start) and lists (ClearTasks): a late final delivery of an earlier run must
  // not end the current one. Written by the caller's thread.
  std::atomic<int> FRunId{0};
  std::atomic<int> FFinalRun{0};  // the last run whose final report has been delivered
  // The thread running the final handler now; ClearTasks is allowed from there.
  std::atomic<std::thread::id> FFinalHandlerThread{};

  // Terminate reports waiting for delivery, oldest first (under FDeliveryMutex).
  struct TDelivery {
    TTerminateInfo Info;
    std::weak_ptr<TFFmpeg> Task;  // for the automatic release
    int Run = 0;
  };
  // Hands one report to OnTerminate; nothing the handler raises leaves it. True when the
  // handler freed the component; the delivery has touched nothing of it since.
  bool HandOn(const TDelivery& ADelivery, bool AMainThread, bool AByDeliveryThread);
  std::mutex FDeliveryMutex;
  std::condition_variable FDeliveryCond;
  std::deque<TDelivery> FDeliveries;
  bool FDeliverOnCaller = false;  // a run without workers: its caller delivers, not the thread
  // Start is still starting workers: nothing is handed on until it has returned, since a
  // handler may free the component under it.
  bool FStarting = false;
  bool FDeliveryQuit = false;
  // Not an owned thread: when a handler it delivered frees the component, it cannot be joined
  // (it may be the thread running the destructor, or be waiting for it) and is left to end.
  std::thread FDeliveryThread;
  std::atomic<bool> FDeliveryEnded{false};
  // The run that holds the libraries (FFLoader.AcquireUse); 0: none.
  std::atomic<int> FLibraryRun{0};
};

// ---- What every public call does at every moment ----
// Moments: before a run (tasks configured, not started); during a run, from the caller's
// thread (Start with workers only (9)); from the OnProgress
// handler; from a task's OnTerminate handler; from the final OnTerminate handler (TaskIndex
// -1); after the run (the final handler has returned, ClearTasks not yet called). Each holds
// for both deliveries (TriggerEventInMainThread true or false) and for Start(0) and Start(n).
// "Cannot X while working." is raised as std::runtime_error; "served" means done before the
// call returns; "asked" means the call returns at once and the effect follows.
//
// | call            | before    | during    | OnProgress | task OnTerminate | final OnTerminate | after     |
// |-----------------|-----------|-----------|------------|------------------|-------------------|-----------|
// | Start           | served    | refused   | refused    | refused          | refused (1)       | refused(1)|
// | Stop(false)     | no-op     | asked (2) | asked (2)  | asked (3)        | no-op             | no-op     |
// | Stop(true)      | no-op     | served (2)| asked (2)  | asked (3)        | no-op             | no-op     |
// | Pause, Resume   | no-op     | served(10)| served (10)| served (10)      | no-op             | no-op     |
// | ClearTasks      | served    | refused   | refused    | refused          | served            | served    |
// | RemoveTask, AddTask, AddInput, SetOutput, Exchange
// |                 | served    | refused   | refused    | refused          | refused (1)       | refused(1)|
// | UnloadAVLib     | served (4)| refused   | refused    | refused          | refused (5)       | served (4)|
// | freeing it      | served    | served (6)| served (8) | served (7)       | served (7)        | served    |
// (1) working until ClearTasks: "Cannot StartTask while working." and the like; ClearTasks and
//     a new run may follow in the final handler, as in any other moment after the run.
// (2) the running task stops, the tasks not started report their end without running, then
//     the final event; Stop(true) from a handler does not wait for the delivery it is in.
// (3) the tasks not started report their end without running.
// (4) frees the component's tasks and closes its decoder first; every later call fails with
//     "FFmpeg libraries not loaded."; refused while anything else holds library objects.
// (5) "Cannot UnloadAVLib while working.": the run ends when the final handler returns.
// (6) the tasks stop and are waited for.
// (7) the delivery touches nothing of the component afterwards; other tasks stop.
// (8) the run stops at once and tells nothing more: no terminate event, neither the task's
//     nor the final one. The task whose progress was told stops once the handler has
//     returned (its worker is in it, or waits for it) and is freed, its output closed with
//     what it got, as soon as its worker has returned; the other tasks stop and are waited for
//     as in (6).
// (9) not reachable with Start(0): the caller's thread is inside Start until the run has ended.
//     Every call of that column is then made from a handler (the next three moments), and
//     the table's cells for it are marked not reachable, never taken as passed.
// (10) Pause holds the running tasks before their next step and the tasks not started yet
//     from their first (a worker starts them paused); Resume lets them all go on. Without
//     workers the next task holds the caller's thread, inside Start, until another thread
//     resumes the run.
// EncoderCallRule is this table as code, for the test that walks every cell.
enum class TEncoderCall {
  Start, Stop, StopWaiting, PauseResume, ClearTasks, RemoveTask, AddTask, AddInput, SetOutput,
  Exchange, UnloadAVLib, Free,
  Count
};
enum class TEncoderMoment { BeforeRun, DuringRun, Progress, TaskTerminate, FinalTerminate, AfterRun, Count };
enum class TCallOutcome { Served, Asked, Refused, NotReachable, NotHandled, NoRule };
struct TCallRule {
  TCallOutcome Outcome = TCallOutcome::NoRule;
  std::string Text;  // the refusal's text; empty otherwise
};
TCallRule EncoderCallRule(TEncoderCall ACall, TEncoderMoment AMoment, bool AWorkers);
const char* EncoderCallName(TEncoderCall ACall);
const char* EncoderMomentName(TEncoderMoment AMoment);

class TFFEncoder : public TCustomEncoder {
 public:
  TFFEncoder() = default;
};
