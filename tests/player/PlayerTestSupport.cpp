/*
 * Builds the inputs and the checks of the player tests. It writes a WAV whose frames encode their
 * own index, makes media by running ffmpeg through test_media's once-only makers, and reads raw
 * PCM back as interleaved stereo samples. Attach and TLogLines feed the player's events and the
 * logger's lines into mutex-guarded lists, which tests read after pumping the main-thread queue
 * with PumpUntil or PumpFor. The PCM helpers treat two adjacent int16 samples as one frame, and a
 * frame as silent only when both samples are zero. StateOrderFault walks the recorded states
 * through a small state machine and names the first one out of order.
 */
#include "PlayerTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Src/runtime/FFLoad.h"
#include "tests/common/ProcessCounts.h"
#include "tests/common/ToolMedia.h"
#include "WavePlayTestSupport.h"
#include "platform/MainThread.h"

namespace player_test {

// A function-local static, so the folder is made on first use and lives until the program exits;
// every file helper builds its paths under it.
const std::string& WorkDir() {
  static playcore_test::TTempDir dir;
  return dir.Path();
}

// Writes little-endian whatever the host order, as the RIFF header requires: 0x1234 is written as
// 0x34 then 0x12.
static void put16(std::ofstream& f, uint16_t v) { f.put(char(v & 0xff)).put(char(v >> 8)); }
static void put32(std::ofstream& f, uint32_t v) {
  put16(f, uint16_t(v & 0xffff));
  put16(f, uint16_t(v >> 16));
}

std::string MakeIndexWav(const std::string& name, int seconds, int rate) {
  const std::string path = WorkDir() + "/" + name;
  // For example, 2 s at 44100 Hz gives 88200 frames of 4 bytes each.
  const uint32_t frames = uint32_t(seconds) * uint32_t(rate);
  std::ofstream f(path, std::ios::binary);
  f.write("RIFF", 4);
  // The RIFF chunk size counts everything after these 8 bytes: 36 bytes for "WAVE", the fmt chunk
  // and the data chunk header, plus the samples.
  put32(f, 36 + frames * 4);
  f.write("WAVEfmt ", 8);
  // A 16-byte fmt chunk: format 1 (PCM), 2 channels, the rate, a byte rate of rate*4, a block
  // align of 4 and 16 bits per sample.
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, uint32_t(rate));
  put32(f, uint32_t(rate) * 4);
  put16(f, 4);
  put16(f, 16);
  f.write("data", 4);
  put32(f, frames * 4);
  std::vector<uint16_t> block;
  block.reserve(2 * 65536);
  for (uint32_t n = 0; n < frames; n++) {
    block.push_back(uint16_t(n & 0xffff));
    block.push_back(uint16_t(n >> 16));
    // Flushes every 65536 frames (2*65536 samples) and after the last frame, so memory stays
    // bounded; with zero frames the loop never runs and only the header is written.
    if (block.size() == 2 * 65536 || n + 1 == frames) {
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
      block.clear();
    }
  }
  return path;
}

std::string MakeMedia(const std::string& name, const std::string& args) {
  const std::string path = WorkDir() + "/" + name;
  // The builder runs ffmpeg into the path MakeOnce hands it and returns std::system's status; the
  // test expects 0 and prints args on failure. -nostdin keeps ffmpeg off the test's stdin, and -y
  // overwrites an existing output.
  EXPECT_EQ(test_media::MakeOnce(args, path, [&](const std::string& to) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + to + "'";
    return std::system(cmd.c_str());
  }), 0) << args;
  return path;
}

std::string SharedMedia(const std::string& name, const std::string& args) {
  // MadeOnce gives back the shared file's path; an empty path is treated as failure.
  const std::string path = test_media::MadeOnce(args, name, [&](const std::string& to) {
    return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + to + "'").c_str());
  });
  EXPECT_FALSE(path.empty()) << args;
  return path;
}

std::vector<int16_t> ReadPCM(const std::string& file) {
  const std::vector<uint8_t> bytes = playcore_test::ReadFileBytes(file);
  // An odd trailing byte is dropped, and the memcpy is skipped for a file shorter than one sample.
  std::vector<int16_t> pcm(bytes.size() / 2);
  if (!pcm.empty()) memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  // done is checked before the deadline, so a condition that is already true returns true even
  // with a zero guard; between checks the main-thread queue is served.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::CheckSynchronize(5);
  }
  return true;
}

void PumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) platform::CheckSynchronize(5);
}

// Monotonic microseconds, stored as the first element of each recorded position pair.
static int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each handler appends under rec.lock, the mutex that TRecorder's readers also take; the lambdas
// hold rec by reference, so rec must outlive every call to them.
void Attach(TCustomPlayerX& player, TRecorder& rec) {
  player.OnPosition = [&rec](TFFBaseComponent*, int64_t pts) {
    std::lock_guard<std::mutex> l(rec.lock);
    rec.positions.emplace_back(steady_us(), pts);
  };
  player.OnState = [&rec](TFFBaseComponent*, TPlayState s) {
    std::lock_guard<std::mutex> l(rec.lock);
    rec.states.push_back(s);
  };
  player.OnOpenFailed = [&rec](TFFBaseComponent*) {
    std::lock_guard<std::mutex> l(rec.lock);
    rec.openFailed++;
  };
  player.OnFileOpen = [&rec](TFFBaseComponent*, int64_t, int, int, int&, int&) {
    std::lock_guard<std::mutex> l(rec.lock);
    rec.fileOpened++;
  };
}

// Saves the logger's handler and level first, so the destructor can put both back; the level is
// then set to llInfo so info lines are captured.
TLogLines::TLogLines() : saved_(FFLogger().OnLog()), savedLevel_(FFLogger().LogLevel()) {
  FFLogger().SetLogLevel(llInfo);
  FFLogger().SetOnLog([this](const void*, int, TLogLevel, const std::string& msg) {
    std::lock_guard<std::mutex> l(lock_);
    lines_.push_back(msg);
  });
}

TLogLines::~TLogLines() {
  // The handler captures this, so it must be replaced before the object goes away.
  FFLogger().SetOnLog(saved_);
  FFLogger().SetLogLevel(savedLevel_);
}

// Matches substrings across every line, under the same lock the handler takes.
bool TLogLines::Contains(const std::string& text) {
  std::lock_guard<std::mutex> l(lock_);
  for (const std::string& line : lines_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int TLogLines::Count(const std::string& text) {
  std::lock_guard<std::mutex> l(lock_);
  return int(std::count_if(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::unique_ptr<TFXPlayer> MakePlayer(bool sdl) {
  // Without SDL the wave device plays into ALSA's file device.
  if (!sdl) playcore_test::AlsaFileDeviceOutput();
  auto player = std::make_unique<TFXPlayer>();
  // A load failure is an expectation, not an assertion, so the player is still returned to the
  // test.
  EXPECT_TRUE(player->LoadAVLib("", sdl)) << player->LastErrMsg();
  return player;
}

// Each TScopedEnv sets one SDL variable for this object's lifetime: the disk driver, its output
// file, and the delay in ms.
TDiskAudio::TDiskAudio(const std::string& output, int bufferMs)
    : driver("SDL_AUDIODRIVER", "disk"),
      file("SDL_DISKAUDIOFILE", output.c_str()),
      delay("SDL_DISKAUDIODELAY", std::to_string(bufferMs).c_str()) {}

// Skips silent frames from fromFrame on, then counts non-silent ones. For example, frames (0,0)
// (0,0) (3,1) (0,2) (0,0) give begin 2 and length 2. A fromFrame at or past the end returns begin
// -1 and length 0.
TRun FindRun(const std::vector<int16_t>& pcm, int64_t fromFrame) {
  TRun run;
  const int64_t frames = int64_t(pcm.size() / 2);
  int64_t i = fromFrame;
  while (i < frames && pcm[2 * i] == 0 && pcm[2 * i + 1] == 0) i++;
  if (i >= frames) return run;
  run.begin = i;
  while (i < frames && (pcm[2 * i] != 0 || pcm[2 * i + 1] != 0)) i++;
  run.length = i - run.begin;
  return run;
}

// Scans whole frames only, so an odd last sample is ignored. Silence inside the span still counts:
// sound at frames 2 and 5 gives first 2 and a result of 4.
int64_t SoundingFrames(const std::vector<int16_t>& pcm, int64_t* firstFrame) {
  int64_t first = -1, last = -1;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    if (pcm[i] || pcm[i + 1]) {
      if (first < 0) first = int64_t(i / 2);
      last = int64_t(i / 2);
    }
  if (firstFrame) *firstFrame = first;
  return first < 0 ? 0 : last - first + 1;
}

int PeakOf(const std::vector<int16_t>& pcm) {
  int peak = 0;
  // Takes abs of an int rather than an int16, so -32768 yields 32768 without overflow.
  for (int16_t s : pcm) peak = std::max(peak, std::abs(int(s)));
  return peak;
}

// Counts rising crossings on the left channel (even indices), where the previous left sample is
// negative and the current one is not. For example, 45 crossings spread over 4410 frames at 44100
// Hz give 44 periods / 4410 * 44100 = 440 Hz.
double ToneFrequency(const std::vector<int16_t>& pcm, int rate) {
  int64_t first = -1, last = -1, crossings = 0;
  for (size_t i = 2; i < pcm.size(); i += 2)
    if (pcm[i - 2] < 0 && pcm[i] >= 0) {
      if (first < 0) first = int64_t(i / 2);
      last = int64_t(i / 2);
      crossings++;
    }
  return crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
}

std::vector<int16_t> Frames(const std::vector<int16_t>& pcm, int64_t from, int64_t count) {
  const int64_t total = int64_t(pcm.size() / 2);
  // Both ends are clamped to [0, total], so a range past either end, or a negative count, gives a
  // shorter or empty result.
  from = std::clamp<int64_t>(from, 0, total);
  const int64_t end = std::clamp<int64_t>(from + count, from, total);
  return std::vector<int16_t>(pcm.begin() + 2 * from, pcm.begin() + 2 * end);
}

const char* StateName(TPlayState s) {
  switch (s) {
    case psPlay: return "psPlay";
    case psPause: return "psPause";
    case psResume: return "psResume";
    case psStep: return "psStep";
    case psStop: return "psStop";
    case psEnd: return "psEnd";
  }
  // Reached by any value other than the six listed states.
  return "?";
}

std::string StateNames(const std::vector<TPlayState>& states) {
  std::string text;
  for (TPlayState s : states) text += std::string(text.empty() ? "" : " ") + StateName(s);
  return "[" + text + "]";
}

std::string StateOrderFault(const std::vector<TPlayState>& states, bool stopped) {
  // kStepping allows both psPause and psResume next, since it is neither kPaused nor kPlaying.
  enum { kBefore, kPlaying, kPaused, kStepping, kStopped } at = kBefore;
  for (size_t i = 0; i < states.size(); i++) {
    const TPlayState s = states[i];
    const std::string where = std::string(StateName(s)) + " (state " + std::to_string(i) + ") ";
    // Any state after psStop is a fault, including a second psStop.
    if (at == kStopped) return where + "after psStop";
    if (s == psStop) {
      at = kStopped;
    } else if (at == kBefore) {
      if (s == psPlay) at = kPlaying;
      else if (s == psPause) at = kPaused;
      else return where + "before the start";
    } else if (s == psPlay) {
      // psPlay is valid only as the first state.
      return where + "after the start";
    } else if (s == psPause) {
      if (at == kPaused) return where + "while paused";
      at = kPaused;
    } else if (s == psResume) {
      if (at == kPlaying) return where + "while playing";
      at = kPlaying;
    } else if (s == psStep) {
      at = kStepping;
    }
  }
  // Example: [psPlay psPause psResume] passes with stopped false, while [psPlay psStop] fails.
  // With stopped true, an empty list fails with "no psStop at the end".
  if (!stopped) return at == kStopped ? "psStop while the playback goes on" : "";
  return at == kStopped ? "" : "no psStop at the end";
}

// Forwards to test_process's counters.
int ThreadCount() { return test_process::ThreadCount(); }
int FdCount() { return test_process::FdCount(); }

}  // namespace player_test
