/*
 * Stands in for SDL 1.2's thread, mutex, semaphore, condition-variable, event-queue and overlay
 * calls, built on the C++ standard library, the platform layer and FFmpeg's image helpers. Each
 * condition variable is made from a mutex and two semaphores, so it depends on the results that
 * FF_LockMutex and the semaphore calls give. The event queue is a fixed ring in TFF_EventQ,
 * guarded by its own TFF_Mutex through the scope lock TQueueLock. CutEvent and AddEvent assume
 * that this lock is already held.
 */
#include "Src/player/SDLSim.h"

#include <chrono>
#include <new>
#include <thread>

#include "Src/bindings/FFmpegApi.h"

namespace {

// Anything but a signalled wait, a time-out included, is reported as 1.
int WaitResult(platform::TWaitResult r) { return r == platform::TWaitResult::wrSignaled ? 0 : 1; }

int64_t WaitMs(uint32_t ms) {
  // FF_MUTEX_MAXWAIT becomes the platform's unlimited wait; any other value is a count of
  // milliseconds.
  return ms == FF_MUTEX_MAXWAIT ? platform::INFINITE_WAIT : static_cast<int64_t>(ms);
}

int Next(int i) { return (i + 1) % FF_EVENT_SLOTS; }

// Takes the event at `spot` out of the ring; the result is where the walk goes on.
int CutEvent(TFF_EventQ& q, int spot) {
  // Cutting the oldest event only advances head; the new head is the next event to look at.
  if (spot == q.head) {
    q.head = Next(q.head);
    return q.head;
  }
  // Cutting the newest event pulls tail back onto it; spot then equals tail, which ends a walk.
  if (Next(spot) == q.tail) {
    q.tail = spot;
    return spot;
  }
  // Otherwise the later events slide down one slot: with head 0, tail 5 and spot 2, slots 3 and 4
  // move to 2 and 3 and tail becomes 4.
  const int oldTail = q.tail;
  q.tail = q.tail == 0 ? FF_EVENT_SLOTS - 1 : q.tail - 1;
  for (int i = spot; Next(i) != oldTail; i = Next(i)) q.event[i] = q.event[Next(i)];
  return spot;
}

int AddEvent(TFF_EventQ& q, const TFF_Event& event) {
  // One slot always stays empty so that a full ring differs from an empty one: head 0 with tail
  // 127 is full.
  if (Next(q.tail) == q.head) return 0;
  q.event[q.tail] = event;
  q.tail = Next(q.tail);
  return 1;
}

// Holds a queue's lock for a scope; Held() is False when the queue cannot be used.
class TQueueLock {
 public:
  // The lock is tried only on an active queue, and held_ records whether it was taken, so the
  // destructor unlocks only then.
  explicit TQueueLock(TFF_EventQ& q) : q_(q), held_(q.active && FF_LockMutex(q.lock)) {}
  ~TQueueLock() {
    if (held_) FF_UnlockMutex(q_.lock);
  }
  bool Held() const { return held_; }

 private:
  TFF_EventQ& q_;
  bool held_;
};

}  // namespace

uint32_t SDLSimMapRGB(uint8_t r, uint8_t g, uint8_t b) {
  return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

// --- overlays

PFF_Overlay FF_CreateYUVOverlay(int width, int height, int pixFmt) {
  // Alignment 1 packs the planes without padding, e.g. 24 bytes for a 4x4 YUV420P picture; a
  // negative result means the format or size is unusable.
  const int size = av::av_image_get_buffer_size(static_cast<AVPixelFormat>(pixFmt), width, height, 1);
  if (size <= 0) return nullptr;
  auto* overlay = new TFF_Overlay();
  overlay->w = width;
  overlay->h = height;
  overlay->PixFmt = pixFmt;
  overlay->size = size;
  overlay->buf = static_cast<uint8_t*>(av::av_malloc(size));
  if (!overlay->buf) {
    delete overlay;
    return nullptr;
  }
  av::av_image_fill_arrays(overlay->pict.data, overlay->pict.linesize, overlay->buf,
                           static_cast<AVPixelFormat>(pixFmt), width, height, 1);
  overlay->mutex = FF_CreateMutex();
  overlay->RGBConverter = new TFormatConverter();
  platform::TBitmap* bitmap = overlay->RGBConverter->Bitmap();
  bitmap->SetSize(width, height);
  bitmap->Clear(SDLSimMapRGB(0, 0, 0));
  return overlay;
}

bool FF_LockYUVOverlay(PFF_Overlay overlay) { return overlay && FF_LockMutex(overlay->mutex); }

bool FF_UnlockYUVOverlay(PFF_Overlay overlay) {
  return overlay && FF_UnlockMutex(overlay->mutex);
}

void FF_FreeYUVOverlay(PFF_Overlay overlay) {
  if (!overlay) return;
  FF_DestroyMutex(overlay->mutex);
  av::av_free(overlay->buf);
  delete overlay->RGBConverter;
  delete overlay;
}

// --- threads

TFF_Thread::TFF_Thread(TThreadFunction fn, void* data) : FThreadFunction(fn), FData(data) {
  FThread.Start([this] { FReturnValue = FThreadFunction(FData); });
}

int TFF_Thread::WaitFor() {
  FThread.Join();
  return FReturnValue;
}

TFF_Thread* FF_CreateThread(TThreadFunction fn, void* data) { return new TFF_Thread(fn, data); }

void FF_WaitThread(TFF_Thread* thread, int* status) {
  if (!thread) return;
  const int result = thread->WaitFor();
  if (status) *status = result;
  delete thread;
}

// --- mutexes

PFF_Mutex FF_CreateMutex() { return new TFF_Mutex(); }

void FF_DestroyMutex(PFF_Mutex mutex) { delete mutex; }

bool FF_LockMutex(PFF_Mutex mutex) {
  if (!mutex) return false;
  try {
    // std::recursive_mutex::lock reports failure by throwing std::system_error, which becomes a
    // false result here.
    mutex->mutex.lock();
  } catch (const std::exception&) {
    return false;
  }
  // Owner and depth are written only after the lock is held; depth counts nested locks taken by
  // the same thread.
  mutex->owner.store(std::this_thread::get_id());
  ++mutex->depth;
  return true;
}

bool FF_UnlockMutex(PFF_Mutex mutex) {
  // An unlock from another thread is refused. After two locks, the first unlock leaves depth 1 and
  // the owner set; the second unlock clears the owner.
  if (!mutex || mutex->owner.load() != std::this_thread::get_id()) return false;
  if (--mutex->depth == 0) mutex->owner.store(std::thread::id());
  mutex->mutex.unlock();
  return true;
}

// --- semaphores

PFF_Sem FF_CreateSemaphore(int initialCount) {
  return new (std::nothrow) TFF_semaphore(initialCount);
}

void FF_DestroySemaphore(PFF_Sem sem) { delete sem; }

int FF_SemWait(PFF_Sem sem) { return FF_SemWaitTimeout(sem, FF_MUTEX_MAXWAIT); }

int FF_SemWaitTimeout(PFF_Sem sem, uint32_t ms) {
  if (!sem) return -1;
  return WaitResult(sem->sem.WaitFor(WaitMs(ms)));
}

bool FF_SemPost(PFF_Sem sem) { return sem && sem->sem.Release(1); }

// --- condition variables: one mutex and two semaphores, so that a signal hands over to
// exactly one waiter and waits until that waiter has taken it.

PFF_Cond FF_CreateCond() {
  auto* cond = new (std::nothrow) TFF_Cond();
  if (!cond) return nullptr;
  cond->lock = new (std::nothrow) TFF_Mutex();
  cond->wait_sem = FF_CreateSemaphore(0);
  cond->wait_done = FF_CreateSemaphore(0);
  if (!cond->lock || !cond->wait_sem || !cond->wait_done) {
    FF_DestroyCond(cond);
    return nullptr;
  }
  return cond;
}

void FF_DestroyCond(PFF_Cond cond) {
  if (!cond) return;
  FF_DestroySemaphore(cond->wait_sem);
  FF_DestroySemaphore(cond->wait_done);
  FF_DestroyMutex(cond->lock);
  delete cond;
}

void FF_CondSignal(PFF_Cond cond) {
  if (!cond || !FF_LockMutex(cond->lock)) return;
  // Only waiters not yet matched by a signal count: with 2 waiting and 1 signal pending, one more
  // is posted.
  if (cond->waiting > cond->signals) {
    ++cond->signals;
    FF_SemPost(cond->wait_sem);
    FF_UnlockMutex(cond->lock);
    // The lock is dropped first because the woken waiter needs it to post wait_done; the signaller
    // returns only after the waiter has taken the signal.
    FF_SemWait(cond->wait_done);
  } else {
    FF_UnlockMutex(cond->lock);
  }
}

int FF_CondWait(PFF_Cond cond, PFF_Mutex mutex) {
  return FF_CondWaitTimeout(cond, mutex, FF_MUTEX_MAXWAIT);
}

int FF_CondWaitTimeout(PFF_Cond cond, PFF_Mutex mutex, uint32_t ms) {
  if (!cond || !FF_LockMutex(cond->lock)) return -1;
  // The waiter is counted before the caller's mutex is released, so a signal sent right after that
  // release already sees it.
  ++cond->waiting;
  FF_UnlockMutex(cond->lock);
  if (!FF_UnlockMutex(mutex)) {
    // Waiting without holding the caller's mutex would lose wake-ups; take the count back.
    FF_LockMutex(cond->lock);
    --cond->waiting;
    FF_UnlockMutex(cond->lock);
    return -1;
  }
  const int result = FF_SemWaitTimeout(cond->wait_sem, ms);
  FF_LockMutex(cond->lock);
  if (cond->signals > 0) {
    // A signal that came between our time-out and this lock is still ours to consume, or
    // the next waiter would wake from it at once.
    if (result > 0) FF_SemWait(cond->wait_sem);
    // Acknowledges the signal so that the signaller blocked in FF_CondSignal can return.
    FF_SemPost(cond->wait_done);
    --cond->signals;
  }
  --cond->waiting;
  FF_UnlockMutex(cond->lock);
  // The caller's mutex is taken again on every path past the unlock, time-outs included, as the
  // contract requires.
  FF_LockMutex(mutex);
  return result;
}

// --- event queue

TEventQueue::TEventQueue() {
  FEventQ.lock = FF_CreateMutex();
  FEventQ.active = 1;
}

TEventQueue::~TEventQueue() {
  // Marking the queue inactive first makes any TQueueLock made afterwards refuse the destroyed
  // lock.
  FEventQ.active = 0;
  FF_DestroyMutex(FEventQ.lock);
}

void TEventQueue::Reset() {
  TQueueLock lock(FEventQ);
  if (!lock.Held()) return;
  FEventQ.head = FEventQ.tail = 0;
}

int TEventQueue::PushEvent(const TFF_Event* event) {
  TQueueLock lock(FEventQ);
  if (!lock.Held()) return -1;
  return AddEvent(FEventQ, *event);
}

int TEventQueue::PushUserEvent(int32_t type_, void* opaque) {
  TFF_Event event{};
  event.user.type_ = type_;
  event.user.data1 = opaque;
  return PushEvent(&event);
}

int TEventQueue::PopupEvent(TFF_Event* event) {
  TQueueLock lock(FEventQ);
  if (!lock.Held()) return -1;
  if (FEventQ.head == FEventQ.tail) return 0;
  *event = FEventQ.event[FEventQ.head];
  CutEvent(FEventQ, FEventQ.head);
  return 1;
}

int TEventQueue::WaitEvent(TFF_Event* event) {
  for (;;) {
    const int r = PopupEvent(event);
    if (r == 1) return 1;
    if (r < 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int TEventQueue::PeepEvents(TFF_Event* events, int numevents, TFF_eventaction action,
                            int32_t mask) {
  TQueueLock lock(FEventQ);
  if (!lock.Held()) return -1;
  int count = 0;
  if (action == FF_ADDEVENT) {
    // Events that no longer fit are dropped, but the loop goes on; e.g. 5 events with 3 free slots
    // add 3 and return 3.
    for (int i = 0; i < numevents; ++i) count += AddEvent(FEventQ, events[i]);
    return count;
  }
  int spot = FEventQ.head;
  while (count < numevents && spot != FEventQ.tail) {
    if (FEventQ.event[spot].type_ != mask) {
      spot = Next(spot);
      continue;
    }
    events[count++] = FEventQ.event[spot];
    // After a cut, spot already holds the following event, so it is not advanced.
    spot = action == FF_GETEVENT ? CutEvent(FEventQ, spot) : Next(spot);
  }
  return count;
}
