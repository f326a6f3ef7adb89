// Which frames each typed getter reads. A getter handed a frame of another kind fails with its
// failure result instead of reading that frame's bytes with the wrong layout.
//
//   getter                                          frames (2.3/2.4; 2.2)
//   GetUnicodeText, GetUnicodeTextMultiple          T??? but TXXX, and the text frames GRP1,
//                                                   MVNM, MVIN; T?? but TXX
//   GetTime                                         TDRC TDEN TDOR TDRL TDTG TYER TORY; TYE TOR
//   GetUnicodeUserDefinedTextInformation(Multiple)  TXXX; TXX
//   GetUnicodeListFrame                             IPLS TIPL TMCL; IPL
//   GetURL                                          W??? but WXXX; W?? but WXX
//   GetUnicodeUserDefinedURLLink                    WXXX; WXX
//   GetUnicodeContent, GetUnicodeComment,
//     GetUnicodeLyrics                              COMM USLT; COM ULT
//   GetUnicodeCoverPictureStream, ...Info,
//     GetCoverPictureInfoPointer                    APIC; PIC
//   GetPopularimeter                                POPM; POP
//   GetPlayCount                                    PCNT; CNT
//   GetUFID                                         UFID; UFI
//   GetSEBR, GetSEBRString, GetSEFC,
//     GetSampleCache, GetAlbumColors                any identifier that is none of the above
//                                                   and no other frame of the ID3v2 versions
//
// A 2.2 identifier is three characters with a zero (as read) or 0x14 (as made from a
// three-character text) in place of the fourth.
#include <cstring>

#include "tags/ID3v2FrameBody.h"

namespace id3frame {

namespace {

bool Is(const TFrameID& ID, const char* Name) {
  if (std::strlen(Name) == 4) return std::memcmp(ID.data(), Name, 4) == 0;
  return std::memcmp(ID.data(), Name, 3) == 0 && (ID[3] == 0 || ID[3] == 0x14);
}

bool IsAny(const TFrameID& ID, std::initializer_list<const char*> Names) {
  for (const char* n : Names)
    if (Is(ID, n)) return true;
  return false;
}

bool Starts(const TFrameID& ID, char Letter) { return ID[0] == static_cast<uint8_t>(Letter); }

// Frames of the ID3v2 versions (and of the taggers most files come from) that are neither
// text nor link frames.
bool OtherStandardFrame(const TFrameID& ID) {
  return IsAny(ID, {"AENC", "APIC", "ASPI", "CHAP", "COMM", "COMR", "CTOC", "ENCR", "EQU2",
                    "EQUA", "ETCO", "GEOB", "GRID", "GRP1", "IPLS", "LINK", "MCDI", "MLLT",
                    "MVIN", "MVNM", "OWNE", "PCNT", "PCST", "POPM", "POSS", "PRIV", "RBUF",
                    "RGAD", "RVA2", "RVAD", "RVRB", "SEEK", "SIGN", "SYLT", "SYTC", "UFID",
                    "USER", "USLT", "BUF", "CNT", "COM", "CRA", "CRM", "ETC", "EQU", "GEO",
                    "IPL", "LNK", "MCI", "MLL", "PIC", "POP", "REV", "RVA", "SLT", "STC",
                    "UFI", "ULT"});
}

}  // namespace

bool FrameIsOfKind(const TFrameID& ID, TFrameKind Kind) {
  switch (Kind) {
    case TFrameKind::Text:
      return (Starts(ID, 'T') && !IsAny(ID, {"TXXX", "TXX"})) || IsAny(ID, {"GRP1", "MVNM", "MVIN"});
    case TFrameKind::Time:
      return IsAny(ID, {"TDRC", "TDEN", "TDOR", "TDRL", "TDTG", "TYER", "TORY", "TYE", "TOR"});
    case TFrameKind::UserText: return IsAny(ID, {"TXXX", "TXX"});
    case TFrameKind::List: return IsAny(ID, {"IPLS", "TIPL", "TMCL", "IPL"});
    case TFrameKind::URL: return Starts(ID, 'W') && !IsAny(ID, {"WXXX", "WXX"});
    case TFrameKind::UserURL: return IsAny(ID, {"WXXX", "WXX"});
    case TFrameKind::Content: return IsAny(ID, {"COMM", "USLT", "COM", "ULT"});
    case TFrameKind::Picture: return IsAny(ID, {"APIC", "PIC"});
    case TFrameKind::Popularimeter: return IsAny(ID, {"POPM", "POP"});
    case TFrameKind::PlayCounter: return IsAny(ID, {"PCNT", "CNT"});
    case TFrameKind::UniqueID: return IsAny(ID, {"UFID", "UFI"});
    case TFrameKind::OwnData:
      return !Starts(ID, 'T') && !Starts(ID, 'W') && !OtherStandardFrame(ID);
  }
  return false;
}

}  // namespace id3frame
