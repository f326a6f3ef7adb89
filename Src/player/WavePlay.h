// TWavePlayer plays 16-bit PCM through the wave output device (WavePlay_Alsa.h) with the same
// pull model as SDL's audio: the caller describes the wanted format and a callback in a
// TFF_AudioSpec, and a refill thread asks the callback for the next buffer each time the
// device has room for one. The player uses it when SDL is not loaded or not wanted.
//
// The refill thread writes whole buffers and blocks until the device has taken each one, so
// every finished buffer is refilled exactly once: no buffer-done notifications that could
// fold into one. After Open the device holds four silent buffers' worth of lead and stays
// paused until Resume.
//
// Errors: Open returns False with LastErrMsg set ("No wave audio playing devices found.",
// "<n> channels not support.", "Error allocating wave buffer memory.", or the device's
// text). A device that fails while playing is closed; playback then goes on silently.
// Threads: Open, Close, Pause and Resume belong to the owner's thread; the callback runs on
// the refill thread, never on the owner's. Close returns only after the callback has
// returned for the last time, so the caller may free what the callback uses right after.
// The callback must not wait for the owner's thread while the owner is in Close.
// Lifetime: the refill thread lives as long as the object; Open and Close may repeat.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Src/player/WavePlay_Alsa.h"
#include "platform/Thread.h"

// Fills `len` bytes at `stream` (handed over zero-filled).
using TFF_AudioSpecCallback = void (*)(void* userdata, uint8_t* stream, int len);

// Laid out exactly as SDL 1.2's SDL_AudioSpec: the same record goes to SDL_OpenAudio.
struct TFF_AudioSpec {
  int32_t freq;       // 0 asks for 22050
  uint16_t format;    // low byte = bits per sample; 0 asks for 0x8010 (signed 16-bit LE)
  uint8_t channels;   // 1, 2, 4 or 6; 0 asks for 2
  uint8_t silence;    // always set to 0
  uint16_t samples;   // frames per buffer; 0 asks for the default for the rate
  uint16_t padding;
  uint32_t size;      // bytes per buffer, computed
  TFF_AudioSpecCallback callback;
  void* userdata;
};
using PFF_AudioSpec = TFF_AudioSpec*;

constexpr uint16_t FF_AUDIO_S16SYS = 0x8010;
constexpr int kWaveBufferCount = 4;

class TWavePlayer {
 public:
  TWavePlayer();
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Fills the defaults into `desired`, copies the result to `obtained` (may be the same
  // record) and opens the device paused.
  bool Open(PFF_AudioSpec desired, PFF_AudioSpec obtained);
  void Close();
  void Pause();
  void Resume();

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  // Buffers handed to the callback since Open; for diagnostics and tests.
  uint64_t BuffersFilled() const;
  // Why the device stopped during playback; empty while it plays.
  std::string PlayErrMsg() const;

  // The default frames per buffer for a rate: about 46 ms, as a power of two.
  static uint16_t DefaultSamples(int freq);

 private:
  void RefillLoop();

  platform::TOwnedThread FQueueThread;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  // Written by the owner's thread under FLock; the refill thread reads them under FLock.
  bool FOpen = false;
  bool FPaused = true;
  bool FTerminated = false;
  // Written by the refill thread under FLock: it is inside a callback or device write.
  bool FBusy = false;
  // Written by the refill thread under FLock.
  uint64_t FBuffersFilled = 0;
  bool FDeviceFailed = false;
  std::string FPlayErrMsg;  // why the device failed while playing

  TFF_AudioSpecCallback FReadBuffer = nullptr;
  void* FUserData = nullptr;
  std::string FLastErrMsg;  // owner's thread only
  TWaveOutDevice FDevice;   // opened and closed by the owner while the refill thread is idle
  TWaveFormat FWaveFormat;
  std::vector<uint8_t> FWaveBuf[kWaveBufferCount];
  uint32_t FWaveBufSize = 0;
  int FWaveBufIdx = 0;  // refill thread only while open
  bool FPrimed = false;  // the silent lead was written; refill thread only while open
  bool FDevicePaused = true;  // the device itself is held; refill thread only while open
};
