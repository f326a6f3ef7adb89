// Reading and building the bodies of frames that hold several fields (comments, lyrics,
// user-defined texts, lists, identifiers, ratings, the library's own frames): a cursor that
// never reads past the end of a body, strings in the four ID3v2 text encodings, and the two
// 8-bit conversions those frames use. Internal to the tag library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"

namespace id3frame {

// Encoding bytes at the start of a text-bearing body.
enum : uint8_t { kLatin1 = 0, kUtf16 = 1, kUtf16BE = 2, kUtf8 = 3 };

inline const std::string kBOMLE("\xFF\xFE", 2);
inline const std::string kNul8(1, '\0');
inline const std::string kNul16(2, '\0');

// ISO-8859-1 in the strict sense: every byte is the character with that code.
std::string Latin1ToUtf8(const std::string& Bytes);
// The low byte of each UTF-16 code unit of Text: how 8-bit fields that are not text in the
// user's code page (owners, e-mail addresses, list keys) are written.
std::string Utf8ToLowBytes(const std::string& Text);
// Malformed UTF-8 from a file becomes U+FFFD, so that callers only ever see valid UTF-8.
std::string CleanUtf8(const std::string& Text);
// Only the ASCII letters a to z are raised: descriptions are matched this way whatever the
// user's language.
std::string UpperAscii(std::string Text);
// UTF-16 code units as stored, in the given order, to UTF-8 (an odd last byte is dropped).
std::string DecodeUtf16(const std::string& Units, bool BigEndian);
// UTF-16 code units to the end of a body as one text, zero units left out. A byte-order mark
// right after a zero unit starts a further value written with its own mark: it sets the order
// and is no part of the text.
std::string DecodeUtf16Run(const std::string& Units, bool BigEndian);
// A value list read to the end of a body: a terminator between two values becomes CR LF, a
// terminator that closes the body is dropped. For 8-bit text and UTF-8; the bytes stay as they
// are.
// With Cp1252, 8-bit text of the user's code page is converted to UTF-8 on the way.
std::string JoinValues(const std::string& Raw);
std::string JoinValues(const uint8_t* Raw, size_t Size, bool Cp1252);
// The same for UTF-16 code units, decoded to UTF-8 (an unpaired surrogate becomes U+FFFD). With
// Marks (encoding 1), a byte-order mark at the start of a later value sets that value's order
// and is no part of the text: most writers put one before every value.
std::string DecodeUtf16Values(const std::string& Raw, bool BigEndian, bool Marks);
std::string DecodeUtf16Values(const uint8_t* Raw, size_t Size, bool BigEndian, bool Marks);
// Reserves room for Capacity elements in a string or vector. Fresh memory is paid for page by page when
// first written, and in a virtual machine a page fault can cost tens of microseconds: for a
// buffer of many megabytes (a large frame body) the kernel is asked for huge pages instead.
void AdviseHugePages(const void* Data, size_t Size);
template <class TBuffer>
void ReserveLarge(TBuffer& Buffer, size_t Capacity) {
  Buffer.reserve(Capacity);
  AdviseHugePages(Buffer.data(), Buffer.capacity() * sizeof(*Buffer.data()));
}
// CleanUtf8 without a copy of text that is valid already (frame bodies run to many megabytes).
void CleanUtf8InPlace(std::string& Text);
// UTF-8 (malformed sequences as U+FFFD) appended as UTF-16 little-endian bytes.
void AppendUtf8AsUtf16LE(std::vector<uint8_t>& Out, const uint8_t* Utf8, size_t Size);
// The value list of a text: split at CR LF, lone CR and lone LF; a final line break adds no
// empty line; a NUL ends the text. A text without line breaks becomes its one line unchanged.
TStringList SplitLines(const std::string& Text);
TStringList SplitLines(std::string&& Text);
// Text as UTF-16 little-endian bytes.
std::string Utf16LE(const std::string& Text);

class TBodyReader;
// A UTF-16 description (encoding 1 or 2) with UTF-16 text after it: returns the description and
// sets BigEndian for that text. With encoding 1 each of the two carries its own byte-order mark.
std::string ReadUtf16Description(TBodyReader& Body, uint8_t Encoding, bool& BigEndian);

// The frame's body as accessors read it, on a copy: a 2.4 frame's unsynchronisation removed,
// then a compressed body inflated. False, with Out empty, for an encrypted body or one that does
// not decode.
bool PlainBody(const TID3v2Frame& Frame, std::vector<uint8_t>& Out);
// Inflates a zlib stream into Out; false when it is not one whole stream or would grow past
// Limit bytes. Expected, when not 0, is the size the frame announces: Out is made that large at
// once when deflate could reach it from Size bytes.
bool InflateBody(const uint8_t* Data, size_t Size, size_t Limit, std::vector<uint8_t>& Out,
                 size_t Expected = 0);
// The decompressed size the frame's header announces; 0 when it has none.
size_t AnnouncedSize(const TID3v2Frame& Frame);
// The first byte of the frame's body as accessors read it (for a text frame, its encoding),
// without decoding more of the body than that where it can. False when there is none.
bool FirstPlainByte(const TID3v2Frame& Frame, uint8_t& Byte);
// How large the frame's compressed body may grow: the decompressed size its header announces,
// else what deflate can reach at most from that many bytes.
size_t InflateLimit(const TID3v2Frame& Frame);

// For a frame going into a 2.3 tag: a body in encoding 2 or 3, which 2.3 does not have, is
// rewritten in encoding 1 with a byte-order mark before every string; the fields that are not
// text keep their bytes, and a compressed body is compressed again. Frames without text, in
// encodings 0 and 1, encrypted or not decodable are left as they are.
void ReencodeFor23(TID3v2Frame& Frame);
// Whether ReencodeFor23 may rewrite the frame: text fields in encoding 2 or 3, readable. False
// leaves no doubt that it would not.
bool MayReencodeFor23(const TID3v2Frame& Frame);

// The frames that ConvertFramesForVersion turns into Version's frames or drops: a tag without
// any is left as it is. Consulted adds those it only looks for, because the tag's own frame
// wins over one it would make; what it does depends on these frames alone.
bool ConvertedForVersion(const TFrameID& ID, int Version);
bool ConsultedForVersion(const TFrameID& ID, int Version);

// Every string of a body that holds only strings after its encoding byte (lists of pairs), as
// UTF-8; 8-bit strings are ISO-8859-1. False for an unknown encoding or an empty body.
bool ReadEncodedStrings(const TID3v2Frame& Frame, TStringList& Out);

// The frame kinds the typed getters read; which identifiers belong to each is listed in
// ID3v2Library_FrameKinds.cpp.
enum class TFrameKind {
  Text, Time, UserText, List, URL, UserURL, Content, Picture, Popularimeter, PlayCounter,
  UniqueID, OwnData
};
bool FrameIsOfKind(const TFrameID& ID, TFrameKind Kind);
// The index names a frame of that kind.
inline bool FrameOfKind(const TID3v2Tag& Tag, int FrameIndex, TFrameKind Kind) {
  return Tag.ValidFrameIndex(FrameIndex) && FrameIsOfKind(Tag.Frames[FrameIndex]->ID, Kind);
}

// Makes Body the frame's whole new body; false when the frame cannot take it.
bool ReplaceBody(TID3v2Frame& Frame, const std::string& Body);
bool ReplaceBody(TID3v2Frame& Frame, std::vector<uint8_t>&& Body);

// Reads a frame's body as PlainBody gives it: a body that cannot be decoded reads as empty, so
// that every getter fails on it as on an empty body instead of returning stored bytes.
class TBodyReader {
 public:
  explicit TBodyReader(const TID3v2Frame& Frame);
  TBodyReader(const TBodyReader&) = delete;
  TBodyReader& operator=(const TBodyReader&) = delete;

  size_t Size() const { return FSize; }
  size_t Position() const { return FPos; }
  size_t Remaining() const { return FSize - FPos; }
  bool AtEnd() const { return FPos >= FSize; }
  // Clamped to the end of the body.
  void SetPosition(size_t Pos) { FPos = Pos < FSize ? Pos : FSize; }
  void Skip(size_t Count) { SetPosition(Count < Remaining() ? FPos + Count : FSize); }

  // False at the end of the body.
  bool ReadByte(uint8_t& Value);
  // Up to Count bytes; fewer at the end of the body.
  std::string ReadBytes(size_t Count);
  // Bytes up to a 00 (consumed, not returned) or the end of the body.
  std::string ReadString8();
  // Code units up to a zero unit (consumed, not returned) or the end, in their stored byte
  // order. A single byte left at the end is consumed and dropped.
  std::string ReadString16();
  // The start of a UTF-16 string with encoding 1: a byte-order mark (FF FE or FE FF) is
  // consumed and sets the order; without one nothing is consumed and the text is little-endian.
  void ReadMark(bool& BigEndian);
  // Consumes the next two bytes only when they are a byte-order mark, and sets the order.
  void SkipMark(bool& BigEndian);
  // Everything from the position to the end.
  std::string ReadRest();
  // The bytes from the position on, valid as long as the reader and the frame's body.
  const uint8_t* Current() const { return FData + FPos; }

 private:
  std::vector<uint8_t> FDecoded;  // the body, when it had to be decoded
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

}  // namespace id3frame
