// The library's own frames, in which an audio tool caches what it has worked out about a file:
// a bit rate, a frame count, a compressed overview of the samples and two album colours; and
// the tag's play time, taken from the loader, the length frame or the MPEG attributes.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "tags/AudioAttributes.h"
#include "tags/ID3v1Library.h"
#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

// ---- 80-bit extended floats: 64-bit mantissa with its integer bit, then sign and a 15-bit
//      exponent biased by 16383, little-endian. Built by hand so that the bytes do not depend
//      on what long double is on the machine.

constexpr int kExtendedBias = 16383;

void EncodeExtended(long double Value, uint8_t Out[10]) {
  std::memset(Out, 0, 10);
  if (Value == 0 || !std::isfinite(Value)) return;
  const bool negative = std::signbit(Value);
  int exponent = 0;
  const long double fraction = std::frexp(std::fabs(Value), &exponent);  // [0.5, 1)
  int biased = exponent - 1 + kExtendedBias;
  if (biased <= 0 || biased >= 0x7FFF) return;  // beyond what a bit rate can be
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
  for (int i = 0; i < 8; ++i) Out[i] = static_cast<uint8_t>(mantissa >> (8 * i));
  const uint16_t top = static_cast<uint16_t>(biased | (negative ? 0x8000 : 0));
  Out[8] = static_cast<uint8_t>(top & 0xFF);
  Out[9] = static_cast<uint8_t>(top >> 8);
}

long double DecodeExtended(const uint8_t In[10]) {
  uint64_t mantissa = 0;
  for (int i = 7; i >= 0; --i) mantissa = (mantissa << 8) | In[i];
  const uint16_t top = static_cast<uint16_t>(In[8] | (In[9] << 8));
  const int biased = top & 0x7FFF;
  if (biased == 0x7FFF) return 0;  // infinities and NaNs say nothing about a bit rate
  const int exponent = (biased == 0 ? 1 : biased) - kExtendedBias - 63;
  const long double magnitude = std::ldexp(static_cast<long double>(mantissa), exponent);
  return (top & 0x8000) ? -magnitude : magnitude;
}

// ---- numbers as text in the user's locale

std::string DecimalSeparator() {
  const std::lconv* lc = std::localeconv();
  return lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
}

// Accepts "." and the locale's separator; 0 when the text is not a number as a whole.
long double LocaleTextToFloat(std::string Text) {
  const std::string separator = DecimalSeparator();
  if (separator != ".")
    for (size_t pos = Text.find(separator); pos != std::string::npos; pos = Text.find(separator))
      Text.replace(pos, separator.size(), ".");
  const size_t first = Text.find_first_not_of(" \t");
  const size_t last = Text.find_last_not_of(" \t");
  if (first == std::string::npos) return 0;
  Text = Text.substr(first, last - first + 1);
  if (!Text.empty() && Text[0] == '+') Text.erase(0, 1);
  double value = 0;
  const char* end = Text.data() + Text.size();
  const auto [ptr, ec] = std::from_chars(Text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

// Fifteen significant digits, no trailing zeros, the locale's separator: "128", "128,5".
std::string FloatToLocaleText(long double Value) {
  char buf[64];
  const auto [ptr, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(Value), std::chars_format::general, 15);
  std::string text(buf, ec == std::errc() ? ptr : buf);
  const size_t dot = text.find('.');
  if (dot != std::string::npos) text.replace(dot, 1, DecimalSeparator());
  return text;
}

// A whole decimal text as a 32-bit signed number; 0 when it is not one.
int32_t TextToInt32(const std::string& Text) {
  int32_t value = 0;
  const char* begin = Text.data();
  const char* end = begin + Text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && ptr == end ? value : 0;
}

uint32_t LE32(const std::string& Bytes) {
  uint32_t value = 0;
  for (size_t i = Bytes.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(Bytes[i]);
  return value;
}

std::string LE32Bytes(uint32_t Value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((Value >> (8 * i)) & 0xFF);
  return out;
}

const std::string kSampleCacheMarker("\x55\x55\x55\x55", 4);
constexpr uint8_t kSampleCacheVersion = 2;
// Format mark of a frame count body.
constexpr char kFrameCountMark = '\x01';
// A Lyrics3 v2.00 block ends with six size digits and "LYRICS200" after the size it declares.
constexpr int64_t kLyrics3FooterSize = 15;

}  // namespace

// ---- bit rate

long double TID3v2Tag::GetSEBR(int FrameIndex) {
  long double result = 0;
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::OwnData)) return 0;
    TBodyReader body(*Frames[FrameIndex]);
    if (body.Size() == 0) return 0;
    uint8_t value[10] = {};
    const std::string stored = body.ReadBytes(10);
    std::memcpy(value, stored.data(), stored.size());
    result = DecodeExtended(value);
    if (result == 0) {
      // Some writers leave the value empty and keep only an approximate text ("~192").
      const std::string text = GetSEBRString(FrameIndex);
      if (!text.empty() && text[0] == '~') result = LocaleTextToFloat(text.substr(1));
    }
  } catch (const std::exception&) {
  }
  return result;
}

long double TID3v2Tag::GetSEBR(const std::string& FrameID) {
  return GetSEBR(FrameExists(StringToFrameID(FrameID)));
}

std::string TID3v2Tag::GetSEBRString(int FrameIndex) {
  std::string result;
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::OwnData)) return result;
    TBodyReader body(*Frames[FrameIndex]);
    body.Skip(10);
    std::string bytes;
    for (char c : body.ReadRest())
      if (c != 0) bytes.push_back(c);
    result = Latin1ToUtf8(bytes);
  } catch (const std::exception&) {
  }
  return result;
}

bool TID3v2Tag::SetSEBR(int FrameIndex, const std::string& BitRate) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Only an approximate text ("~192") says what number it stands for; any other text is kept
    // as it is, beside a value of 0.
    long double value = 0;
    if (!BitRate.empty() && BitRate[0] == '~') value = LocaleTextToFloat(BitRate.substr(1));
    uint8_t bytes[10];
    EncodeExtended(value, bytes);
    return ReplaceBody(*Frames[FrameIndex],
                       std::string(reinterpret_cast<const char*>(bytes), 10) + Utf8ToLowBytes(BitRate));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetSEBR(int FrameIndex, long double BitRate) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    uint8_t bytes[10];
    EncodeExtended(BitRate, bytes);
    return ReplaceBody(*Frames[FrameIndex], std::string(reinterpret_cast<const char*>(bytes), 10) +
                                                FloatToLocaleText(BitRate));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetSEBR(const std::string& FrameID, const std::string& BitRate) {
  return SetSEBR(FrameForWrite(FrameID), BitRate);
}
bool TID3v2Tag::SetSEBR(const std::string& FrameID, long double BitRate) {
  return SetSEBR(FrameForWrite(FrameID), BitRate);
}

// ---- frame count

int64_t TID3v2Tag::GetSEFC(int FrameIndex) {
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::OwnData)) return -1;
    TBodyReader body(*Frames[FrameIndex]);
    uint8_t mark = 0;
    if (!body.ReadByte(mark) || mark != static_cast<uint8_t>(kFrameCountMark)) return -1;
    return TextToInt32(body.ReadRest());
  } catch (const std::exception&) {
    return -1;
  }
}

bool TID3v2Tag::SetSEFC(int FrameIndex, int64_t SEFC) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], std::string(1, kFrameCountMark) + std::to_string(SEFC));
  } catch (const std::exception&) {
    return false;
  }
}

// ---- sample cache

TID3v2SampleCache TID3v2Tag::GetSampleCache(int FrameIndex, bool ForceDecompression,
                                            uint8_t& Version, int& Channels) {
  TID3v2SampleCache result;
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::OwnData)) return result;
    TID3v2Frame& frame = *Frames[FrameIndex];
    if (frame.Stream.ByteCount() == 0) return result;
    Version = 1;
    Channels = 2;
    // The cache is stored compressed; it is left decompressed so that later reads are cheap.
    if (frame.Unsynchronised && !frame.RemoveUnsynchronisation()) return result;
    if ((frame.Compressed || ForceDecompression) && !frame.DeCompress()) return result;
    TBodyReader body(frame);
    if (body.ReadBytes(4) == kSampleCacheMarker) {
      body.ReadByte(Version);
      // A header cut short gives no length and no channel count; the data then starts after it.
      const std::string length = body.ReadBytes(4);
      const uint32_t headerLength = length.size() == 4 ? LE32(length) : 0;
      if (Version == kSampleCacheVersion && headerLength >= 4) {
        const std::string channels = body.ReadBytes(4);
        if (channels.size() == 4) Channels = static_cast<int>(LE32(channels));
        body.Skip(headerLength - 4);
      }
    } else {
      body.SetPosition(0);  // an old cache without a header: all of it is data
    }
    const std::string data = body.ReadRest();
    result.assign(data.begin(), data.end());
  } catch (const std::exception&) {
  }
  return result;
}

bool TID3v2Tag::SetSampleCache(int FrameIndex, const TID3v2SampleCache& SESC, int Channels) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string body = kSampleCacheMarker;
    body.push_back(static_cast<char>(kSampleCacheVersion));
    body += LE32Bytes(4) + LE32Bytes(static_cast<uint32_t>(Channels));
    body.append(SESC.begin(), SESC.end());
    TID3v2Frame& frame = *Frames[FrameIndex];
    if (!ReplaceBody(frame, body)) return false;
    // Should compression fail, the body stays readable uncompressed.
    frame.Compress();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- album colours

bool TID3v2Tag::GetAlbumColors(int FrameIndex, uint32_t& TitleColor, uint32_t& TextColor) {
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::OwnData)) return false;
    TBodyReader body(*Frames[FrameIndex]);
    // A shorter body is not a pair of colours; the caller's colours are better than half of one.
    if (body.Size() < 8) return false;
    TitleColor = LE32(body.ReadBytes(4));
    TextColor = LE32(body.ReadBytes(4));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::GetAlbumColors(const std::string& FrameID, uint32_t& TitleColor,
                               uint32_t& TextColor) {
  return GetAlbumColors(FrameExists(StringToFrameID(FrameID)), TitleColor, TextColor);
}

bool TID3v2Tag::SetAlbumColors(int FrameIndex, uint32_t TitleColor, uint32_t TextColor) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], LE32Bytes(TitleColor) + LE32Bytes(TextColor));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetAlbumColors(const std::string& FrameID, uint32_t TitleColor,
                               uint32_t TextColor) {
  return SetAlbumColors(FrameForWrite(FrameID), TitleColor, TextColor);
}

// ---- play time

double TID3v2Tag::PlayTime() {
  if (FPlayTime != 0) return FPlayTime;
  try {
    const std::string length = GetUnicodeText("TLEN");
    if (!length.empty()) {
      // A length frame is the tagger's word; when it is not a usable number the file has no
      // known length rather than one guessed from elsewhere.
      const int32_t milliseconds = TextToInt32(length);
      FPlayTime = milliseconds > 0 ? milliseconds / 1000.0 : 0;
      return FPlayTime;
    }
    if (FSourceFileType != sftMPEG) return FPlayTime;
    if (MPEGInfo.VBR) {
      const int samplesPerFrame = MPEGSamplesPerFrame(MPEGInfo);
      if (MPEGInfo.FrameCount > 0 && samplesPerFrame > 0 && MPEGInfo.SampleRate > 0)
        FPlayTime = static_cast<double>(MPEGInfo.FrameCount) * samplesPerFrame / MPEGInfo.SampleRate;
      return FPlayTime;
    }
    if (BitRate <= 0) return FPlayTime;
    const int64_t fileSize = FileSizeByName(FileName);
    if (fileSize < 0) return FPlayTime;
    int64_t trailer = 0;
    TID3v1Tag v1;
    v1.LoadFromFile(FileName);
    if (v1.Loaded)
      trailer = 128 + (v1.FLyricsTagSize > 0 ? v1.FLyricsTagSize + kLyrics3FooterSize : 0);
    // The audio starts at its first frame: further tags or junk after this tag are no audio.
    const int64_t audioStart = std::max<int64_t>(MPEGInfo.Position, Size);
    const int64_t audioBytes = fileSize - audioStart - trailer;
    if (audioBytes > 0) FPlayTime = static_cast<double>(audioBytes) / BitRate * 8 / 1000;
  } catch (const std::exception&) {
  }
  return FPlayTime;
}
