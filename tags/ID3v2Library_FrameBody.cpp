// Shared pieces of the multi-field frame accessors: see ID3v2FrameBody.h.
#include "tags/ID3v2FrameBody.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "platform/TextConv.h"

namespace id3frame {

// Each byte is taken as code point U+0000–U+00FF, so 0xE9 becomes the two bytes C3 A9. Bytes
// 0x80–0x9F become control characters, not code page 1252 letters.
std::string Latin1ToUtf8(const std::string& Bytes) {
  std::string out;
  out.reserve(Bytes.size());
  for (unsigned char c : Bytes) platform::AppendUtf8(out, c);
  return out;
}

// Keeps only the low byte of each UTF-16 unit. "é" (U+00E9) gives 0xE9; characters above U+00FF
// lose their high byte, and a surrogate pair gives two bytes.
std::string Utf8ToLowBytes(const std::string& Text) {
  std::string out;
  for (char16_t unit : platform::Utf8ToUtf16(Text)) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

// Valid input is returned untouched. Otherwise a round trip through UTF-16 lets the platform
// conversion deal with the bad sequences.
std::string CleanUtf8(const std::string& Text) {
  if (platform::IsValidUtf8(Text)) return Text;
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(Text));
}

// Only a–z are changed. Bytes of 0x80 and up are left alone, so UTF-8 letters keep their case.
std::string UpperAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

std::string DecodeUtf16(const std::string& Units, bool BigEndian) {
  return platform::Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(Units.data()), Units.size(),
                                    BigEndian);
}

// Drops nul units, and switches byte order when a mark follows one or more nul units. A mark found
// anywhere else is kept as a character. Little-endian bytes 61 00 00 00 FE FF 00 62 give "a", then
// switch to big-endian and give "b", for "ab". A trailing odd byte is ignored.
std::string DecodeUtf16Run(const std::string& Units, bool BigEndian) {
  std::string out, run;
  bool afterZero = false;
  for (size_t i = 0; i + 1 < Units.size(); i += 2) {
    const uint8_t a = static_cast<uint8_t>(Units[i]), b = static_cast<uint8_t>(Units[i + 1]);
    if (a == 0 && b == 0) {
      afterZero = true;
      continue;
    }
    if (afterZero && ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))) {
      // The text gathered so far is decoded in the old order before the switch.
      out += DecodeUtf16(run, BigEndian);
      run.clear();
      BigEndian = a == 0xFE;
      afterZero = false;
      continue;
    }
    afterZero = false;
    run.push_back(static_cast<char>(a));
    run.push_back(static_cast<char>(b));
  }
  return out + DecodeUtf16(run, BigEndian);
}

// from rounds Data up to a 2 MiB boundary and to rounds the end down, so only pages wholly inside
// the buffer are advised. With Data at 1 MiB and Size 11 MiB, from is 2 MiB and to is 12 MiB. The
// 10 MiB span is at least 8 MiB, so madvise runs.
void AdviseHugePages(const void* Data, size_t Size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(Data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(Data) + Size) & ~(kHuge - 1);
  // Only worth it for a few huge pages at least; a refusal (no such pages here) changes nothing.
  if (to >= from + 4 * kHuge) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

std::string JoinValues(const std::string& Raw) {
  // The bytes are copied as they are, with no code page conversion.
  return JoinValues(reinterpret_cast<const uint8_t*>(Raw.data()), Raw.size(), false);
}

// Text bodies run to many megabytes. The output is reserved for the longest it can become, so
// it is never moved while it grows; pages of the reserve that are not written cost nothing.
std::string JoinValues(const uint8_t* Raw, size_t Size, bool Cp1252) {
  std::string out;
  // Each nul (one byte) becomes CR LF (two bytes), so 2 * Size bounds the plain copy.
  ReserveLarge(out, Cp1252 ? 3 * Size : 2 * Size);  // a code page byte: three UTF-8 bytes at most
  const char* p = reinterpret_cast<const char*>(Raw);
  for (size_t i = 0; i < Size;) {
    const void* zero = std::memchr(p + i, 0, Size - i);
    const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : Size;
    if (Cp1252) platform::AppendCp1252AsUtf8(out, std::string_view(p + i, end - i));
    else out.append(p + i, end - i);
    // Only a nul with bytes after it gives CR LF. "a\0b" gives "a\r\nb", "a\0" gives "a", and
    // "a\0\0" gives "a\r\n".
    if (end + 1 < Size) out += "\r\n";
    i = end + 1;
  }
  return out;
}

std::string DecodeUtf16Values(const std::string& Raw, bool BigEndian, bool Marks) {
  return DecodeUtf16Values(reinterpret_cast<const uint8_t*>(Raw.data()), Raw.size(), BigEndian,
                           Marks);
}

// Joins the nul-separated UTF-16 values with CR LF, pairing surrogates itself. An unpaired half
// becomes U+FFFD. With Marks set, a mark right after a separator sets the byte order for the next
// value.
std::string DecodeUtf16Values(const uint8_t* Raw, size_t Size, bool BigEndian, bool Marks) {
  std::string out;
  ReserveLarge(out, Size / 2 * 3);  // see JoinValues: a unit gives up to three UTF-8 bytes
  bool valueStart = false;  // the values' first mark has been read with the description
  char16_t high = 0;        // a high surrogate waiting for its low half
  auto flushHigh = [&] {
    if (high) platform::AppendUtf8(out, 0xFFFD);
    high = 0;
  };
  for (size_t i = 0; i + 1 < Size; i += 2) {
    const uint8_t a = Raw[i], b = Raw[i + 1];
    if (a == 0 && b == 0) {
      // Another whole unit must follow. With Size 6, a nul at i = 4 gives 7 < 6, which is false,
      // so a final terminator adds no line break.
      if (i + 3 < Size) {  // not the last whole unit
        flushHigh();
        out += "\r\n";
        valueStart = true;
      }
      continue;
    }
    if (Marks && valueStart && ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))) {
      BigEndian = a == 0xFE;
      valueStart = false;
      continue;
    }
    valueStart = false;
    const char16_t u = BigEndian ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
    // The ASCII path is skipped while a high surrogate waits, so that surrogate is flushed as
    // U+FFFD first.
    if (u < 0x80 && !high) {
      out.push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      flushHigh();
      high = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (high) platform::AppendUtf8(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (u - 0xDC00));
      else platform::AppendUtf8(out, 0xFFFD);
      high = 0;
    } else {
      flushHigh();
      platform::AppendUtf8(out, u);
    }
  }
  flushHigh();
  return out;
}

void CleanUtf8InPlace(std::string& Text) {
  if (!platform::IsValidUtf8(Text)) Text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(Text));
}

// Appends little-endian UTF-16 with no mark and no terminator. U+1F600 gives cp 0xF600, hi D83D
// and lo DE00, so the bytes are 3D D8 00 DE.
void AppendUtf8AsUtf16LE(std::vector<uint8_t>& Out, const uint8_t* Utf8, size_t Size) {
  const std::string_view text(reinterpret_cast<const char*>(Utf8), Size);
  for (size_t pos = 0; pos < Size;) {
    if (Utf8[pos] < 0x80) {
      // A run of ASCII: each byte becomes its unit, the high bytes zero.
      size_t run = pos;
      while (run < Size && Utf8[run] < 0x80) ++run;
      const size_t at = Out.size();
      // The resize zero-fills, so the loop writes only the low byte of each unit.
      Out.resize(at + 2 * (run - pos), 0);
      for (uint8_t* o = Out.data() + at; pos < run; o += 2) *o = Utf8[pos++];
      continue;
    }
    char32_t cp = platform::NextCodePoint(text, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      const char16_t hi = static_cast<char16_t>(0xD800 + (cp >> 10)), lo = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      Out.insert(Out.end(), {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
    } else {
      Out.insert(Out.end(), {uint8_t(cp), uint8_t(cp >> 8)});
    }
  }
}

// The copy lets the rvalue overload cut and move the text.
TStringList SplitLines(const std::string& Text) { return SplitLines(std::string(Text)); }

// Cuts the text at its first nul, then splits on CR, LF or CR LF. Empty lines between breaks are
// kept, but a trailing break adds none. "a\r\n\nb" gives "a", "", "b". Empty text gives no lines.
TStringList SplitLines(std::string&& Text) {
  TStringList lines;
  if (const void* nul = std::memchr(Text.data(), 0, Text.size()))
    Text.resize(static_cast<size_t>(static_cast<const char*>(nul) - Text.data()));
  if (!std::memchr(Text.data(), '\r', Text.size()) && !std::memchr(Text.data(), '\n', Text.size())) {
    if (!Text.empty()) lines.push_back(std::move(Text));
    return lines;
  }
  const std::string_view text(Text);
  // A line break at most per line; CR LF counts twice, which only reserves a little more.
  ReserveLarge(lines, static_cast<size_t>(std::count(text.begin(), text.end(), '\n') +
                                          std::count(text.begin(), text.end(), '\r')) + 1);
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF is taken as one break, not two.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string Utf16LE(const std::string& Text) { return platform::Utf8ToUtf16Bytes(Text, false); }

// An allocation failure while copying returns false.
bool ReplaceBody(TID3v2Frame& Frame, const std::string& Body) {
  try {
    return ReplaceBody(Frame, std::vector<uint8_t>(Body.begin(), Body.end()));
  } catch (const std::exception&) {
    return false;
  }
}

// The position is left at the end of the new body.
bool ReplaceBody(TID3v2Frame& Frame, std::vector<uint8_t>&& Body) {
  Frame.BeginNewBody();
  Frame.Stream.Swap(Body);
  Frame.Stream.Seek(0, soEnd);
  return true;
}

// Under kUtf16 a missing first mark means little-endian, because ReadMark resets the flag first.
// The second mark, which some writers put before the text, may switch the order again.
std::string ReadUtf16Description(TBodyReader& Body, uint8_t Encoding, bool& BigEndian) {
  BigEndian = Encoding == kUtf16BE;
  if (Encoding == kUtf16) Body.ReadMark(BigEndian);
  std::string description = DecodeUtf16(Body.ReadString16(), BigEndian);
  if (Encoding == kUtf16) Body.ReadMark(BigEndian);
  return description;
}

// With no flag set, the reader points straight at the frame's stream memory, so it must not
// outlive the frame. A failed decode leaves an empty body of size zero.
TBodyReader::TBodyReader(const TID3v2Frame& Frame)
    : FData(Frame.Stream.Memory()), FSize(Frame.Stream.ByteCount()) {
  if (!Frame.Compressed && !Frame.Unsynchronised && !Frame.Encrypted) return;
  PlainBody(Frame, FDecoded);
  FData = FDecoded.data();
  FSize = FDecoded.size();
}

bool PlainBody(const TID3v2Frame& Frame, std::vector<uint8_t>& Out) {
  Out.clear();
  try {
    if (Frame.Encrypted) return false;
    const uint8_t* data = Frame.Stream.Memory();
    size_t size = Frame.Stream.ByteCount();
    std::vector<uint8_t> plain;
    // Unsynchronisation is removed on a copy, so the frame's stored bytes stay as they were.
    if (Frame.Unsynchronised) {
      TMemoryStream copy(data, size);
      RemoveUnsynchronisationInPlace(copy);
      copy.Swap(plain);
      data = plain.data();
      size = plain.size();
    }
    if (!Frame.Compressed) {
      // The swap hands over the decoded bytes without copying them a second time.
      if (Frame.Unsynchronised) Out.swap(plain);
      else Out.assign(data, data + size);
      return true;
    }
    return InflateBody(data, size, InflateLimit(Frame), Out, AnnouncedSize(Frame));
  } catch (const std::exception&) {
    Out.clear();
    return false;
  }
}

// An empty body, or an encoding byte above kUtf8, returns false. A body holding only the encoding
// byte returns true with an empty list.
bool ReadEncodedStrings(const TID3v2Frame& Frame, TStringList& Out) {
  Out.clear();
  TBodyReader body(Frame);
  uint8_t encoding = 0;
  if (!body.ReadByte(encoding) || encoding > kUtf8) return false;
  bool bigEndian = encoding == kUtf16BE;
  if (encoding == kUtf16) body.ReadMark(bigEndian);
  // Every string read consumes at least one byte, so the walk ends with the body.
  while (!body.AtEnd()) {
    switch (encoding) {
      case kLatin1: Out.push_back(Latin1ToUtf8(body.ReadString8())); break;
      case kUtf8: Out.push_back(CleanUtf8(body.ReadString8())); break;
      default:
        // Most writers give every string its own mark.
        if (encoding == kUtf16) body.SkipMark(bigEndian);
        Out.push_back(DecodeUtf16(body.ReadString16(), bigEndian));
    }
  }
  return true;
}

// At the end it returns false and leaves Value unchanged.
bool TBodyReader::ReadByte(uint8_t& Value) {
  if (AtEnd()) return false;
  Value = FData[FPos++];
  return true;
}

std::string TBodyReader::ReadBytes(size_t Count) {
  // Count is clamped to what remains, so asking past the end returns fewer bytes.
  const size_t n = Count < Remaining() ? Count : Remaining();
  std::string out(reinterpret_cast<const char*>(FData) + FPos, n);
  FPos += n;
  return out;
}

// Reads up to a nul or the end. The nul is consumed but not kept.
std::string TBodyReader::ReadString8() {
  std::string out;
  while (FPos < FSize) {
    const uint8_t c = FData[FPos++];
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Reads up to a nul unit. Without a terminator, an odd trailing byte is dropped and the position
// is moved to the end.
std::string TBodyReader::ReadString16() {
  std::string out;
  while (FPos + 1 < FSize) {
    const uint8_t a = FData[FPos], b = FData[FPos + 1];
    FPos += 2;
    if (a == 0 && b == 0) return out;
    out.push_back(static_cast<char>(a));
    out.push_back(static_cast<char>(b));
  }
  FPos = FSize;
  return out;
}

void TBodyReader::ReadMark(bool& BigEndian) {
  BigEndian = false;
  SkipMark(BigEndian);
}

// Consumes only a mark that is present. Otherwise the position and BigEndian are left unchanged.
void TBodyReader::SkipMark(bool& BigEndian) {
  if (Remaining() < 2) return;
  const uint8_t a = FData[FPos], b = FData[FPos + 1];
  if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) {
    BigEndian = a == 0xFE;
    FPos += 2;
  }
}

std::string TBodyReader::ReadRest() { return ReadBytes(Remaining()); }

}  // namespace id3frame
