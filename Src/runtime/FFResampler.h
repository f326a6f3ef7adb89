// TAudioResampler: turns decoded audio frames of whatever format a stream delivers into one
// fixed interleaved output format, appended to a caller's byte buffer. The decoder and the
// player both feed their frames through it.
//
// Contract
// - Target: set once with SetTarget (a planar sample format stands for its interleaved twin;
//   a layout mask of 0 means the default layout of the channel count). Changing the target
//   drops the conversion context and anything it held. SetTarget and the queries need no
//   library (an owner may set its target before FFmpeg is loaded); every other call does.
// - Source: taken from each frame (a frame without a usable channel order gets the default
//   layout of its channel count), or announced ahead with SetSource. When a frame's format
//   differs from the previous one, the samples still held for the old format are appended
//   first, OnSourceChange is told, and a new context is made for the new format. A frame that
//   already has the target format is copied as it is, without a context.
// - Drift compensation (the player's): Convert with a wanted sample count stretches or
//   squeezes that frame to it through swr's compensation; a context is made for it even when
//   the frames already have the target format, and stays for the frames after it.
// - Flush appends what the context still holds once the last frame has been given; frames
//   after it are converted as from a fresh start. Reset drops what is held (after a seek)
//   and keeps both formats.
// - Errors: Convert, Flush and SetSource return a negative FFmpeg error code (or -1 when no
//   conversion between the two formats can be made) with LastError() set, and append nothing
//   on failure. Nothing throws.
// - Threads: one owner thread at a time; no call is safe concurrently with another. The hooks
//   run on the calling thread, inside the call.
// - Lifetime: the resampler holds FFmpeg objects through the run-time binders; free it (Free
//   or destroy it) before the libraries are unloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"

// A sample format, channel count and rate, as the texts about a conversion show them.
struct TAudioFormatInfo {
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int Channels = 0;
  int SampleRate = 0;
};

class TAudioResampler {
 public:
  TAudioResampler() = default;
  ~TAudioResampler();
  // Move-free on purpose: the hooks of an owner capture the owner.
  TAudioResampler(const TAudioResampler&) = delete;
  TAudioResampler& operator=(const TAudioResampler&) = delete;

  // False (LastError set) when the channel count, rate or format is unusable.
  bool SetTarget(int AChannels, int ASampleRate, AVSampleFormat AFormat, uint64_t ALayoutMask = 0);
  // Makes the context for this source now rather than at the first frame (with
  // AForceContext also when the source is the target, as drift compensation needs). 0 or an
  // error.
  int SetSource(AVSampleFormat AFormat, const AVChannelLayout& ALayout, int ASampleRate,
                bool AForceContext = false);

  // Appends the frame's samples in the target format. Bytes appended, or an error.
  int Convert(const AVFrame* AFrame, std::vector<uint8_t>& AOut);
  // The same, stretched or squeezed to AWantedSamples at the frame's rate (drift
  // compensation, spread over the frame). Errors: -1 with LastError "swr_set_compensation()
  // failed" when the context refuses the compensation.
  int Convert(const AVFrame* AFrame, std::vector<uint8_t>& AOut, int AWantedSamples);
  // Appends the samples the context still holds. Bytes appended, or an error.
  int Flush(std::vector<uint8_t>& AOut);
  // Drops the held samples; formats and context stay.
  void Reset();
  // Forgets the source and frees the context; the target stays.
  void Free();

  bool HasSource() const { return FSourceLayout.nb_channels > 0; }
  TAudioFormatInfo Source() const;
  TAudioFormatInfo Target() const;
  // Bytes of one sample of every channel in the target format (0 before SetTarget).
  int TargetFrameBytes() const;
  // Whether a conversion context is in use (false while frames pass through unchanged).
  bool Converting() const { return FSwr != nullptr; }
  const std::string& LastError() const { return FLastError; }

  // A frame's format replaced a known source format (old, new).
  std::function<void(const TAudioFormatInfo&, const TAudioFormatInfo&)> OnSourceChange;
  // Notes about the conversion ("need resample ...", "swr_init() failed").
  std::function<void(TLogLevel, const std::string&)> OnLog;

 private:
  bool PrepareTarget();
  bool SameSource(AVSampleFormat AFormat, const AVChannelLayout& ALayout, int ARate) const;
  bool SourceIsTarget() const;
  int MakeContext(bool ANote = true);
  int Drain(std::vector<uint8_t>& AOut);
  int Fail(int ACode, const std::string& AText);
  void Note(TLogLevel ALevel, const std::string& AText);

  AVSampleFormat FTargetFormat = AV_SAMPLE_FMT_NONE;  // NONE until a usable target is set
  int FTargetRate = 0;
  int FTargetChannels = 0;
  uint64_t FTargetMask = 0;
  AVChannelLayout FTargetLayout{};  // made from the two above at first use
  bool FTargetLayoutReady = false;
  AVSampleFormat FSourceFormat = AV_SAMPLE_FMT_NONE;
  int FSourceRate = 0;
  AVChannelLayout FSourceLayout{};
  ff::SwrPtr FSwr;
  std::string FLastError;
};
