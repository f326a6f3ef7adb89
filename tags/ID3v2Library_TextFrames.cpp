// Text information frames ("TIT2", "TPE1", "TLEN", ...): the encoding byte, then one or more
// strings. Several values are separated by terminators and come out joined by CR LF.
#include <string>

#include "platform/TextConv.h"
#include "tags/ID3v2Library.h"

namespace {

// Malformed UTF-8 from a file becomes U+FFFD, so that callers only ever see valid UTF-8.
std::string CleanUtf8(const std::string& Text) {
  if (platform::IsValidUtf8(Text)) return Text;
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(Text));
}

// The value list of a text: split at CR LF, lone CR and lone LF; a final line break adds no
// empty line; a NUL ends the text.
TStringList SplitLines(const std::string& Text) {
  TStringList lines;
  std::string text = Text.substr(0, Text.find('\0'));
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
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

}  // namespace

std::string TID3v2Tag::GetUnicodeText(int FrameIndex, bool ReturnNativeText) {
  std::string result;
  try {
    if (!ValidFrameIndex(FrameIndex)) return result;
    const TMemoryStream& body = Frames[FrameIndex]->Stream;
    const uint8_t* p = body.Memory();
    const size_t n = body.ByteCount();
    if (n == 0) return result;
    size_t pos = 1;
    uint8_t encoding = p[0];
    if (encoding > 3) {
      // Not an encoding byte: the whole body is 8-bit text.
      encoding = 0;
      pos = 0;
    }
    if (encoding == 0 || encoding == 3) {
      std::string bytes;
      for (; pos < n; ++pos) {
        if (p[pos] != 0) bytes.push_back(static_cast<char>(p[pos]));
        else if (pos + 1 < n) bytes += "\r\n";
      }
      if (encoding == 0 || ReturnNativeText) result = platform::Cp1252ToUtf8(bytes);
      else result = CleanUtf8(bytes);
      return result;
    }
    bool bigEndian = encoding == 2;
    if (encoding == 1) {
      // Any pair other than FE FF counts as a little-endian mark and is skipped all the same.
      bigEndian = pos + 1 < n && p[pos] == 0xFE && p[pos + 1] == 0xFF;
      pos += 2;
    }
    // Values are decoded one by one: most writers put a mark before every value of a
    // multi-value frame, and such a mark is no part of the text.
    std::string value;
    bool valueStart = true;
    for (; pos + 1 < n; pos += 2) {
      uint8_t a = p[pos], b = p[pos + 1];
      if (a == 0 && b == 0) {
        if (pos + 3 < n) {  // not the last whole unit
          result += platform::Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(value.data()),
                                               value.size(), bigEndian);
          result += "\r\n";
          value.clear();
          valueStart = true;
        }
        continue;
      }
      if (encoding == 1 && valueStart && ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))) {
        bigEndian = a == 0xFE;
        valueStart = false;
        continue;
      }
      valueStart = false;
      value.push_back(static_cast<char>(a));
      value.push_back(static_cast<char>(b));
    }
    result += platform::Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(value.data()),
                                         value.size(), bigEndian);
  } catch (const std::exception&) {
  }
  return result;
}

std::string TID3v2Tag::GetUnicodeText(const std::string& FrameID, bool ReturnNativeText) {
  return GetUnicodeText(FrameExists(StringToFrameID(FrameID)), ReturnNativeText);
}

bool TID3v2Tag::GetUnicodeTextMultiple(int FrameIndex, TStringList& List) {
  List.clear();
  try {
    List = SplitLines(GetUnicodeText(FrameIndex, false));
  } catch (const std::exception&) {
  }
  return !List.empty();
}

bool TID3v2Tag::GetUnicodeTextMultiple(const std::string& FrameID, TStringList& List) {
  List.clear();
  return GetUnicodeTextMultiple(FrameExists(StringToFrameID(FrameID)), List);
}

namespace {

// Writes Encoding followed by Payload as the frame's whole new body.
bool WriteTextBody(TID3v2Frame& F, uint8_t Encoding, const std::string& Payload) {
  try {
    std::vector<uint8_t> body;
    body.reserve(Payload.size() + 1);
    body.push_back(Encoding);
    body.insert(body.end(), Payload.begin(), Payload.end());
    F.BeginNewBody();
    F.Stream.Swap(body);
    F.Stream.Seek(0, soEnd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const std::string kBOMLE("\xFF\xFE", 2);
const std::string kNul16("\0\0", 2);

}  // namespace

bool TID3v2Tag::SetUnicodeText(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return WriteTextBody(*Frames[FrameIndex], 1,
                         kBOMLE + platform::Utf8ToUtf16Bytes(Text, false) + kNul16);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeTextMultiple(int FrameIndex, const TStringList& List) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string payload = kBOMLE;
    for (const auto& line : List) payload += platform::Utf8ToUtf16Bytes(line, false) + kNul16;
    return WriteTextBody(*Frames[FrameIndex], 1, payload);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetText(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return WriteTextBody(*Frames[FrameIndex], 0, platform::Utf8ToCp1252(Text) + std::string(1, '\0'));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetRawText(int FrameIndex, const std::string& Text) { return SetText(FrameIndex, Text); }

bool TID3v2Tag::SetUTF8Text(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return WriteTextBody(*Frames[FrameIndex], 3, CleanUtf8(Text) + std::string(1, '\0'));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetTLEN(int FrameIndex, int TLEN) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  return WriteTextBody(*Frames[FrameIndex], 0, std::to_string(TLEN));
}

bool TID3v2Tag::SetUnicodeText(const std::string& FrameID, const std::string& Text) {
  return SetUnicodeText(FrameForWrite(FrameID), Text);
}
bool TID3v2Tag::SetUnicodeTextMultiple(const std::string& FrameID, const TStringList& List) {
  return SetUnicodeTextMultiple(FrameForWrite(FrameID), List);
}
bool TID3v2Tag::SetText(const std::string& FrameID, const std::string& Text) {
  return SetText(FrameForWrite(FrameID), Text);
}
bool TID3v2Tag::SetRawText(const std::string& FrameID, const std::string& Text) {
  return SetRawText(FrameForWrite(FrameID), Text);
}
bool TID3v2Tag::SetUTF8Text(const std::string& FrameID, const std::string& Text) {
  return SetUTF8Text(FrameForWrite(FrameID), Text);
}
bool TID3v2Tag::SetTLEN(const std::string& FrameID, int TLEN) {
  return SetTLEN(FrameForWrite(FrameID), TLEN);
}
