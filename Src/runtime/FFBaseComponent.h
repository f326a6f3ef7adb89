// The base of the media components (decoder, logger, conversion component, player) and the
// enumerations, ring records and event types they share.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/Bitmap.h"
#include "platform/Sync.h"

struct AVFormatContext;

// A picture as FFmpeg lays one out: eight plane pointers, then eight line sizes (the first
// members of an AVFrame).
struct TAVPicture {
  uint8_t* data[8] = {};
  int linesize[8] = {};
};

class TFFBaseComponent {
 public:
  TFFBaseComponent() = default;
  virtual ~TFFBaseComponent() = default;
  TFFBaseComponent(const TFFBaseComponent&) = delete;
  TFFBaseComponent& operator=(const TFFBaseComponent&) = delete;

  const std::string& About() const { return FAbout; }
  void SetAbout(const std::string& Value) { FAbout = Value; }
  const std::string& Version() const { return FVersion; }

  int ReadTimeout() const { return FReadTimeout; }
  int WriteTimeout() const { return FWriteTimeout; }
  // Virtual so that a component can hand the value on to what it runs (its tasks, say).
  virtual void SetReadTimeout(int Value) { FReadTimeout = Value; }
  virtual void SetWriteTimeout(int Value) { FWriteTimeout = Value; }

 protected:
  std::string FAbout;
  std::string FVersion = "5.9a";
  int FReadTimeout = 30000;   // milliseconds
  int FWriteTimeout = 30000;  // milliseconds
};

enum TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };

// A set of TSeekFlag, one bit per value.
class TSeekFlags {
 public:
  constexpr TSeekFlags() = default;
  constexpr TSeekFlags(std::initializer_list<TSeekFlag> flags) {
    for (TSeekFlag f : flags) bits_ |= Bit(f);
  }
  constexpr bool Contains(TSeekFlag f) const { return (bits_ & Bit(f)) != 0; }
  constexpr TSeekFlags& Include(TSeekFlag f) { bits_ |= Bit(f); return *this; }
  constexpr TSeekFlags& Exclude(TSeekFlag f) { bits_ &= ~Bit(f); return *this; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TSeekFlags&) const = default;

 private:
  static constexpr unsigned Bit(TSeekFlag f) { return 1u << static_cast<unsigned>(f); }
  unsigned bits_ = 0;
};

// FFmpeg's AVSEEK_FLAG_BACKWARD (1), _BYTE (2), _ANY (4) and _FRAME (8), or-ed together.
int SeekFlagsToAVSeekFlags(TSeekFlags AFlags);

enum TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
enum TRepeatType { rtNone, rtStop, rtLoop, rtPause, rtRewind };
// The player's master clock.
enum Tav_sync_type { stAudio, stVideo, stExternal };

// One slot of the player's event ring: a kind (0 none, 1 position, 2 play state, 3 quit) and
// its value (a position in microseconds or a TPlayState ordinal).
struct TPlayRingEvent {
  int32_t Kind = 0;
  int64_t Value = 0;
};
static_assert(sizeof(TPlayRingEvent) == 16);

// The ring through which the player's threads hand position and state events to its event
// thread. Empty when Header == Tailer, so it holds at most nine events.
struct TPlayEvent {
  static constexpr int Capacity = 10;
  platform::TCriticalSection Lock;
  platform::TEvent Event{true, false};  // set while the ring is not empty
  int Header = 0;                       // the oldest event
  int Tailer = 0;                       // one past the newest
  TPlayRingEvent Events[Capacity];
};

using TBeforeFindStreamInfoEvent =
    std::function<void(TFFBaseComponent* Sender, AVFormatContext* AFormatContext)>;
using TFileOpenEvent =
    std::function<void(TFFBaseComponent* Sender, int64_t ADuration, int AFrameWidth,
                       int AFrameHeight, int& AScreenWidth, int& AScreenHeight)>;
using TAudioHookEvent =
    std::function<void(TFFBaseComponent* Sender, int64_t APTS, uint8_t* ASample, int ASize,
                       int ASampleRate, int AChannels)>;
using TVideoHookEvent = std::function<void(TFFBaseComponent* Sender, platform::TBitmap* ABitmap,
                                           int64_t APTS, bool& AUpdate)>;
// APixFmt is an AVPixelFormat.
using TFrameHookEvent =
    std::function<void(TFFBaseComponent* Sender, TAVPicture* APicture, int APixFmt, int AWidth,
                       int AHeight, int64_t APTS)>;
using TPositionEvent = std::function<void(TFFBaseComponent* Sender, int64_t APTS)>;
using TPlayStateEvent = std::function<void(TFFBaseComponent* Sender, TPlayState APlayState)>;
