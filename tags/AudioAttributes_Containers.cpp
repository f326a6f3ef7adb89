// The container side of the audio attributes: WAVE/RF64 "fmt " and "data", AIFF/AIFC "COMM"
// and "SSND", DSF "fmt ". The walks here only read: each step moves on by at least a chunk
// header, and a read past the end of the file just ends the walk.
#include <climits>
#include <cmath>

#include "platform/TextConv.h"
#include "tags/AudioAttributes.h"
#include "tags/ID3v2ContainersInternal.h"

using namespace id3container;

namespace {

// Header of one RIFF or IFF chunk: the four-byte ID and a size that counts neither these 8 bytes
// nor the pad byte after an odd-sized body.
struct TChunkHead {
  char ID[4];
  uint32_t Size;
};

// Reads the 8 header bytes at Pos, big-endian for AIFF and little-endian for WAVE. A failed read,
// such as one past the end, returns false, and that ends every walk below.
bool ReadChunkHead(TStream& Stream, int64_t Pos, bool BigEndian, TChunkHead& C) {
  uint8_t h[8];
  if (!ReadAt(Stream, Pos, h, 8)) return false;
  std::memcpy(C.ID, h, 4);
  C.Size = BigEndian ? BE32(h + 4) : LE32(h + 4);
  return true;
}

// Skips the header, the body and one pad byte when Size is odd; for example, a chunk at 12 with
// size 5 gives 12 + 8 + 5 + 1 = 26. Size is 64-bit so that a ds64 data size fits.
int64_t NextChunk(int64_t Pos, uint64_t Size) {
  return Pos + 8 + static_cast<int64_t>(Size) + static_cast<int64_t>(Size & 1);
}

// Restores the stream's position however the reader ends.
class TKeepPosition {
 public:
  // Captures the position on entry; the destructor seeks back to it on every return path.
  explicit TKeepPosition(TStream& S) : FStream(S), FPos(S.Position()) {}
  ~TKeepPosition() { FStream.SetPosition(FPos); }

 private:
  TStream& FStream;
  int64_t FPos;
};

// Reads at most 40 bytes of the body. A shorter chunk leaves the rest of b at zero, so missing
// fields read as 0. fmtSize is stored even when the read fails.
void ReadWaveFmt(TStream& Stream, int64_t Pos, uint32_t Size, TWaveFmt& F) {
  uint8_t b[40] = {};
  uint32_t n = Size < sizeof b ? Size : sizeof b;
  F.fmtSize = Size;
  if (!ReadAt(Stream, Pos + 8, b, n)) return;
  F.FormatTag = LE16(b);
  F.Channels = LE16(b + 2);
  F.SamplesPerSec = LE32(b + 4);
  F.AvgBytesPerSec = LE32(b + 8);
  F.BlockAlign = LE16(b + 12);
  F.BitsPerSample = LE16(b + 14);
  // 0xFFFE is the extensible format tag, whose extra fields follow the 16-byte base.
  if (F.FormatTag == 0xFFFE) {
    F.cbSize = LE16(b + 16);
    F.ValidBitsPerSample = LE16(b + 18);
    F.ChannelMask = LE32(b + 20);
    std::memcpy(F.SubFormat, b + 24, 16);
  }
}

}  // namespace

// Reverses the byte order, so the big-endian field as stored in AIFF becomes little-endian.
void SwapExtended80(const uint8_t BigEndian[10], uint8_t LittleEndian[10]) {
  for (int i = 0; i < 10; ++i) LittleEndian[i] = BigEndian[9 - i];
}

// Uses a 64-bit mantissa with an explicit integer bit and a 15-bit exponent biased by 16383. For
// 44100 Hz, the exponent is 16398 and the mantissa is 44100 << 48, so ldexp scales by 2^(16398 -
// 16383 - 63) = 2^-48, giving 44100. An all-ones exponent (infinity or NaN) gives 0.
double Extended80ToDouble(const uint8_t LittleEndian[10]) {
  const uint64_t mantissa = LE64(LittleEndian);
  const uint16_t signExp = LE16(LittleEndian + 8);
  const int exponent = signExp & 0x7FFF;
  if (exponent == 0x7FFF) return 0;
  double v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return (signExp & 0x8000) ? -v : v;
}

// A ds64 chunk counts only when it comes straight after the 12-byte header. Its data size is at
// offset 8 and its sample count at offset 16, and it needs at least 28 bytes.
void ReadWAVEAttributes(TStream& Stream, TAudioAttributes& A) {
  TKeepPosition keep(Stream);
  A.WAVInfo = TWaveFmt();
  uint8_t h[12];
  if (!ReadAt(Stream, 0, h, 12) || !IDIs(h + 8, "WAVE")) return;
  const bool rf64 = IDIs(h, "RF64");
  int64_t pos = 12;
  uint64_t ds64Data = 0, ds64Samples = 0;
  bool hasDs64 = false;
  TChunkHead c;
  if (rf64 && ReadChunkHead(Stream, pos, false, c) && IDIs(c.ID, "ds64")) {
    uint8_t d[24];
    if (c.Size >= 28 && ReadAt(Stream, pos + 8, d, sizeof d)) {
      hasDs64 = true;
      ds64Data = LE64(d + 8);
      ds64Samples = LE64(d + 16);
      A.SampleCount = static_cast<int64_t>(ds64Samples);
    }
    pos = NextChunk(pos, c.Size);
  }
  bool haveFmt = false;
  uint64_t dataSize = 0;
  bool haveData = false;
  // The walk stops at the first "data" chunk, so a "fmt " placed after it is never read. Only the
  // first "fmt " is used.
  while (!haveData && ReadChunkHead(Stream, pos, false, c)) {
    uint64_t size = c.Size;
    if (IDIs(c.ID, "fmt ") && !haveFmt) {
      ReadWaveFmt(Stream, pos, c.Size, A.WAVInfo);
      haveFmt = true;
    } else if (IDIs(c.ID, "data")) {
      haveData = true;
      dataSize = c.Size;
      if (hasDs64 && c.Size == 0xFFFFFFFFu) dataSize = ds64Data;
    }
    if (hasDs64 && c.Size == 0xFFFFFFFFu && IDIs(c.ID, "data")) size = ds64Data;
    pos = NextChunk(pos, size);
  }
  const TWaveFmt& F = A.WAVInfo;
  // For example, 1,764,000 data bytes with BlockAlign 4 give 441,000 samples, which is 10 s at
  // 44100 Hz.
  if (!rf64 && haveData && F.BlockAlign != 0)
    A.SampleCount = static_cast<int64_t>(dataSize / F.BlockAlign);
  // Writers that leave the ds64 sample count at 0 still give the data size.
  if (rf64 && ds64Samples == 0 && haveData && F.BlockAlign != 0)
    A.SampleCount = static_cast<int64_t>(dataSize / F.BlockAlign);
  if (F.SamplesPerSec != 0) A.PlayTime = static_cast<double>(A.SampleCount) / F.SamplesPerSec;
  // Bytes per second divided by 125 is kbit/s (×8 ÷1000); for example, 176400 gives 1411.
  A.BitRate = static_cast<int32_t>(F.AvgBytesPerSec / 125);
}

// Walks twice from offset 12: once for COMM, then again from the start for SSND, so the order of
// the two chunks does not matter.
void ReadAIFFAttributes(TStream& Stream, TAudioAttributes& A) {
  TKeepPosition keep(Stream);
  uint8_t h[12];
  if (!ReadAt(Stream, 0, h, 12) || !IDIs(h, "FORM")) return;
  const bool aifc = IDIs(h + 8, "AIFC");
  if (!aifc && !IDIs(h + 8, "AIFF")) return;
  TAIFFInformation& I = A.AIFFInfo;
  TChunkHead c;
  bool haveComm = false;
  for (int64_t pos = 12; !haveComm && ReadChunkHead(Stream, pos, true, c);
       pos = NextChunk(pos, c.Size)) {
    if (!IDIs(c.ID, "COMM")) continue;
    haveComm = true;
    // Only what the chunk holds is read: fields past its end belong to the next chunk.
    uint8_t b[18];
    // Covers channels (2 bytes), sample frames (4), sample size (2) and the 10-byte extended rate.
    if (c.Size < sizeof b || !ReadAt(Stream, pos + 8, b, sizeof b)) break;
    I.Channels = BE16(b);
    I.SampleFrames = BE32(b + 2);
    I.SampleSize = BE16(b + 6);
    uint8_t le[10];
    SwapExtended80(b + 8, le);
    I.SampleRate = Extended80ToDouble(le);
    uint8_t id[5] = {};
    // In AIFC, a 4-byte compression type follows at 18. The count byte of the Pascal-string name
    // at 22 is read only if the chunk reaches 23 bytes; otherwise id[4] stays 0 and the name is
    // empty.
    if (aifc && c.Size >= 22 && ReadAt(Stream, pos + 8 + 18, id, c.Size >= 23 ? 5 : 4)) {
      I.CompressionID.assign(reinterpret_cast<char*>(id), 4);
      std::string name(id[4], '\0');
      if (c.Size >= 23 + name.size() && ReadAt(Stream, pos + 8 + 23, name.data(), name.size()))
        I.Compression = platform::Cp1252ToUtf8(name);
    }
  }
  uint64_t soundSize = 0;
  for (int64_t pos = 12; ReadChunkHead(Stream, pos, true, c); pos = NextChunk(pos, c.Size)) {
    if (IDIs(c.ID, "SSND")) {
      soundSize = c.Size;
      break;
    }
  }
  if (I.SampleRate > 0) A.PlayTime = I.SampleFrames / I.SampleRate;
  // A damaged rate (anything up to 1e4932 fits the field) can make the quotient pass any
  // integer; the bit rate is then as meaningless as the rate, and stays within its type.
  if (A.PlayTime > 0) {
    // Dividing SSND bytes by 125 × seconds gives kbit/s, and adding 0.5 makes the cast round. The
    // SSND size includes the chunk's own offset and block-size fields.
    const double rate = soundSize / (125 * A.PlayTime) + 0.5;
    A.BitRate = rate < INT32_MAX ? static_cast<int32_t>(rate) : INT32_MAX;
  }
}

// Bytes 4 to 11 of the first chunk hold its size, and the "fmt " chunk starts right after it, at
// that offset.
bool ReadDSFAttributes(TStream& Stream, TAudioAttributes& A) {
  TKeepPosition keep(Stream);
  uint8_t b[8];
  if (!ReadAt(Stream, 4, b, 8)) return false;
  const uint64_t chunkSize = LE64(b);
  // A size above INT64_MAX would turn negative as a stream position. A size below 12 cannot cover
  // the ID and the size field.
  if (chunkSize < 12 || chunkSize > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t fmt = static_cast<int64_t>(chunkSize);
  uint8_t f[48];
  if (!ReadAt(Stream, fmt, f, 4) || !IDIs(f, "fmt ")) return false;
  if (!ReadAt(Stream, fmt, f, sizeof f)) return false;
  TDSFInfo& D = A.DSFInfo;
  D.FormatVersion = LE32(f + 12);
  D.FormatID = LE32(f + 16);
  const uint32_t type = LE32(f + 20);
  // Channel-type values outside 1 to 7 map to dsfctUnknown.
  D.ChannelType = type >= 1 && type <= 7 ? static_cast<TDSFChannelType>(type) : dsfctUnknown;
  D.ChannelNumber = LE32(f + 24);
  D.SamplingFrequency = LE32(f + 28);
  D.BitsPerSample = LE32(f + 32);
  D.SampleCount = LE64(f + 36);
  D.BlockSizePerChannel = LE32(f + 44);
  if (D.SamplingFrequency != 0)
    D.PlayTime = static_cast<double>(D.SampleCount) / D.SamplingFrequency;
  A.PlayTime = D.PlayTime;
  A.SampleCount = static_cast<int64_t>(D.SampleCount);
  A.BitRate = D.BitRate();
  return true;
}
