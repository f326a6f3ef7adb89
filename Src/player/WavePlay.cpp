/*
 * Plays audio by pulling it: a refill thread, started in the constructor, has the callback from
 * Open's spec fill fixed-size buffers and writes them to FDevice. Open, Close, Pause and Resume
 * only change shared flags under FLock and wake that thread through FWake. The thread performs the
 * device's pause, restart, writes and close itself. FBusy tells Close when the thread is back in
 * its wait.
 */
#include "Src/player/WavePlay.h"

#include <SDL/SDL_audio.h>

#include <cstddef>
#include <cstring>
#include <new>

static_assert(sizeof(TFF_AudioSpec) == sizeof(SDL_AudioSpec));
static_assert(offsetof(TFF_AudioSpec, size) == offsetof(SDL_AudioSpec, size));
static_assert(offsetof(TFF_AudioSpec, callback) == offsetof(SDL_AudioSpec, callback));
static_assert(offsetof(TFF_AudioSpec, userdata) == offsetof(SDL_AudioSpec, userdata));

uint16_t TWavePlayer::DefaultSamples(int freq) {
  // About 46 ms of audio rounded up to a power of two: 44100 Hz gives 44*46 = 2024, so 2048. Below
  // 1000 Hz, n is 0 and the result is 1.
  const int n = (freq / 1000) * 46;
  if (n < 2) return 1;
  int power = 1;
  while (power < n) power <<= 1;
  // The field is 16 bits wide; rates above 1.4 MHz would overflow it.
  return static_cast<uint16_t>(power > 32768 ? 32768 : power);
}

TWavePlayer::TWavePlayer() {
  FQueueThread.Start([this] { RefillLoop(); });
}

TWavePlayer::~TWavePlayer() {
  Close();
  {
    std::lock_guard lock(FLock);
    // FTerminated is set under FLock so that the refill thread's wait predicate cannot miss it.
    // The thread is joined last because it uses this object's members.
    FTerminated = true;
  }
  FQueueThread.Terminate();
  FWake.notify_all();
  FQueueThread.Join();
}

uint64_t TWavePlayer::BuffersFilled() const {
  std::lock_guard lock(FLock);
  return FBuffersFilled;
}

bool TWavePlayer::Open(PFF_AudioSpec desired, PFF_AudioSpec obtained) {
  Close();
  if (!desired) {
    FLastErrMsg = "No audio format given.";
    return false;
  }
  if (desired->freq == 0) desired->freq = 22050;
  if (desired->format == 0) desired->format = FF_AUDIO_S16SYS;
  if (desired->channels == 0) desired->channels = 2;
  const int ch = desired->channels;
  if (ch != 1 && ch != 2 && ch != 4 && ch != 6) {
    FLastErrMsg = std::to_string(ch) + " channels not support.";
    return false;
  }
  if (desired->freq < 0) {
    FLastErrMsg = "The wave format is not supported.";
    return false;
  }
  if (desired->samples == 0) desired->samples = DefaultSamples(desired->freq);
  desired->silence = 0;
  const int bits = desired->format & 0xFF;
  // Bytes per buffer: 16-bit stereo with 1024 samples gives 2*2*1024 = 4096.
  desired->size = static_cast<uint32_t>(bits / 8) * desired->channels * desired->samples;
  if (obtained && obtained != desired) *obtained = *desired;
  FReadBuffer = desired->callback;
  FUserData = desired->userdata;

  FWaveFormat = TWaveFormat{};
  FWaveFormat.Channels = ch;
  FWaveFormat.SamplesPerSec = desired->freq;
  FWaveFormat.BitsPerSample = bits;
  // Bit 0x8000 marks signed samples and bit 0x1000 big-endian ones; the low byte of the format is
  // the sample width in bits.
  FWaveFormat.Signed = (desired->format & 0x8000) != 0;
  FWaveFormat.BigEndian = (desired->format & 0x1000) != 0;
  const uint32_t align = static_cast<uint32_t>(FWaveFormat.BlockAlign());
  // Rounded down to whole blocks; a size under one block becomes 0 and is refused below.
  FWaveBufSize = desired->size / align * align;
  try {
    for (auto& buf : FWaveBuf) buf.assign(FWaveBufSize, 0);
  } catch (const std::bad_alloc&) {
    FLastErrMsg = "Error allocating wave buffer memory.";
    return false;
  }
  if (FWaveBufSize == 0) {
    FLastErrMsg = "The wave format is not supported.";
    return false;
  }
  std::string error;
  if (!FDevice.Open(FWaveFormat, static_cast<int>(FWaveBufSize / align), kWaveBufferCount, error)) {
    FLastErrMsg = error;
    return false;
  }
  // The player opens paused and unprimed, so the first Resume starts with silent buffers.
  std::lock_guard lock(FLock);
  FWaveBufIdx = 0;
  FPrimed = false;
  FDevicePaused = true;
  FBuffersFilled = 0;
  FDeviceFailed = false;
  FPaused = true;
  FOpen = true;
  return true;
}

void TWavePlayer::Close() {
  {
    std::unique_lock lock(FLock);
    if (!FOpen) return;
    FOpen = false;
    FWake.notify_all();
    // Called from the callback itself, the refill thread closes the device after it returns.
    if (std::this_thread::get_id() == FQueueThread.Id()) return;
    // From any other thread, the device is closed only once the refill thread is idle in its wait,
    // outside any device call.
    FWake.wait(lock, [this] { return !FBusy; });
  }
  FDevice.Close();
}

void TWavePlayer::Pause() {
  std::lock_guard lock(FLock);
  if (!FOpen || FPaused) return;
  FPaused = true;
  FWake.notify_all();
}

void TWavePlayer::Resume() {
  std::lock_guard lock(FLock);
  if (!FOpen || !FPaused) return;
  FPaused = false;
  FWake.notify_all();
}

void TWavePlayer::RefillLoop() {
  std::unique_lock lock(FLock);
  for (;;) {
    FBusy = false;
    FWake.notify_all();
    FWake.wait(lock, [this] {
      // The thread also wakes while paused if the device itself is not yet paused, so one turn
      // pauses it. A failed device stays idle until Open clears FDeviceFailed.
      return FTerminated || (FOpen && !FDeviceFailed && (!FPaused || !FDevicePaused));
    });
    if (FTerminated) return;
    FBusy = true;
    const bool pause = FPaused;
    lock.unlock();

    // Handed to Write; it turns false once the player is closed or destroyed.
    auto keepGoing = [this] {
      std::lock_guard l(FLock);
      return FOpen && !FTerminated;
    };
    std::string error;
    bool ok = true;
    if (pause) {
      FDevice.Pause();
      FDevicePaused = true;
    } else {
      if (FDevicePaused) {
        FDevice.Restart();
        FDevicePaused = false;
      }
      const int frames = static_cast<int>(FWaveBufSize / FWaveFormat.BlockAlign());
      if (!FPrimed) {
        // The silent lead the device holds before the first real buffer.
        std::memset(FWaveBuf[0].data(), 0, FWaveBufSize);
        for (int i = 0; ok && i < kWaveBufferCount; ++i)
          ok = FDevice.Write(FWaveBuf[0].data(), frames, keepGoing, error);
        FPrimed = true;
      } else {
        uint8_t* buf = FWaveBuf[FWaveBufIdx].data();
        std::memset(buf, 0, FWaveBufSize);
        // The callback fills a zeroed buffer, so a null callback or a partial fill plays silence.
        if (FReadBuffer) FReadBuffer(FUserData, buf, static_cast<int>(FWaveBufSize));
        {
          std::lock_guard l(FLock);
          ++FBuffersFilled;
        }
        ok = FDevice.Write(buf, frames, keepGoing, error);
        FWaveBufIdx = (FWaveBufIdx + 1) % kWaveBufferCount;
      }
    }

    lock.lock();
    if (!ok) {
      FDeviceFailed = true;
      FPlayErrMsg = error;
    }
    // Closes the device on a failed write or when the player was closed during this turn.
    if (!ok || !FOpen) FDevice.Close();
  }
}

std::string TWavePlayer::PlayErrMsg() const {
  std::lock_guard lock(FLock);
  return FPlayErrMsg;
}
