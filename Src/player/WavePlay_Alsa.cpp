/*
 * Plays interleaved PCM through ALSA's "default" PCM, opened non-blocking. Open checks the format,
 * sets the access, format, channels, rate, period and total buffer size, and notes whether the
 * device can pause and whether it is a file or null PCM that must be paced. Write loops until
 * every frame is taken or keepGoing turns False. Paced devices are fed in small chunks held back
 * by PaceBefore; other devices wait on EAGAIN and recover from underruns. Pause, Restart and Close
 * act only on an open handle, and Restart also resets the pacing clock.
 */
#include "Src/player/WavePlay_Alsa.h"

#include <alsa/asoundlib.h>

#include <thread>

namespace {

snd_pcm_format_t AlsaFormat(const TWaveFormat& f) {
  if (f.BitsPerSample == 8) return f.Signed ? SND_PCM_FORMAT_S8 : SND_PCM_FORMAT_U8;
  if (f.BitsPerSample == 16) {
    if (f.Signed) return f.BigEndian ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
    return f.BigEndian ? SND_PCM_FORMAT_U16_BE : SND_PCM_FORMAT_U16_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::string AlsaText(const char* what, int err) {
  return std::string(what) + ": " + snd_strerror(err);
}

}  // namespace

bool TWaveOutDevice::Open(const TWaveFormat& format, int bufferFrames, int buffers,
                          std::string& error) {
  Close();
  const snd_pcm_format_t alsaFormat = AlsaFormat(format);
  if (alsaFormat == SND_PCM_FORMAT_UNKNOWN || format.Channels <= 0 || format.SamplesPerSec <= 0) {
    error = "The wave format is not supported.";
    return false;
  }
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    // Only these two errors count as "no device"; any other failure keeps ALSA's own text.
    error = err == -ENOENT || err == -ENODEV ? "No wave audio playing devices found."
                                             : AlsaText("Cannot open the wave device", err);
    return false;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(bufferFrames);
  snd_pcm_uframes_t total = period * static_cast<snd_pcm_uframes_t>(buffers);
  int dir = 0;
  const char* step = "Cannot configure the wave device";
  // Each comma expression sets `step` before its group of calls, so the error names the group that
  // failed. The "near" setters may change `period` and `total` to what the hardware allows.
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (step = "The wave format is not supported",
       (err = snd_pcm_hw_params_set_format(pcm, hw, alsaFormat)) < 0 ||
           (err = snd_pcm_hw_params_set_channels(pcm, hw, format.Channels)) < 0 ||
           (err = snd_pcm_hw_params_set_rate(pcm, hw, format.SamplesPerSec, 0)) < 0) ||
      (step = "Cannot set the wave buffers",
       (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0 ||
           (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &total)) < 0) ||
      (step = "Cannot configure the wave device", (err = snd_pcm_hw_params(pcm, hw)) < 0)) {
    error = AlsaText(step, err);
    snd_pcm_close(pcm);
    return false;
  }
  // Without pause support, Pause does nothing and the device plays out what it holds.
  FCanPause = snd_pcm_hw_params_can_pause(hw) != 0;
  const snd_pcm_type_t type = snd_pcm_type(pcm);
  FPaced = type == SND_PCM_TYPE_FILE || type == SND_PCM_TYPE_NULL;
  // The whole buffer the device settled on is the lead a paced device may run ahead of real time.
  FLeadFrames = static_cast<int64_t>(total);
  FPacedFrames = 0;
  FPacedStart = std::chrono::steady_clock::now();
  FFormat = format;
  FPcm = pcm;
  return true;
}

void TWaveOutDevice::PaceBefore(int frames) {
  // Frame n may be handed over once the device would have played frame n - lead.
  const int64_t due = FPacedFrames + frames - FLeadFrames;
  if (due > 0) {
    // With a lead of 4096 at 22050 Hz, 4000 frames already written and 220 more asked for, due is
    // 124. The thread then sleeps until 124 * 1000000 / 22050 = 5623 µs after the start.
    const auto at = FPacedStart + std::chrono::microseconds(due * 1000000 / FFormat.SamplesPerSec);
    std::this_thread::sleep_until(at);
  }
  FPacedFrames += frames;
}

bool TWaveOutDevice::Write(const uint8_t* data, int frames, const std::function<bool()>& keepGoing,
                           std::string& error) {
  if (!FPcm) {
    error = "The wave device is not open.";
    return false;
  }
  const int block = FFormat.BlockAlign();
  while (frames > 0 && keepGoing()) {
    if (FPaced) {
      // Whole chunks of at most 10 ms keep a stop request answered quickly.
      const int chunk = std::min(frames, std::max(1, FFormat.SamplesPerSec / 100));
      PaceBefore(chunk);
      snd_pcm_sframes_t r = snd_pcm_writei(FPcm, data, chunk);
      // After a successful recovery r becomes 0, so nothing is counted as written and the same
      // chunk is tried again.
      if (r < 0) r = snd_pcm_recover(FPcm, static_cast<int>(r), 1) < 0 ? r : 0;
      if (r < 0) {
        error = AlsaText("Cannot write to the wave device", static_cast<int>(r));
        return false;
      }
      // A null or file device takes everything; anything short is written on the next turn.
      FPacedFrames -= chunk - r;
      data += r * block;
      frames -= static_cast<int>(r);
      continue;
    }
    snd_pcm_sframes_t r = snd_pcm_writei(FPcm, data, frames);
    // The PCM is non-blocking; waiting at most 20 ms before retrying lets keepGoing be checked
    // again soon.
    if (r == -EAGAIN) {
      snd_pcm_wait(FPcm, 20);
      continue;
    }
    if (r < 0) {
      // An underrun after a pause without device support, or a suspended device.
      const int rec = snd_pcm_recover(FPcm, static_cast<int>(r), 1);
      if (rec < 0) {
        error = AlsaText("Cannot write to the wave device", static_cast<int>(r));
        return false;
      }
      continue;
    }
    data += r * block;
    frames -= static_cast<int>(r);
  }
  return true;
}

void TWaveOutDevice::Pause() {
  // Pausing is only asked of a running stream; in any other state the call is skipped.
  if (FPcm && FCanPause && snd_pcm_state(FPcm) == SND_PCM_STATE_RUNNING) snd_pcm_pause(FPcm, 1);
}

void TWaveOutDevice::Restart() {
  if (!FPcm) return;
  if (snd_pcm_state(FPcm) == SND_PCM_STATE_PAUSED) snd_pcm_pause(FPcm, 0);
  // Time spent paused is not owed, so a restarted paced device again gets its full lead at once.
  FPacedFrames = 0;
  FPacedStart = std::chrono::steady_clock::now();
}

void TWaveOutDevice::Close() {
  if (!FPcm) return;
  // Frames still queued are dropped rather than drained, so closing does not wait for them to
  // play.
  snd_pcm_drop(FPcm);
  snd_pcm_close(FPcm);
  FPcm = nullptr;
}
