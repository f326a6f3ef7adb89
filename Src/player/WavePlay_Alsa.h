// The wave output device that TWavePlayer plays through: a thin layer of our own over ALSA's
// "default" PCM, with the calls the player needs (open with a format check, blocking writes
// of whole buffers, pause, restart, close, error text).
//
// Devices that take data as fast as it comes (ALSA's "file" and "null" PCMs, which tests and
// machines without a sound card use) are paced: writes are held back so that the device
// never runs more than its own buffer ahead of real time, as a sound card would.
//
// Errors: Open and Write return False with a text. Threads: after Open, one thread at a time
// uses the device (TWavePlayer's refill thread while playing; its owner to open and close).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct _snd_pcm;

// What the device plays: interleaved PCM.
struct TWaveFormat {
  int Channels = 2;
  int SamplesPerSec = 22050;
  int BitsPerSample = 16;
  bool Signed = true;
  bool BigEndian = false;
  int BlockAlign() const { return BitsPerSample * Channels / 8 > 0 ? BitsPerSample * Channels / 8 : 1; }
};

class TWaveOutDevice {
 public:
  TWaveOutDevice() = default;
  ~TWaveOutDevice() { Close(); }
  TWaveOutDevice(const TWaveOutDevice&) = delete;
  TWaveOutDevice& operator=(const TWaveOutDevice&) = delete;

  // Opens the default PCM for `format` with room for `buffers` buffers of `bufferFrames`
  // frames. False with `error` set: "No wave audio playing devices found." when there is no
  // device at all, else ALSA's text for the failing call.
  bool Open(const TWaveFormat& format, int bufferFrames, int buffers, std::string& error);
  bool IsOpen() const { return FPcm != nullptr; }
  // True for devices that are paced in real time by this layer.
  bool Paced() const { return FPaced; }

  // Writes `frames` frames, waiting for room as long as `keepGoing` says so (polled about
  // every 20 ms). False with `error` set when the device fails; True when it took all
  // frames or keepGoing turned False.
  bool Write(const uint8_t* data, int frames, const std::function<bool()>& keepGoing,
             std::string& error);
  // Holds or restarts the output; what the device holds is kept when it can pause, else it
  // plays out and the device underruns, which the next Write recovers from.
  void Pause();
  void Restart();
  void Close();

 private:
  void PaceBefore(int frames);

  _snd_pcm* FPcm = nullptr;
  TWaveFormat FFormat;
  bool FPaced = false;
  bool FCanPause = false;
  int64_t FLeadFrames = 0;  // how far a paced device may run ahead of real time
  // Paced devices: frames written since the last restart, and when that restart was.
  int64_t FPacedFrames = 0;
  std::chrono::steady_clock::time_point FPacedStart;
};
