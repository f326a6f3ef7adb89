// User-defined text frames ("TXXX": a description and one or more values), found by their
// description, and list frames that hold key/value pairs (involved people, musician credits),
// handed to callers as lines "key=value".
#include <exception>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

// Encoding byte, then the description with its mark and terminator, then the mark of the values
// (the values themselves follow).
std::string UnicodeTXXXHead(const std::string& Description) {
  return std::string(1, static_cast<char>(kUtf16)) + kBOMLE + Utf16LE(Description) + kNul16 + kBOMLE;
}

}  // namespace

namespace {

// The values of a body laid out as a user-defined text (encoding, description, values),
// whatever the frame's identifier.
std::string ReadUserText(const TID3v2Frame& Frame, std::string& Description) {
  std::string result;
  TBodyReader body(Frame);
  uint8_t encoding = 0;
  if (!body.ReadByte(encoding)) return result;
  // An encoding byte outside the four known ones leaves Description as the caller passed it and
  // returns an empty string, so callers that want a clean result must clear Description
  // themselves.
  switch (encoding) {
    case kLatin1:
      Description = Latin1ToUtf8(body.ReadString8());
      result = Latin1ToUtf8(JoinValues(body.ReadRest()));
      break;
    case kUtf8:
      Description = CleanUtf8(body.ReadString8());
      result = CleanUtf8(JoinValues(body.ReadRest()));
      break;
    // Both UTF-16 forms read the description first, and that read sets bigEndian for the values;
    // the last argument is true only for encoding byte kUtf16, not for kUtf16BE.
    case kUtf16:
    case kUtf16BE: {
      bool bigEndian = false;
      Description = ReadUtf16Description(body, encoding, bigEndian);
      result = DecodeUtf16Values(body.ReadRest(), bigEndian, encoding == kUtf16);
      break;
    }
    default:
      break;
  }
  return result;
}

}  // namespace

std::string TID3v2Tag::GetUnicodeUserDefinedTextInformation(int FrameIndex,
                                                            std::string& Description) {
  // Cleared first so that a frame of another kind, or a missing frame, gives an empty description
  // rather than the caller's old one.
  Description.clear();
  try {
    if (FrameOfKind(*this, FrameIndex, TFrameKind::UserText))
      return ReadUserText(*Frames[FrameIndex], Description);
  } catch (const std::exception&) {
  }
  return std::string();
}

bool TID3v2Tag::GetUnicodeUserDefinedTextInformationMultiple(int FrameIndex,
                                                             std::string& Description,
                                                             TStringList& List) {
  List.clear();
  try {
    // List is only assigned when splitting returns, so an exception leaves it cleared and the
    // result false.
    List = SplitLines(GetUnicodeUserDefinedTextInformation(FrameIndex, Description));
  } catch (const std::exception&) {
  }
  return !List.empty();
}

bool TID3v2Tag::GetUnicodeUserDefinedTextInformationMultiple(const std::string& FrameID,
                                                             std::string& Description,
                                                             TStringList& List) {
  // The list is emptied even when the frame is missing, but Description is not.
  List.clear();
  // A missing frame leaves the caller's description alone.
  const int index = FrameExists(StringToFrameID(FrameID));
  if (index < 0) return false;
  return GetUnicodeUserDefinedTextInformationMultiple(index, Description, List);
}

bool TID3v2Tag::SetUserDefinedTextInformation(int FrameIndex, const std::string& Description,
                                              const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // This body ends with the text and no terminator, while the UTF-8 form below ends with one.
    return ReplaceBody(*Frames[FrameIndex], std::string(1, static_cast<char>(kLatin1)) +
                                                Utf8ToLowBytes(Description) + kNul8 +
                                                Utf8ToLowBytes(Text));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUTF8UserDefinedTextInformation(int FrameIndex, const std::string& Description,
                                                  const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], std::string(1, static_cast<char>(kUtf8)) +
                                                CleanUtf8(Description) + kNul8 + CleanUtf8(Text) +
                                                kNul8);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeUserDefinedTextInformation(int FrameIndex,
                                                     const std::string& Description,
                                                     const std::string& Text) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Only the head carries a byte-order mark before the value; the value is bare UTF-16LE closed
    // by a 16-bit NUL.
    return ReplaceBody(*Frames[FrameIndex], UnicodeTXXXHead(Description) + Utf16LE(Text) + kNul16);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeTXXX(int Index, const std::string& Description, const std::string& Text) {
  return SetUnicodeUserDefinedTextInformation(Index, Description, Text);
}

bool TID3v2Tag::SetUnicodeUserDefinedTextInformationMultiple(int FrameIndex,
                                                             const std::string& Description,
                                                             const TStringList& List) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string body = UnicodeTXXXHead(Description);
    // Each line gets its own terminator, the last one included, and no mark of its own: the single
    // mark at the end of the head stands before the first value only.
    for (const std::string& line : List) body += Utf16LE(line) + kNul16;
    return ReplaceBody(*Frames[FrameIndex], body);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUserDefinedTextInformation(const std::string& FrameID,
                                              const std::string& Description,
                                              const std::string& Text) {
  return SetUserDefinedTextInformation(FrameForWrite(FrameID), Description, Text);
}
bool TID3v2Tag::SetUTF8UserDefinedTextInformation(const std::string& FrameID,
                                                  const std::string& Description,
                                                  const std::string& Text) {
  return SetUTF8UserDefinedTextInformation(FrameForWrite(FrameID), Description, Text);
}
bool TID3v2Tag::SetUnicodeUserDefinedTextInformation(const std::string& FrameID,
                                                     const std::string& Description,
                                                     const std::string& Text) {
  return SetUnicodeUserDefinedTextInformation(FrameForWrite(FrameID), Description, Text);
}
bool TID3v2Tag::SetUnicodeUserDefinedTextInformationMultiple(const std::string& FrameID,
                                                             const std::string& Description,
                                                             const TStringList& List) {
  return SetUnicodeUserDefinedTextInformationMultiple(FrameForWrite(FrameID), Description, List);
}

int TID3v2Tag::FindCustomFrame(const std::string& FrameID, const std::string& Description) {
  // The try surrounds the whole loop, so an exception while reading any frame with this identifier
  // ends the search with -1, even if a later frame would match.
  try {
    const TFrameID id = StringToFrameID(FrameID);
    for (int i = 0; ValidFrameIndex(i); ++i) {
      if (!FrameIDsEqual(Frames[i]->ID, id)) continue;
      std::string description;
      // Any frame with the given identifier is parsed as encoding, description and values, and
      // only its description is used. The match is exact and case-sensitive, unlike
      // FindTXXXByDescription.
      ReadUserText(*Frames[i], description);
      if (description == Description) return i;
    }
  } catch (const std::exception&) {
  }
  return -1;
}

int TID3v2Tag::FindTXXXByDescription(const std::string& Description, std::string& Text) {
  Text.clear();
  try {
    const TFrameID txxx = StringToFrameID("TXXX");
    // Both sides are upper-cased, so the match ignores ASCII case: "replaygain" finds a frame
    // described as "REPLAYGAIN". The first match in frame order wins.
    const std::string wanted = UpperAscii(Description);
    for (int i = 0; ValidFrameIndex(i); ++i) {
      if (!FrameIDsEqual(Frames[i]->ID, txxx)) continue;
      std::string description;
      // This call catches its own exceptions, so an unreadable TXXX reports an empty description
      // and an empty text; a search for "" can therefore stop at it.
      std::string values = GetUnicodeUserDefinedTextInformation(i, description);
      if (UpperAscii(description) == wanted) {
        Text = std::move(values);
        return i;
      }
    }
  } catch (const std::exception&) {
  }
  return -1;
}

int TID3v2Tag::FindTXXXByDescriptionMultiple(const std::string& Description, TStringList& List) {
  List.clear();
  try {
    std::string text;
    const int index = FindTXXXByDescription(Description, text);
    // When nothing matches, List stays empty and -1 is returned.
    if (index >= 0) List = SplitLines(text);
    return index;
  } catch (const std::exception&) {
    return -1;
  }
}

bool TID3v2Tag::SetUnicodeTXXXByDescription(const std::string& Description,
                                            const std::string& Text) {
  try {
    std::string old;
    // Only the index is used; the old text is read and then dropped.
    int index = FindTXXXByDescription(Description, old);
    if (index < 0) index = AddFrame("TXXX");
    // An existing frame keeps its position. Because it was found ignoring case, its description is
    // rewritten in the caller's spelling.
    return SetUnicodeTXXX(index, Description, Text);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeTXXXByDescriptionMultiple(const std::string& Description,
                                                    const TStringList& List) {
  try {
    std::string old;
    int index = FindTXXXByDescription(Description, old);
    if (index < 0) index = AddFrame("TXXX");
    return SetUnicodeUserDefinedTextInformationMultiple(index, Description, List);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::GetUnicodeListFrame(int FrameIndex, TStringList& List) {
  List.clear();
  try {
    TStringList strings;
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::List) || !ReadEncodedStrings(*Frames[FrameIndex], strings))
      return false;
    // Strings are taken two at a time as key and value; an odd count gives the last key an empty
    // value, e.g. ["producer","a","mix"] becomes "producer=a" and "mix=".
    for (size_t i = 0; i < strings.size(); i += 2)
      List.push_back(strings[i] + "=" + (i + 1 < strings.size() ? strings[i + 1] : std::string()));
  } catch (const std::exception&) {
  }
  // True when at least one pair was produced. An exception partway through keeps the lines already
  // pushed, so a partial list can still return true.
  return !List.empty();
}

bool TID3v2Tag::GetUnicodeListFrame(const std::string& FrameID, TStringList& List) {
  // Emptied here as well, so a lookup that fails leaves no stale lines.
  List.clear();
  return GetUnicodeListFrame(FrameExists(StringToFrameID(FrameID)), List);
}

bool TID3v2Tag::SetUnicodeListFrame(int Index, const TStringList& List) {
  if (!ValidFrameIndex(Index)) return false;
  try {
    // One encoding byte and one byte-order mark start the body; every string after it is bare
    // UTF-16LE with a 16-bit terminator.
    std::string body = std::string(1, static_cast<char>(kUtf16)) + kBOMLE;
    for (const std::string& line : List) {
      // The line is split at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
      const size_t eq = line.find('=');
      // A line without "=" has neither name nor value.
      const std::string name = eq == std::string::npos ? std::string() : line.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      // Each line always adds exactly two strings, so GetUnicodeListFrame pairs them back as
      // written; a line without "=" reads back as "=".
      body += Utf16LE(name) + kNul16 + Utf16LE(value) + kNul16;
    }
    return ReplaceBody(*Frames[Index], body);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeListFrame(const std::string& FrameID, const TStringList& List) {
  return SetUnicodeListFrame(FrameForWrite(FrameID), List);
}
