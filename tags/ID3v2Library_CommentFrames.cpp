// Comment ("COMM") and unsynchronised lyrics ("USLT") frames: encoding, language, a short
// description and the text. Comments are told apart by their description, so two methods find
// or create a comment by it.
#include <exception>

#include "platform/TextConv.h"
#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

// Value the language out-parameters are reset to, so a failed read never leaves the caller's
// earlier language in place.
const TLanguageID kNoLanguage{0, 0, 0};

// Builds a whole content body: the encoding byte, the language bytes, then the description and the
// content, each followed by a terminator as wide as the encoding's code unit. Under kUtf16 each of
// the two strings gets its own byte order mark. Any encoding other than kUtf16 or kUtf8 falls to
// the code page 1252 branch.
std::string ContentBody(uint8_t Encoding, const TLanguageID& LanguageID,
                        const std::string& Description, const std::string& Content) {
  std::string body(1, static_cast<char>(Encoding));
  // The language bytes are copied as given, with no check on their values.
  body.append(LanguageID.begin(), LanguageID.end());
  switch (Encoding) {
    case kUtf16:
      return body + kBOMLE + Utf16LE(Description) + kNul16 + kBOMLE + Utf16LE(Content) + kNul16;
    case kUtf8:
      return body + CleanUtf8(Description) + kNul8 + CleanUtf8(Content) + kNul8;
    default:
      return body + platform::Utf8ToCp1252(Description) + kNul8 + platform::Utf8ToCp1252(Content) +
             kNul8;
  }
}

}  // namespace

// The out-parameters are cleared first. Any failure therefore returns an empty text with an empty
// description and the zero language: a frame of another kind, an empty body, an unknown encoding
// or an exception.
std::string TID3v2Tag::GetUnicodeContent(int FrameIndex, TLanguageID& LanguageID,
                                         std::string& Description) {
  std::string result;
  Description.clear();
  LanguageID = kNoLanguage;
  try {
    // Per the kinds table, only COMM, USLT, COM and ULT pass this check.
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::Content)) return result;
    // The reader undoes unsynchronisation and compression. An encrypted frame gives an empty body,
    // so the encoding read below fails.
    TBodyReader body(*Frames[FrameIndex]);
    uint8_t encoding = 0;
    if (!body.ReadByte(encoding)) return result;
    // These reads are unchecked. On a body shorter than four bytes, ReadByte leaves the missing
    // language bytes at their reset value of zero.
    for (uint8_t& b : LanguageID) body.ReadByte(b);
    switch (encoding) {
      case kLatin1:
        // Single-byte text is decoded as code page 1252 here, whereas ReadEncodedStrings uses
        // Latin1ToUtf8.
        Description = platform::Cp1252ToUtf8(body.ReadString8());
        result = platform::Cp1252ToUtf8(body.ReadString8());
        break;
      case kUtf8:
        Description = CleanUtf8(body.ReadString8());
        result = CleanUtf8(body.ReadString8());
        break;
      case kUtf16:
      case kUtf16BE: {
        // The text runs to the end of the body: writers disagree on whether it carries a
        // terminator, and some leave several.
        bool bigEndian = false;
        // kUtf16 takes a mark before the description and an optional one after it; kUtf16BE takes
        // none and is fixed big-endian.
        Description = ReadUtf16Description(body, encoding, bigEndian);
        result = DecodeUtf16Run(body.ReadRest(), bigEndian);
        break;
      }
      default:
        // With an unknown encoding, the language has already been read but the description and
        // text stay empty.
        break;
    }
  } catch (const std::exception&) {
  }
  return result;
}

std::string TID3v2Tag::GetUnicodeContent(const std::string& FrameID, TLanguageID& LanguageID,
                                         std::string& Description) {
  // The name becomes an identifier and is looked up. Whatever index comes back is judged by the
  // index overload's kind check.
  return GetUnicodeContent(FrameExists(StringToFrameID(FrameID)), LanguageID, Description);
}

// The comment and lyrics getters all share one reader. None of them checks which content frame it
// gets, so each reads COMM or USLT alike.
std::string TID3v2Tag::GetUnicodeComment(int FrameIndex, TLanguageID& LanguageID,
                                         std::string& Description) {
  return GetUnicodeContent(FrameIndex, LanguageID, Description);
}
std::string TID3v2Tag::GetUnicodeComment(const std::string& FrameID, TLanguageID& LanguageID,
                                         std::string& Description) {
  return GetUnicodeContent(FrameID, LanguageID, Description);
}
std::string TID3v2Tag::GetUnicodeLyrics(int FrameIndex, TLanguageID& LanguageID,
                                        std::string& Description) {
  return GetUnicodeContent(FrameIndex, LanguageID, Description);
}
std::string TID3v2Tag::GetUnicodeLyrics(const std::string& FrameID, TLanguageID& LanguageID,
                                        std::string& Description) {
  return GetUnicodeContent(FrameID, LanguageID, Description);
}

// Replaces the whole body with a UTF-16 one. The frame's former encoding and fields are dropped.
// It returns false for an invalid index or when building the body throws.
bool TID3v2Tag::SetUnicodeContent(int FrameIndex, const std::string& Content,
                                  const TLanguageID& LanguageID, const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], ContentBody(kUtf16, LanguageID, Description, Content));
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the kLatin1 encoding byte and converts both strings from UTF-8 to code page 1252.
bool TID3v2Tag::SetContent(int FrameIndex, const std::string& Content,
                           const TLanguageID& LanguageID, const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], ContentBody(kLatin1, LanguageID, Description, Content));
  } catch (const std::exception&) {
    return false;
  }
}

// Input that is not valid UTF-8 is passed through CleanUtf8 before it is written.
bool TID3v2Tag::SetUTF8Content(int FrameIndex, const std::string& Content,
                               const TLanguageID& LanguageID, const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], ContentBody(kUtf8, LanguageID, Description, Content));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeContent(const std::string& FrameID, const std::string& Content,
                                  const TLanguageID& LanguageID, const std::string& Description) {
  return SetUnicodeContent(FrameForWrite(FrameID), Content, LanguageID, Description);
}
bool TID3v2Tag::SetContent(const std::string& FrameID, const std::string& Content,
                           const TLanguageID& LanguageID, const std::string& Description) {
  return SetContent(FrameForWrite(FrameID), Content, LanguageID, Description);
}
bool TID3v2Tag::SetUTF8Content(const std::string& FrameID, const std::string& Content,
                               const TLanguageID& LanguageID, const std::string& Description) {
  return SetUTF8Content(FrameForWrite(FrameID), Content, LanguageID, Description);
}
// Every comment and lyrics setter writes UTF-16 through SetUnicodeContent.
bool TID3v2Tag::SetUnicodeComment(int FrameIndex, const std::string& Comment,
                                  const TLanguageID& LanguageID, const std::string& Description) {
  return SetUnicodeContent(FrameIndex, Comment, LanguageID, Description);
}
bool TID3v2Tag::SetUnicodeComment(const std::string& FrameID, const std::string& Comment,
                                  const TLanguageID& LanguageID, const std::string& Description) {
  return SetUnicodeContent(FrameID, Comment, LanguageID, Description);
}
bool TID3v2Tag::SetUnicodeLyrics(int FrameIndex, const std::string& Lyrics,
                                 const TLanguageID& LanguageID, const std::string& Description) {
  return SetUnicodeContent(FrameIndex, Lyrics, LanguageID, Description);
}
bool TID3v2Tag::SetUnicodeLyrics(const std::string& FrameID, const std::string& Lyrics,
                                 const TLanguageID& LanguageID, const std::string& Description) {
  return SetUnicodeContent(FrameID, Lyrics, LanguageID, Description);
}

// Returns the index and text of the first COMM frame whose description matches, ignoring ASCII
// case only. "note" matches "NOTE", but accented letters must match exactly. On a miss, LanguageID
// keeps the language of the last COMM frame read.
int TID3v2Tag::FindUnicodeCommentByDescription(const std::string& Description,
                                               TLanguageID& LanguageID, std::string& Comment) {
  Comment.clear();
  LanguageID = kNoLanguage;
  try {
    // Only the exact four-character COMM identifier matches, so 2.2 COM frames are never found.
    const TFrameID comm = StringToFrameID("COMM");
    const std::string wanted = UpperAscii(Description);
    for (int i = 0; ValidFrameIndex(i); ++i) {
      if (!FrameIDsEqual(Frames[i]->ID, comm)) continue;
      std::string description;
      // A frame that cannot be read gives an empty description, so it matches an empty
      // Description.
      std::string text = GetUnicodeComment(i, LanguageID, description);
      if (UpperAscii(description) == wanted) {
        Comment = std::move(text);
        return i;
      }
    }
  } catch (const std::exception&) {
  }
  // Also reached when an exception stops the scan.
  return -1;
}

// Reuses the first COMM frame whose description matches, or else adds one. The found frame's
// language is overwritten by LanguageID, and the Description is stored with its case as passed.
bool TID3v2Tag::SetUnicodeCommentByDescription(const std::string& Description,
                                               const TLanguageID& LanguageID,
                                               const std::string& Comment) {
  try {
    TLanguageID language;
    std::string text;
    int index = FindUnicodeCommentByDescription(Description, language, text);
    // The result of AddFrame is not checked here; an invalid index makes SetUnicodeComment return
    // false.
    if (index < 0) index = AddFrame("COMM");
    return SetUnicodeComment(index, Comment, LanguageID, Description);
  } catch (const std::exception&) {
    return false;
  }
}
