// FFmpeg's lock manager: the mutexes that older FFmpeg generations ask their host for. Each
// mutex FFmpeg asks for is a node of one list (newest first); the pointer FFmpeg keeps is the
// node's address.
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLoadInternal.h"
#include "Src/runtime/FFLog.h"

namespace {

// A re-entrant mutex owned by the thread that obtained it; releasing it from any other
// thread is an error, as it is for the system mutexes FFmpeg's locking was designed around.
class TLockMutex {
 public:
  void Acquire() {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (count_ > 0 && owner_ == self) {
      ++count_;
      return;
    }
    free_.wait(lock, [&] { return count_ == 0; });
    owner_ = self;
    count_ = 1;
  }
  void Release() {
    std::unique_lock lock(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id())
      throw std::runtime_error("Attempt to release mutex not owned by caller");
    if (--count_ == 0) free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int count_ = 0;
};

struct TLockNode {
  TLockMutex* Mutex = nullptr;
  TLockNode* Next = nullptr;
};

std::atomic<bool> gFinalizing{false};

struct TLockList {
  std::recursive_mutex Lock;  // the loader lock: guards only this list
  TLockNode* Head = nullptr;
};

TLockList& Nodes() {
  static TLockList* list = new TLockList();  // FFmpeg may call during shutdown
  return *list;
}

// "[%d]" of the log texts: the mutex object's address as a signed number.
long long MutexId(const TLockMutex* mutex) {
  return static_cast<long long>(reinterpret_cast<intptr_t>(mutex));
}

template <typename... Args>
void LogLock(TLogLevel level, const char* format, Args... args) {
  FFLogger().Log(nullptr, level, format, args...);
}

// Takes the node out of the list; false when it is not there (nothing is freed then).
bool RemoveNode(TLockNode* node) {
  std::lock_guard lock(Nodes().Lock);
  for (TLockNode** link = &Nodes().Head; *link; link = &(*link)->Next) {
    if (*link == node) {
      *link = node->Next;
      return true;
    }
  }
  return false;
}

}  // namespace

int TFFLoader::LockManagerCallback(void** mutex, int op) {
  if (gFinalizing) return 0;
  if (!mutex) return -1;
  TLockNode* node;
  {
    std::lock_guard lock(Nodes().Lock);
    if (!*mutex) {
      node = new TLockNode{nullptr, Nodes().Head};
      Nodes().Head = node;
      *mutex = node;
    }
    node = static_cast<TLockNode*>(*mutex);
  }
  switch (op) {
    case 0:  // create
      if (node->Mutex) {
        LogLock(llError, "[lock manager] error, mutex [%lld] already exist.", MutexId(node->Mutex));
        return -1;
      }
      try {
        node->Mutex = new TLockMutex();
      } catch (const std::exception& e) {
        LogLock(llError, "[lock manager] error, failed to create mutex: %s.", e.what());
        return -1;
      }
      LogLock(llDebug, "[lock manager] mutex [%lld] created.", MutexId(node->Mutex));
      return 0;
    case 1:  // obtain
      if (!node->Mutex) {
        LogLock(llError, "[lock manager] error, mutex not available.");
        return -1;
      }
      try {
        node->Mutex->Acquire();
      } catch (const std::exception& e) {
        LogLock(llError, "[lock manager] error, could not wait on mutex [%lld]: %s.",
                MutexId(node->Mutex), e.what());
        return -1;
      }
      LogLock(llDebug, "[lock manager] mutex [%lld] obtained.", MutexId(node->Mutex));
      return 0;
    case 2:  // release
      if (!node->Mutex) {
        LogLock(llError, "[lock manager] error, mutex not available.");
        return -1;
      }
      try {
        node->Mutex->Release();
      } catch (const std::exception& e) {
        LogLock(llError, "[lock manager] error, could not release mutex [%lld]: %s.",
                MutexId(node->Mutex), e.what());
        return -1;
      }
      LogLock(llDebug, "[lock manager] mutex [%lld] release.", MutexId(node->Mutex));
      return 0;
    case 3: {  // destroy
      int result = 0;
      if (node->Mutex) {
        LogLock(llDebug, "[lock manager] mutex [%lld] destroyed.", MutexId(node->Mutex));
        delete node->Mutex;
        node->Mutex = nullptr;
      } else {
        LogLock(llError, "[lock manager] error, mutex not available.");
        result = -1;
      }
      // A pointer that is not one of ours is never freed: it would corrupt the heap.
      if (RemoveNode(node)) {
        delete node;
      } else {
        LogLock(llError, "Assertion failure");
        result = -1;
      }
      return result;
    }
    default:
      LogLock(llError, "[lock manager] error, invalid mutex operation %d.",
              static_cast<int>(static_cast<int8_t>(op)));
      return -1;
  }
}

namespace ffload_internal {

void BeginFinalization() {
  gFinalizing = true;
  std::lock_guard lock(Nodes().Lock);
  while (TLockNode* node = Nodes().Head) {
    Nodes().Head = node->Next;
    delete node->Mutex;
    delete node;
  }
}

bool Finalizing() { return gFinalizing; }

int LockNodeCount() {
  std::lock_guard lock(Nodes().Lock);
  int count = 0;
  for (TLockNode* node = Nodes().Head; node; node = node->Next) ++count;
  return count;
}

}  // namespace ffload_internal

namespace {

// At process end the lock manager stops answering and its mutexes go. The libraries
// themselves stay mapped: the system unmaps them, and unloading here could pull functions
// from under components whose own destructors run later.
struct TFinalizer {
  ~TFinalizer() { ffload_internal::BeginFinalization(); }
} gFinalizer;

}  // namespace
