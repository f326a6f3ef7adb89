// A library load that does not end until the test says so: a FIFO put where a library is
// looked for. As soon as the loader has opened its reading end, a thread of the gate opens
// the writing end, so the load then waits in its first read, holding whatever the loader and
// the dynamic linker hold while they map a file. Release closes the writing end and the load
// ends (an empty file is no library, so it fails). Should nobody release it within `limit` of
// the load reaching it, the gate lets go by itself and says so, so that a caller that waits for
// the load fails the test instead of hanging it. The limit counts from that moment, not from
// the gate's making: what the loader opens before the gate (the other libraries, slow under
// the sanitizers on a busy machine) is no part of what a test waits for. A load that has not
// reached the gate within kReachLimit is given up, and Over() says so.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_gate {

class TLibraryGate {
 public:
  TLibraryGate(const std::string& path, std::chrono::seconds limit) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path);
    thread_ = std::thread([this, path, limit] {
      const auto reachDeadline = std::chrono::steady_clock::now() + kReachLimit;
      int fd = -1;
      // Without a reader the writing end does not open (ENXIO).
      while (fd < 0 && !Released() && std::chrono::steady_clock::now() < reachDeadline) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      held_ = fd >= 0;
      if (fd >= 0) {
        std::unique_lock<std::mutex> lock(m_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!cv_.wait_until(lock, deadline, [this] { return released_; })) timedOut_ = true;
      }
      if (fd >= 0) ::close(fd);
      over_ = true;
    });
  }
  ~TLibraryGate() {
    Release();
    thread_.join();
  }
  TLibraryGate(const TLibraryGate&) = delete;
  TLibraryGate& operator=(const TLibraryGate&) = delete;

  // A load has begun and waits on the gate.
  bool Held() const { return held_; }
  // The gate has let go, by Release or by itself.
  bool Over() const { return over_; }
  // The gate let go by itself: nobody released it within the limit.
  bool TimedOut() const { return timedOut_; }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
  }

  static constexpr std::chrono::seconds kReachLimit{300};

 private:
  bool Released() {
    std::lock_guard<std::mutex> lock(m_);
    return released_;
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> held_{false}, over_{false}, timedOut_{false};
  std::thread thread_;
};

}  // namespace test_gate
