// The task component's test fixture: a component whose terminate events are recorded with
// the thread they came on, short sine sources, MP3 tasks, and the wait for the final event.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Src/engine/FFEncode.h"
#include "platform/MainThread.h"
#include "tests/common/Watchdog.h"
#include "tests/engine/EngineTestSupport.h"

namespace encoder_test {

using namespace engine_test;
using namespace std::chrono_literals;

constexpr const char* kMp3 = " -vn -b:a 128k -ac 2 -ar 44100 -c:a libmp3lame";

// One delivered terminate event with what the handler saw.
struct TEnd {
  int task;
  bool finished;
  bool exception;
  std::string msg;
  bool onMainThread;
  std::thread::id thread;
};

using test_watchdog::TWatchdog;

// The run ends a moment after the final handler returns when that runs on another thread.
inline bool ClearTasksWithin(TFFEncoder& enc, int ms) {
  return platform::WaitDraining(
      [&] {
        try {
          enc.ClearTasks();
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      ms);
}

// The component's reports of its tasks' ends, in order, from whichever thread delivers them.
// Declared before the component it watches, so that it outlives a run that a failed assertion
// leaves to the component's destructor.
class TTaskEnds {
 public:
  void Watch(TFFEncoder& Enc) {
    Enc.OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
      std::lock_guard lock(FMutex);
      FEnds.push_back(info);
    };
  }
  std::optional<TTerminateInfo> Of(int Task) const {
    std::lock_guard lock(FMutex);
    for (const TTerminateInfo& e : FEnds)
      if (e.TaskIndex == Task) return e;
    return std::nullopt;
  }
  bool WaitFor(int Task) const {
    return platform::WaitDraining([&] { return Of(Task).has_value(); }, 30000);
  }
  bool RunEnded() const {
    std::lock_guard lock(FMutex);
    return !FEnds.empty() && FEnds.back().TaskIndex == -1;
  }
  std::vector<TTerminateInfo> All() const {
    std::lock_guard lock(FMutex);
    return FEnds;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<TTerminateInfo> FEnds;
};

// Feeds a named pipe with a file's bytes from a thread of its own, as a program writing to
// it would: the reader's open lets the writer in.
class TPipeFeeder {
 public:
  TPipeFeeder(const std::string& fifo, const std::string& from)
      : bytes_(ReadBytes(from)), thread_([this, fifo] {
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          for (size_t done = 0; done < bytes_.size();) {
            const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          ::close(fd);
        }) {}
  ~TPipeFeeder() { thread_.join(); }
  TPipeFeeder(const TPipeFeeder&) = delete;
  TPipeFeeder& operator=(const TPipeFeeder&) = delete;

 private:
  std::string bytes_;
  std::thread thread_;
};

class EncoderComponentTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    NewEncoder();
  }
  void TearDown() override {
    enc_.reset();
    EngineTest::TearDown();
  }

  // A fresh component in enc_ whose terminate events are recorded.
  void NewEncoder() {
    enc_ = std::make_unique<TFFEncoder>();
    enc_->OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
      const int inside = ++insideEnd_;
      for (int seen = mostInsideEnd_; inside > seen && !mostInsideEnd_.compare_exchange_weak(seen, inside);) {
      }
      struct TLeave {
        std::atomic<int>& n;
        ~TLeave() { --n; }
      } leave{insideEnd_};
      {
        std::lock_guard lock(endMutex_);
        ends_.push_back({info.TaskIndex, info.Finished, info.Exception, info.ExceptionMsg,
                         platform::IsMainThread(), std::this_thread::get_id()});
      }
      if (onEnd_) onEnd_(info);
    };
  }

  // A sine of `seconds` as WAV, made once per name.
  std::string Source(const std::string& name, double seconds = 2) {
    return Make(name, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                          std::to_string(seconds) + " -ac 2");
  }

  // Adds a task converting `in` to MP3 at `out`; its index.
  int AddMp3Task(const std::string& in, const std::string& out) {
    const int index = enc_->AddTask(in);
    EXPECT_GE(index, 0) << enc_->LastErrMsg();
    if (index < 0) return index;
    EXPECT_GE(enc_->SetOutput(index, out, kMp3, ""), 0) << enc_->LastErrMsg();
    return index;
  }

  // Drains the main-thread queue until the final event (-1) has been handled.
  bool WaitFinal(int64_t timeoutMs = 60000) {
    return platform::WaitDraining(
        [this] {
          std::lock_guard lock(endMutex_);
          return !ends_.empty() && ends_.back().task == -1;
        },
        timeoutMs);
  }

  std::vector<TEnd> Ends() {
    std::lock_guard lock(endMutex_);
    return ends_;
  }
  std::vector<int> EndOrder() {
    std::vector<int> order;
    for (const auto& e : Ends()) order.push_back(e.task);
    return order;
  }

  std::unique_ptr<TFFEncoder> enc_;
  std::mutex endMutex_;
  std::vector<TEnd> ends_;
  std::function<void(const TTerminateInfo&)> onEnd_;  // runs inside the recording handler
  std::atomic<int> insideEnd_{0};      // terminate handlers running now
  std::atomic<int> mostInsideEnd_{0};  // the most that ever ran at once
};

}  // namespace encoder_test
