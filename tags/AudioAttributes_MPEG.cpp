// The MPEG side of the audio attributes: frame sync, frame header, Xing/"Info" and VBRI headers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tags/AudioAttributes.h"
#include "tags/ID3v2ContainersInternal.h"
#include "tags/ID3v2TagHeader.h"

using id3container::BE16;
using id3container::BE32;

namespace {

// kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][index]; index 0 is the free format.
constexpr uint16_t kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

constexpr uint32_t kSampleRates[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Bytes of side information between the frame header and a Xing or "Info" header.
int SideInfoSize(const TMPEGHeader& H) {
  bool mono = H.ChannelMode == tmpegcmMono;
  switch (H.Version) {
    case tmpegv1:
      return mono ? 17 : 32;
    case tmpegv2:
    case tmpegv25:
      return mono ? 9 : 17;
    default:
      return 0;
  }
}

bool ReadBE32(TStream& Stream, uint32_t& Value) {
  uint8_t b[4];
  if (!Stream.ReadBuffer(b, 4)) return false;
  Value = BE32(b);
  return true;
}

// The Xing and "Info" header body after its identifier.
void ReadXingFields(TStream& Stream, TMPEGHeader& H) {
  uint32_t flags, v;
  if (!ReadBE32(Stream, flags)) return;
  if ((flags & 1) && ReadBE32(Stream, v)) H.FrameCount = v;
  if ((flags & 2) && ReadBE32(Stream, v)) H.Bytes = v;
  if (flags & 4) Stream.Seek(100, soCurrent);
  if ((flags & 8) && ReadBE32(Stream, v)) H.Quality = static_cast<int32_t>(v);
}

}  // namespace

namespace {

constexpr size_t kWindow = 64 * 1024;
// The longest frame (MPEG-2 Layer II, 160 kbit/s at 8 kHz, padded) and the next header.
constexpr size_t kMaxFrame = 2881 + 4;

struct TFrameHeaderInfo {
  unsigned Version, Layer, SampleRate;
  uint32_t Length;
};

// A header that a decoder would take: sync, no reserved version, layer, bit rate, sample rate
// or emphasis, and not the free format, whose frame length cannot be known from the header.
bool ParseFrameHeader(const uint8_t* b, TFrameHeaderInfo& Info) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
  const unsigned rateIndex = b[2] >> 4, srIndex = (b[2] >> 2) & 3;
  if (version == 1 || layer == 0 || rateIndex == 0 || rateIndex == 15 || srIndex == 3 ||
      (b[3] & 3) == 2)
    return false;
  const bool v1 = version == 3;
  const unsigned layerNo = 4 - layer;  // 1, 2 or 3
  const int64_t br = kBitRates[v1 ? 0 : 1][layerNo - 1][rateIndex];
  const int64_t sr = kSampleRates[v1 ? 0 : version == 2 ? 1 : 2][srIndex];
  const int64_t pad = (b[2] >> 1) & 1;
  Info.Version = version;
  Info.Layer = layer;
  Info.SampleRate = static_cast<unsigned>(sr);
  if (layerNo == 1) Info.Length = static_cast<uint32_t>(4 * (12000 * br / sr + pad));
  else if (layerNo == 2 || v1) Info.Length = static_cast<uint32_t>(144000 * br / sr + pad);
  else Info.Length = static_cast<uint32_t>(72000 * br / sr + pad);
  return Info.Length >= 4;
}

// A tag that follows the audio: an ID3v1 record, an APE tag, Lyrics3 or an appended ID3v2 tag.
bool TrailingTagAt(TStream& Stream, int64_t Pos, int64_t End) {
  uint8_t b[11] = {};
  const size_t n = static_cast<size_t>(std::min<int64_t>(End - Pos, sizeof b));
  if (n < 3 || !Stream.SetPosition(Pos) || !Stream.ReadBuffer(b, n)) return false;
  auto is = [&](const char* sig) {
    const size_t len = std::strlen(sig);
    return n >= len && std::memcmp(b, sig, len) == 0;
  };
  return is("TAG") || is("APETAGEX") || is("LYRICSBEGIN") || is("ID3");
}

// A frame is trusted only when the next one follows at its computed length with the same
// version, layer and sample rate (or the data ends there, or a trailing tag starts there).
bool NextFrameFollows(TStream& Stream, const std::vector<uint8_t>& Buf, size_t At,
                      int64_t BufStart, int64_t End, const TFrameHeaderInfo& First) {
  const int64_t next = BufStart + static_cast<int64_t>(At) + First.Length;
  if (next == End) return true;
  if (next + 3 > End) return false;
  uint8_t b[4];
  const size_t inBuf = At + First.Length;
  if (inBuf + 4 <= Buf.size()) {
    std::memcpy(b, Buf.data() + inBuf, 4);
  } else if (next + 4 > End || !Stream.SetPosition(next) || !Stream.ReadBuffer(b, 4)) {
    return TrailingTagAt(Stream, next, End);
  }
  TFrameHeaderInfo second;
  if (ParseFrameHeader(b, second))
    return second.Version == First.Version && second.Layer == First.Layer &&
           second.SampleRate == First.SampleRate;
  return TrailingTagAt(Stream, next, End);
}

// An ADTS frame header (AAC with its own framing): the 13-bit frame length covers the header.
struct TADTSHeaderInfo {
  uint8_t Fixed[3];  // ID, profile, sampling frequency and channel configuration
  uint32_t Length;
};

bool ParseADTSHeader(const uint8_t* b, TADTSHeaderInfo& Info) {
  if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return false;
  if (((b[2] >> 2) & 0x0F) >= 13) return false;  // reserved sampling frequency
  Info.Fixed[0] = b[1] & 0x08;
  Info.Fixed[1] = b[2] & 0xFD;  // all but the private bit
  Info.Fixed[2] = b[3] & 0xC0;
  Info.Length = ((b[3] & 3u) << 11) | (static_cast<uint32_t>(b[4]) << 3) | (b[5] >> 5);
  return Info.Length >= ((b[1] & 1) ? 7u : 9u);
}

bool ADTSFrameConfirmedAt(TStream& Stream, int64_t Pos, int64_t End) {
  uint8_t b[6];
  TADTSHeaderInfo first, second;
  if (Pos + 6 > End || !Stream.SetPosition(Pos) || !Stream.ReadBuffer(b, 6) ||
      !ParseADTSHeader(b, first))
    return false;
  const int64_t next = Pos + first.Length;
  if (next == End) return true;
  if (next + 6 <= End && Stream.SetPosition(next) && Stream.ReadBuffer(b, 6) &&
      ParseADTSHeader(b, second))
    return std::memcmp(first.Fixed, second.Fixed, 3) == 0;
  return next < End && TrailingTagAt(Stream, next, End);
}

}  // namespace

TMPEGFrameSearch::TMPEGFrameSearch(TStream& Stream, int64_t Start)
    : FStream(Stream), FEnd(Stream.Size()), FNext(Start) {}

// The window from From on: kWindow positions to look at, with room behind the last of them for
// the longest frame and the next header.
bool TMPEGFrameSearch::Fill(int64_t From) {
  FBufStart = From;
  FBuf.resize(static_cast<size_t>(std::min<int64_t>(FEnd - From, kWindow + kMaxFrame)));
  return FStream.SetPosition(From) && FStream.ReadBuffer(FBuf.data(), FBuf.size());
}

bool TMPEGFrameSearch::Next() {
  if (FNext < 0 || FEnd < 0) return false;
  // The positions of the window that are looked at; the window always ends at least three bytes
  // behind them (a header's length).
  const auto candidates = [this] { return FBuf.size() > 3 ? std::min(FBuf.size() - 3, kWindow) : 0; };
  while (FSearched < kMPEGFrameSearchSpan && FNext + 4 <= FEnd) {
    // A tag stepped over, or a frame found, mostly leaves the next position inside the window.
    if (FNext < FBufStart || FNext >= FBufStart + static_cast<int64_t>(candidates())) {
      if (!Fill(FNext)) break;
    }
    const size_t count = candidates();
    size_t i = static_cast<size_t>(FNext - FBufStart);
    bool jumped = false;
    for (; i < count && FSearched < kMPEGFrameSearchSpan; ++i) {
      const int64_t at = FBufStart + static_cast<int64_t>(i);
      if (FBuf[i] == 'I' && FBuf[i + 1] == 'D' && FBuf[i + 2] == '3') {
        const id3header::THeader tag = id3header::JudgeAt(FStream, at);
        if (tag.Result == 0) {
          if (FFirstTag < 0) FFirstTag = at;
          FNext = at + static_cast<int64_t>(tag.TagSize);
          jumped = true;
          break;
        }
      }
      ++FSearched;
      TFrameHeaderInfo info;
      if (FBuf[i] == 0xFF && ParseFrameHeader(FBuf.data() + i, info) &&
          NextFrameFollows(FStream, FBuf, i, FBufStart, FEnd, info)) {
        FFrame = at;
        FNext = at + 1;
        FStream.SetPosition(at);
        return true;
      }
    }
    if (!jumped) FNext = FBufStart + static_cast<int64_t>(i);
  }
  FStream.SetPosition(std::min(FNext, FEnd));
  return false;
}

bool FindMPEGFrameSync(TStream& Stream, int64_t& FirstTagOffset) {
  TMPEGFrameSearch search(Stream, Stream.Position());
  const bool found = search.Next();
  FirstTagOffset = search.FirstTagOffset();
  return found;
}

bool FindMPEGFrameSync(TStream& Stream) {
  int64_t tag;
  return FindMPEGFrameSync(Stream, tag);
}

bool AudioFrameConfirmedAt(TStream& Stream, int64_t Pos) {
  const int64_t pos = Stream.Position(), end = Stream.Size();
  bool found = false;
  uint8_t b[4];
  TFrameHeaderInfo info;
  if (Pos >= 0 && end >= 0 && Pos + 4 <= end && Stream.SetPosition(Pos) &&
      Stream.ReadBuffer(b, 4)) {
    if (ParseFrameHeader(b, info))
      found = NextFrameFollows(Stream, std::vector<uint8_t>(b, b + 4), 0, Pos, end, info);
    else
      found = ADTSFrameConfirmedAt(Stream, Pos, end);
  }
  Stream.SetPosition(pos);
  return found;
}

int MPEGFramesInARow(TStream& Stream, int64_t Pos, int Limit) {
  const int64_t pos = Stream.Position(), end = Stream.Size();
  int count = 0;
  TFrameHeaderInfo first{}, info{};
  uint8_t b[4];
  while (count < Limit && Pos >= 0 && Pos + 4 <= end && Stream.SetPosition(Pos) &&
         Stream.ReadBuffer(b, 4) && ParseFrameHeader(b, info)) {
    if (count == 0)
      first = info;
    else if (info.Version != first.Version || info.Layer != first.Layer ||
             info.SampleRate != first.SampleRate)
      break;
    ++count;
    Pos += info.Length;
  }
  Stream.SetPosition(pos);
  return count;
}

uint32_t LargestMPEGFrameAt(TStream& Stream, int64_t Pos) {
  const int64_t pos = Stream.Position();
  uint8_t b[4];
  TFrameHeaderInfo info{};
  uint32_t largest = 0;
  if (Pos >= 0 && Stream.SetPosition(Pos) && Stream.ReadBuffer(b, 4) && ParseFrameHeader(b, info)) {
    b[2] = static_cast<uint8_t>((14 << 4) | (b[2] & 0x0C) | 0x02);  // top bit rate, padded
    if (ParseFrameHeader(b, info)) largest = info.Length;
  }
  Stream.SetPosition(pos);
  return largest;
}

TMPEGHeader DecodeMPEGHeader(TStream& Stream) {
  TMPEGHeader H;
  H.Position = Stream.Position();
  uint8_t b[4];
  if (!Stream.ReadBuffer(b, 4)) {
    Stream.SetPosition(H.Position);
    return H;
  }
  const uint32_t h = BE32(b);
  H.Header = h;
  static constexpr TMPEGVersion kVersions[4] = {tmpegv25, tmpegvUnknown, tmpegv2, tmpegv1};
  static constexpr TMPEGLayer kLayers[4] = {tmpeglUnknown, tmpegl3, tmpegl2, tmpegl1};
  H.Version = kVersions[(h >> 19) & 3];
  H.Layer = kLayers[(h >> 17) & 3];
  H.CRC = ((h >> 16) & 1) == 0;

  const unsigned rateIndex = (h >> 12) & 15;
  if (H.Version != tmpegvUnknown && H.Layer != tmpeglUnknown) {
    if (rateIndex == 0) {
      H.BitRate = 65535;
    } else {
      const int table = H.Version == tmpegv1 ? 0 : 1;
      H.BitRate = kBitRates[table][H.Layer - tmpegl1][rateIndex];
    }
  }
  const unsigned srIndex = (h >> 10) & 3;
  if (H.Version != tmpegvUnknown && srIndex < 3)
    H.SampleRate = kSampleRates[H.Version == tmpegv1 ? 0 : H.Version == tmpegv2 ? 1 : 2][srIndex];

  H.Padding = (h >> 9) & 1;
  H._Private = (h >> 8) & 1;
  H.Copyrighted = (h >> 3) & 1;
  H.Original = (h >> 2) & 1;
  static constexpr TMPEGChannelMode kModes[4] = {tmpegcmStereo, tmpegcmJointStereo,
                                                  tmpegcmDualChannel, tmpegcmMono};
  H.ChannelMode = kModes[(h >> 6) & 3];
  static constexpr TMPEGModeExtension kExtensions[4] = {tmpegmeNone, tmpegmeIntensity, tmpegmeMS,
                                                        tmpegmeIntensityMS};
  H.ModeExtension = H.ChannelMode == tmpegcmJointStereo ? kExtensions[(h >> 4) & 3] : tmpegmeNone;
  static constexpr TMPEGEmphasis kEmphasis[4] = {tmpegeNo, tmpege5015, tmpegeUnknown,
                                                 tmpegeCCITJ17};
  H.Emphasis = kEmphasis[h & 3];

  if (H.SampleRate != 0 && H.Layer != tmpeglUnknown) {
    const int64_t br = H.BitRate, sr = H.SampleRate, pad = H.Padding ? 1 : 0;
    if (H.Layer == tmpegl1)
      H.FrameSize = static_cast<int32_t>(4 * (12000 * br / sr + pad));
    else if (H.Layer == tmpegl2 || H.Version == tmpegv1)
      H.FrameSize = static_cast<int32_t>(144000 * br / sr + pad);
    else
      H.FrameSize = static_cast<int32_t>(72000 * br / sr + pad);
  }
  Stream.SetPosition(H.Position);
  return H;
}

bool ReadVBRHeader(TStream& Stream, TMPEGHeader& H) {
  H.VBR = false;
  H.FrameCount = 0;
  H.Bytes = 0;
  H.Quality = 0;
  const int64_t frame = H.Position;
  const int64_t xing = frame + 4 + SideInfoSize(H);
  char id[4];
  bool found = false;
  if (Stream.SetPosition(xing) && Stream.ReadBuffer(id, 4) &&
      (std::memcmp(id, "Xing", 4) == 0 || std::memcmp(id, "Info", 4) == 0)) {
    H.VBR = true;
    ReadXingFields(Stream, H);
    found = true;
  } else if (Stream.SetPosition(frame + 36) && Stream.ReadBuffer(id, 4) &&
             std::memcmp(id, "VBRI", 4) == 0) {
    H.VBR = true;
    uint8_t b[14];  // version, delay, quality, bytes, frames
    if (Stream.ReadBuffer(b, sizeof b)) {
      H.Quality = BE16(b + 4);
      H.Bytes = BE32(b + 6);
      H.FrameCount = BE32(b + 10);
    }
    found = true;
  }
  Stream.SetPosition(frame);
  return found;
}

int MPEGSamplesPerFrame(const TMPEGHeader& H) {
  if (H.Version == tmpegvUnknown) return 0;
  switch (H.Layer) {
    case tmpegl1:
      return 384;
    case tmpegl2:
      return 1152;
    case tmpegl3:
      return H.Version == tmpegv1 ? 1152 : 576;
    default:
      return 0;
  }
}

int MPEGChannels(const TMPEGHeader& H) {
  if (H.ChannelMode == tmpegcmUnknown) return 0;
  return H.ChannelMode == tmpegcmMono ? 1 : 2;
}

double MPEGPlayTime(const TMPEGHeader& H, int64_t AudioBytes) {
  const int spf = MPEGSamplesPerFrame(H);
  if (H.VBR && H.FrameCount > 0 && spf > 0 && H.SampleRate > 0)
    return static_cast<double>(H.FrameCount) * spf / H.SampleRate;
  if (H.BitRate > 0 && H.BitRate != 65535 && AudioBytes > 0)
    return static_cast<double>(AudioBytes) * 8 / (H.BitRate * 1000.0);
  return 0;
}

bool ReadMPEGAttributes(TStream& Stream, int64_t TagSize, TAudioAttributes& A) {
  const int64_t pos = Stream.Position();
  if (!Stream.SetPosition(TagSize) || !FindMPEGFrameSync(Stream)) {
    Stream.SetPosition(pos);
    return false;
  }
  A.MPEGInfo = DecodeMPEGHeader(Stream);
  A.BitRate = static_cast<int32_t>(A.MPEGInfo.BitRate);
  ReadVBRHeader(Stream, A.MPEGInfo);
  // A VBR header's counts give the average over the whole stream; the first frame (often the
  // VBR header's own, at the lowest rate) says little about it.
  const TMPEGHeader& H = A.MPEGInfo;
  const int spf = MPEGSamplesPerFrame(H);
  if (H.VBR && H.FrameCount > 0 && H.Bytes > 0 && spf > 0 && H.SampleRate > 0) {
    const double seconds = static_cast<double>(H.FrameCount) * spf / H.SampleRate;
    A.BitRate = static_cast<int32_t>(std::llround(H.Bytes * 8.0 / seconds / 1000.0));
  }
  Stream.SetPosition(pos);
  return true;
}
