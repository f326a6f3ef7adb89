// Shared pieces of the multi-field frame accessors: see ID3v2FrameBody.h.
#include "tags/ID3v2FrameBody.h"

#include <exception>

#include "platform/TextConv.h"

namespace id3frame {

std::string Latin1ToUtf8(const std::string& Bytes) {
  std::string out;
  out.reserve(Bytes.size());
  for (unsigned char c : Bytes) platform::AppendUtf8(out, c);
  return out;
}

std::string Utf8ToLowBytes(const std::string& Text) {
  std::string out;
  for (char16_t unit : platform::Utf8ToUtf16(Text)) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

std::string CleanUtf8(const std::string& Text) {
  if (platform::IsValidUtf8(Text)) return Text;
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(Text));
}

std::string UpperAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

std::string DecodeUtf16(const std::string& Units, bool BigEndian) {
  return platform::Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(Units.data()), Units.size(),
                                    BigEndian);
}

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

std::string JoinValues(const std::string& Raw) {
  std::string out;
  for (size_t i = 0; i < Raw.size(); ++i) {
    if (Raw[i] != 0) out.push_back(Raw[i]);
    else if (i + 1 < Raw.size()) out += "\r\n";
  }
  return out;
}

std::string DecodeUtf16Values(const std::string& Raw, bool BigEndian, bool Marks) {
  std::string out, value;
  bool valueStart = false;  // the values' first mark has been read with the description
  for (size_t i = 0; i + 1 < Raw.size(); i += 2) {
    const uint8_t a = static_cast<uint8_t>(Raw[i]), b = static_cast<uint8_t>(Raw[i + 1]);
    if (a == 0 && b == 0) {
      if (i + 3 < Raw.size()) {  // not the last whole unit
        out += DecodeUtf16(value, BigEndian) + "\r\n";
        value.clear();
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
    value.push_back(static_cast<char>(a));
    value.push_back(static_cast<char>(b));
  }
  return out + DecodeUtf16(value, BigEndian);
}

TStringList SplitLines(const std::string& Text) {
  TStringList lines;
  const std::string text = Text.substr(0, Text.find('\0'));
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string Utf16LE(const std::string& Text) { return platform::Utf8ToUtf16Bytes(Text, false); }

bool ReplaceBody(TID3v2Frame& Frame, const std::string& Body) {
  try {
    std::vector<uint8_t> bytes(Body.begin(), Body.end());
    Frame.BeginNewBody();
    Frame.Stream.Swap(bytes);
    Frame.Stream.Seek(0, soEnd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ReadUtf16Description(TBodyReader& Body, uint8_t Encoding, bool& BigEndian) {
  BigEndian = Encoding == kUtf16BE;
  if (Encoding == kUtf16) Body.ReadMark(BigEndian);
  std::string description = DecodeUtf16(Body.ReadString16(), BigEndian);
  if (Encoding == kUtf16) Body.ReadMark(BigEndian);
  return description;
}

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
    if (Frame.Unsynchronised) {
      TMemoryStream copy(data, size);
      RemoveUnsynchronisationInPlace(copy);
      plain = copy.Bytes();
      data = plain.data();
      size = plain.size();
    }
    if (!Frame.Compressed) {
      Out.assign(data, data + size);
      return true;
    }
    return InflateBody(data, size, InflateLimit(Frame), Out);
  } catch (const std::exception&) {
    Out.clear();
    return false;
  }
}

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

bool TBodyReader::ReadByte(uint8_t& Value) {
  if (AtEnd()) return false;
  Value = FData[FPos++];
  return true;
}

std::string TBodyReader::ReadBytes(size_t Count) {
  const size_t n = Count < Remaining() ? Count : Remaining();
  std::string out(reinterpret_cast<const char*>(FData) + FPos, n);
  FPos += n;
  return out;
}

std::string TBodyReader::ReadString8() {
  std::string out;
  while (FPos < FSize) {
    const uint8_t c = FData[FPos++];
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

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
