// Text information frames ("TIT2", "TPE1", "TLEN", ...): the encoding byte, then one or more
// strings. Several values are separated by terminators and come out joined by CR LF.
#include <exception>
#include <string>

#include "platform/TextConv.h"
#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

// Returns the frame's text as one string, or an empty one when the index names no text frame, the
// body has no byte or decoding throws.
std::string TID3v2Tag::GetUnicodeText(int FrameIndex, bool ReturnNativeText) {
  std::string result;
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::Text)) return result;
    TBodyReader body(*Frames[FrameIndex]);
    uint8_t encoding = 0;
    if (!body.ReadByte(encoding)) return result;
    if (encoding > kUtf8) {
      // Not an encoding byte: the whole body is 8-bit text.
      encoding = kLatin1;
      // Going back to the start makes the byte just read the first character of the text.
      body.SetPosition(0);
    }
    if (encoding == kLatin1 || encoding == kUtf8) {
      // UTF-8 is read as code-page bytes only when ReturnNativeText is set; otherwise the joined
      // result stays UTF-8 and is cleaned in place.
      const bool codePage = encoding == kLatin1 || ReturnNativeText;
      result = JoinValues(body.Current(), body.Remaining(), codePage);
      if (!codePage) CleanUtf8InPlace(result);
      return result;
    }
    // Encoding 2 is always big-endian; for encoding 1 the mark read below decides instead.
    bool bigEndian = encoding == kUtf16BE;
    if (encoding == kUtf16) {
      // Any pair other than FE FF counts as a little-endian mark and is skipped all the same.
      body.ReadMark(bigEndian);
      // Most writers put a mark before every value of a multi-value frame, the first one
      // included, and such a mark is no part of the text.
      body.SkipMark(bigEndian);
    }
    result = DecodeUtf16Values(body.Current(), body.Remaining(), bigEndian, encoding == kUtf16);
  } catch (const std::exception&) {
  }
  return result;
}

std::string TID3v2Tag::GetUnicodeText(const std::string& FrameID, bool ReturnNativeText) {
  // FrameExists' result goes through unchecked; FrameOfKind in the index overload rejects an index
  // that names no text frame.
  return GetUnicodeText(FrameExists(StringToFrameID(FrameID)), ReturnNativeText);
}

bool TID3v2Tag::GetUnicodeTextMultiple(int FrameIndex, TStringList& List) {
  List.clear();
  try {
    // Values joined by CR LF come apart into one list entry each, so a frame with no text gives an
    // empty list and false.
    List = SplitLines(GetUnicodeText(FrameIndex, false));
  } catch (const std::exception&) {
  }
  return !List.empty();
}

bool TID3v2Tag::GetUnicodeTextMultiple(const std::string& FrameID, TStringList& List) {
  List.clear();
  // The list is cleared here too, so a failed lookup never leaves old entries behind.
  return GetUnicodeTextMultiple(FrameExists(StringToFrameID(FrameID)), List);
}

namespace {

bool WriteTextBody(TID3v2Frame& F, uint8_t Encoding, const std::string& Payload) {
  // The body becomes the encoding byte followed by the payload as given; success is whatever
  // ReplaceBody reports.
  return ReplaceBody(F, std::string(1, static_cast<char>(Encoding)) + Payload);
}

}  // namespace

bool TID3v2Tag::SetUnicodeText(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Encoding 1 with a little-endian mark, the text and a two-byte terminator.
    return WriteTextBody(*Frames[FrameIndex], 1, kBOMLE + Utf16LE(Text) + kNul16);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeTextMultiple(int FrameIndex, const TStringList& List) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string payload = kBOMLE;
    // Only one mark goes at the front, and every value, the last included, ends with its own
    // two-byte terminator; an empty list leaves just the mark.
    for (const auto& line : List) payload += Utf16LE(line) + kNul16;
    return WriteTextBody(*Frames[FrameIndex], 1, payload);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetText(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Encoding 0: the text converted to code page 1252, with a single zero byte after it.
    return WriteTextBody(*Frames[FrameIndex], 0, platform::Utf8ToCp1252(Text) + kNul8);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetRawText(int FrameIndex, const std::string& Text) { return SetText(FrameIndex, Text); }

bool TID3v2Tag::SetUTF8Text(int FrameIndex, const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Encoding 3 takes the cleaned UTF-8 with a single zero byte after it.
    return WriteTextBody(*Frames[FrameIndex], 3, CleanUtf8(Text) + kNul8);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetTLEN(int FrameIndex, int TLEN) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  // The length goes in as decimal digits with no terminator, e.g. 215000 gives the encoding byte 0
  // then "215000"; unlike the other setters this call has no try block.
  return WriteTextBody(*Frames[FrameIndex], 0, std::to_string(TLEN));
}

bool TID3v2Tag::SetUnicodeText(const std::string& FrameID, const std::string& Text) {
  // Each named overload finds or makes the frame via FrameForWrite and leaves the index check to
  // the index overload.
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
