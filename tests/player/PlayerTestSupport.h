// Helpers of the player tests: media made at run time (a WAV whose samples carry their own
// index, files made by the ffmpeg tool), a player with the libraries loaded, a recorder of
// its events, waits that serve the main-thread queue, and reading raw PCM back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDLTestSupport.h"
#include "Src/player/FXPlay.h"

namespace player_test {

// The temporary folder of this test program (removed at exit).
const std::string& WorkDir();

// A 16-bit stereo WAV at `rate` Hz of `seconds` whose frame n holds n in its two samples:
// left = the low 16 bits, right = the high 16 bits.
std::string MakeIndexWav(const std::string& name, int seconds, int rate = 44100);
inline int64_t FrameIndex(const int16_t* frame) {
  return int64_t(uint16_t(frame[0])) | (int64_t(uint16_t(frame[1])) << 16);
}
// A file made by ffmpeg with `args` (inputs and codec options; the output name is appended).
std::string MakeMedia(const std::string& name, const std::string& args);

// The same, made once for every test program and run of this build (in the build folder,
// named after `args`): for media that many short tests share.
std::string SharedMedia(const std::string& name, const std::string& args);

// Raw 16-bit interleaved samples of a file.
std::vector<int16_t> ReadPCM(const std::string& file);

// Waits until `done`, serving the main-thread queue meanwhile; false after `guard` (a hang
// guard, never a timing check).
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds guard = std::chrono::seconds(30));
// Serves the main-thread queue for `ms`.
void PumpFor(int ms);

// What the player reported, with the monotonic time of each position.
struct TRecorder {
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> positions;  // (steady µs, position µs)
  std::vector<TPlayState> states;
  int openFailed = 0;
  int fileOpened = 0;
  std::vector<TPlayState> States() {
    std::lock_guard<std::mutex> l(lock);
    return states;
  }
  bool HasState(TPlayState s) {
    std::lock_guard<std::mutex> l(lock);
    for (TPlayState x : states)
      if (x == s) return true;
    return false;
  }
  int OpenFailed() {
    std::lock_guard<std::mutex> l(lock);
    return openFailed;
  }
};
void Attach(TCustomPlayerX& player, TRecorder& rec);

// A player with FFmpeg loaded, and SDL too when `sdl`.
std::unique_ptr<TFXPlayer> MakePlayer(bool sdl);

// SDL's "disk" driver writing into `output`, paced at one buffer per `bufferMs`.
struct TDiskAudio {
  explicit TDiskAudio(const std::string& output, int bufferMs = 46);
  playcore_test::TScopedEnv driver;
  playcore_test::TScopedEnv file;
  playcore_test::TScopedEnv delay;
};

// The first run of non-silent frames (stereo) from `from` on: index of its first frame and
// its length in frames; -1 when everything is silent.
struct TRun {
  int64_t begin = -1;
  int64_t length = 0;
};
TRun FindRun(const std::vector<int16_t>& pcm, int64_t fromFrame = 0);

// Frames from the first to the last non-silent one (stereo), and where they begin (-1 when
// all is silent).
int64_t SoundingFrames(const std::vector<int16_t>& pcm, int64_t* first = nullptr);
// The largest absolute sample.
int PeakOf(const std::vector<int16_t>& pcm);
// The frequency of a clean tone (left channel of stereo) from its rising zero crossings; 0
// without two crossings.
double ToneFrequency(const std::vector<int16_t>& pcm, int rate);
// Frames [from, from + count) of stereo PCM.
std::vector<int16_t> Frames(const std::vector<int16_t>& pcm, int64_t from, int64_t count);

// The name of a state ("psPlay"), and a list of them as "[psPlay psPause]".
const char* StateName(TPlayState s);
std::string StateNames(const std::vector<TPlayState>& states);
// Where the states of one playback break the order the player's header states (each state
// only when it changes: no psPause while paused, no psResume while playing); empty when they
// keep it. `stopped`: the playback has ended, so psStop must be the last state.
std::string StateOrderFault(const std::vector<TPlayState>& states, bool stopped = true);

// Threads and open file descriptors of this process.
int ThreadCount();
int FdCount();

// Records the logger's lines while it lives (delivered on the main thread: pump to get them).
class TLogLines {
 public:
  TLogLines();
  ~TLogLines();
  bool Contains(const std::string& text);
  // Lines holding `text`.
  int Count(const std::string& text);

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  TLogEvent saved_;
  TLogLevel savedLevel_;
};

// Aborts the test program when `Beat` is not called for `limit`: a dead-lock must end the
// run with a message instead of hanging it (a hang guard, not a timing check).
class TWatchdog {
 public:
  explicit TWatchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Run(); }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> l(lock_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  void Beat(const char* stage) {
    std::lock_guard<std::mutex> l(lock_);
    stage_ = stage;
    beats_++;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      const long seen = beats_;
      if (cond_.wait_for(l, limit_, [&] { return done_ || beats_ != seen; })) {
        if (done_) return;
        continue;
      }
      fprintf(stderr, "dead-lock: no progress at \"%s\"\n", stage_);
      std::abort();
    }
  }

  std::chrono::seconds limit_;
  std::mutex lock_;
  std::condition_variable cond_;
  bool done_ = false;
  long beats_ = 0;
  const char* stage_ = "start";
  std::thread thread_;
};


}  // namespace player_test
