// The thread, lock, condition-variable, event-queue and overlay calls that the playback
// engine is written against, in the shape of SDL 1.2's, but made of our own platform objects:
// only SDL's audio output is ever taken from the SDL library itself.
//
// Errors: the routines never raise except thread creation (std::system_error); they report
// through their results as each declaration says, and a null handle is always refused
// quietly. Threads: every routine may be called from any thread; the queue's lock is held
// only while the ring is read or changed. Lifetime: each create has its destroy/free (null
// allowed); a thread is joined and freed by exactly one FF_WaitThread and never frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Src/runtime/FFBaseComponent.h"
#include "Src/runtime/FFUtils.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

// The time-out value that waits without limit.
constexpr uint32_t FF_MUTEX_MAXWAIT = 0xFFFFFFFFu;

struct TFF_Mutex {
  // Re-entrant like the system mutex objects the engine was written against.
  std::recursive_mutex mutex;
  // Written by the holder while it holds `mutex`: an unlock from a thread that does not hold
  // it is refused instead of corrupting the mutex.
  std::atomic<std::thread::id> owner{};
  int depth = 0;
};
using PFF_Mutex = TFF_Mutex*;

struct TFF_semaphore {
  explicit TFF_semaphore(int initialCount) : sem(initialCount, 1024) {}
  platform::TSemaphore sem;
};
using PFF_Sem = TFF_semaphore*;

struct TFF_Cond {
  PFF_Mutex lock = nullptr;
  // Written and read only under `lock`.
  uint32_t waiting = 0;
  uint32_t signals = 0;
  PFF_Sem wait_sem = nullptr;
  PFF_Sem wait_done = nullptr;
};
using PFF_Cond = TFF_Cond*;

struct TFF_UserEvent {
  int32_t type_;
  int32_t code;
  void* data1;
  void* data2;
};

union TFF_Event {
  int32_t type_;
  TFF_UserEvent user;
};
using PFF_Event = TFF_Event*;

constexpr int FF_EVENT_SLOTS = 128;  // the ring keeps one slot free: 127 events at most

struct TFF_EventQ {
  PFF_Mutex lock = nullptr;
  int active = 0;
  int head = 0;  // under `lock`
  int tail = 0;  // under `lock`
  TFF_Event event[FF_EVENT_SLOTS] = {};
};

enum TFF_eventaction { FF_ADDEVENT, FF_PEEKEVENT, FF_GETEVENT };

class TEventQueue {
 public:
  TEventQueue();
  ~TEventQueue();
  TEventQueue(const TEventQueue&) = delete;
  TEventQueue& operator=(const TEventQueue&) = delete;

  void Reset();
  // 1 added, 0 queue full (the event is dropped), -1 inactive queue or failed lock.
  int PushEvent(const TFF_Event* event);
  int PushUserEvent(int32_t type_, void* opaque);
  // 1 with the oldest event taken out into `event`, 0 empty (`event` untouched), -1 as above.
  int PopupEvent(TFF_Event* event);
  // Polls every 10 ms until an event arrives (1); 0 when the queue answers -1.
  int WaitEvent(TFF_Event* event);
  // FF_ADDEVENT adds the first `numevents` of `events`; FF_PEEKEVENT copies, FF_GETEVENT
  // takes out, up to `numevents` events whose type equals `mask`, oldest first. The count
  // handled, or -1 as above.
  int PeepEvents(TFF_Event* events, int numevents, TFF_eventaction action, int32_t mask);

 private:
  TFF_EventQ FEventQ;
};

using TThreadFunction = int (*)(void* data);

// Starts running as soon as it is made; joined and freed by FF_WaitThread.
class TFF_Thread {
 public:
  TFF_Thread(TThreadFunction fn, void* data);
  TFF_Thread(const TFF_Thread&) = delete;
  TFF_Thread& operator=(const TFF_Thread&) = delete;

  // Waits for the function to return (serving the main-thread queue when called on the main
  // thread) and gives its result.
  int WaitFor();

 private:
  TThreadFunction FThreadFunction;
  void* FData;
  int FReturnValue = 0;  // written by the thread before it ends, read after the join
  platform::TOwnedThread FThread;
};

// A picture that the video path fills in its own pixel format and the display converts into
// RGBConverter's bitmap (sized w x h).
struct TFF_Overlay {
  int w = 0;
  int h = 0;
  int PixFmt = -1;  // AVPixelFormat
  PFF_Mutex mutex = nullptr;
  TAVPicture pict;
  uint8_t* buf = nullptr;
  int size = 0;
  int ready = 0;  // 1 when RGBConverter's bitmap holds this picture
  TFormatConverter* RGBConverter = nullptr;
};
using PFF_Overlay = TFF_Overlay*;

// Opaque ARGB as the platform's bitmaps take it.
uint32_t SDLSimMapRGB(uint8_t r, uint8_t g, uint8_t b);

// Null when the format or size has no picture layout or the buffer cannot be had.
PFF_Overlay FF_CreateYUVOverlay(int width, int height, int pixFmt);
bool FF_LockYUVOverlay(PFF_Overlay overlay);
bool FF_UnlockYUVOverlay(PFF_Overlay overlay);
void FF_FreeYUVOverlay(PFF_Overlay overlay);

TFF_Thread* FF_CreateThread(TThreadFunction fn, void* data);
// Joins and frees `thread`; `status` := the function's result (untouched for a null thread).
void FF_WaitThread(TFF_Thread* thread, int* status);

PFF_Mutex FF_CreateMutex();
void FF_DestroyMutex(PFF_Mutex mutex);
// Waits without limit. False for null or when the mutex refuses (not owned on unlock).
bool FF_LockMutex(PFF_Mutex mutex);
bool FF_UnlockMutex(PFF_Mutex mutex);

PFF_Sem FF_CreateSemaphore(int initialCount);  // maximum count 1024
void FF_DestroySemaphore(PFF_Sem sem);
int FF_SemWait(PFF_Sem sem);  // 0 signalled, -1 null
// 0 signalled, 1 timed out, -1 null semaphore.
int FF_SemWaitTimeout(PFF_Sem sem, uint32_t ms);
bool FF_SemPost(PFF_Sem sem);  // False for null or at the maximum count

// Null when any of its parts cannot be made.
PFF_Cond FF_CreateCond();
void FF_DestroyCond(PFF_Cond cond);
// Wakes one waiter; a signal with nobody waiting is not remembered.
void FF_CondSignal(PFF_Cond cond);
// The caller holds `mutex`; it is released while waiting and held again on return.
// 0 signalled, 1 timed out, -1 error or null condition. FF_MUTEX_MAXWAIT waits without limit.
int FF_CondWait(PFF_Cond cond, PFF_Mutex mutex);
int FF_CondWaitTimeout(PFF_Cond cond, PFF_Mutex mutex, uint32_t ms);
