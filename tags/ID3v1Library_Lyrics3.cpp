// Lyrics3 v2.00 blocks: finding, reading and writing them, and cutting the trailer of
// record and block off a stream.
#include "tags/ID3v1Library.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/TextConv.h"

namespace {

// The block is "LYRICSBEGIN", then fields of a three-character identifier, five size digits and
// the text, then six size digits and "LYRICS200". That trailing size counts from "LYRICSBEGIN"
// through the last field.
constexpr char kBegin[] = "LYRICSBEGIN";  // 11 bytes
constexpr char kEnd[] = "LYRICS200";      // 9 bytes
constexpr size_t kBeginSize = 11;
constexpr size_t kFieldHeaderSize = 8;    // identifier + 5 size digits
constexpr size_t kSizeDigits = 6;
constexpr size_t kFooterSize = kSizeDigits + 9;
// The largest sizes that five and six digits can hold; encoding refuses anything above them.
constexpr size_t kMaxFieldSize = 99999;
constexpr size_t kMaxBlockSize = 999999;

// Strict decimal digits; sign, blanks and anything else make the number invalid.
bool ParseDigits(const char* p, size_t count, uint32_t& value) {
  // The callers pass five or six digits, so the value stays at or below 999999 and cannot
  // overflow.
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(p[i] - '0');
  }
  return true;
}

// For example, 42 at width 5 gives "00042". A number with more digits than the width comes back
// unpadded and longer, so callers check the limits first.
std::string ZeroPadded(size_t value, size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width - std::min(width, digits.size()), '0') + digits;
}

// Exactly three printable ASCII characters; space and control bytes are refused.
bool IsValidFieldID(std::string_view id) {
  if (id.size() != 3) return false;
  for (char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Our own blocks carry UTF-8; blocks from other writers carry 8-bit text.
std::string DecodeFieldText(std::string_view bytes) {
  // Text that is not valid UTF-8 is taken as Windows-1252 and converted.
  return platform::IsValidUtf8(bytes) ? std::string(bytes) : platform::Cp1252ToUtf8(bytes);
}

}  // namespace

namespace id3v1_internal {

// At least 26 bytes must stand before `end` (11 for "LYRICSBEGIN" and a 15-byte footer). With a
// size of 22, the block starts at end - 15 - 22. A size below 11 cannot hold the begin marker and
// is rejected.
int64_t FindLyricsBlock(TStream& stream, int64_t end, uint32_t* sizeValue) {
  if (end < static_cast<int64_t>(kBeginSize + kFooterSize)) return -1;
  char footer[kFooterSize];
  if (!ReadAt(stream, end - static_cast<int64_t>(kFooterSize), footer, kFooterSize)) return -2;
  if (std::memcmp(footer + kSizeDigits, kEnd, 9) != 0) return -1;
  uint32_t size = 0;
  if (!ParseDigits(footer, kSizeDigits, size) || size < kBeginSize) return -1;
  int64_t start = end - static_cast<int64_t>(kFooterSize) - size;
  if (start < 0) return -1;
  char begin[kBeginSize];
  if (!ReadAt(stream, start, begin, kBeginSize)) return -2;
  if (std::memcmp(begin, kBegin, kBeginSize) != 0) return -1;
  if (sizeValue) *sizeValue = size;
  return start;
}

// A record is the last 128 bytes starting with "TAG". A Lyrics3 block counts only when it ends
// right where the record begins.
int64_t FindTrailerStart(TStream& stream) {
  int64_t size = stream.Size();
  if (size < 0) return -2;
  if (size < 128) return -1;
  char tag[3];
  if (!ReadAt(stream, size - 128, tag, 3)) return -2;
  if (std::memcmp(tag, "TAG", 3) != 0) return -1;
  int64_t block = FindLyricsBlock(stream, size - 128);
  if (block == -2) return -2;
  return block >= 0 ? block : size - 128;
}

}  // namespace id3v1_internal

namespace id3v1_internal {

// The record is located and the file kind checked before the stream is shortened.
int RemoveTrailer(TStream& stream, const std::string& fileName) {
  // Everything is checked before the cut, so a stream without a record is never shortened.
  int64_t start = FindTrailerStart(stream);
  if (start < 0) return ID3V1LIBRARY_ERROR_UNKNOWN;
  if (int kind = CheckFileKind(stream, fileName)) return kind;
  if (!stream.SetSize(start)) return ID3V1LIBRARY_ERROR_UNKNOWN;
  return ID3V1LIBRARY_SUCCESS;
}

}  // namespace id3v1_internal

int RemoveID3v1Tag(TStream& stream) { return id3v1_internal::RemoveTrailer(stream, std::string()); }

// The block is looked for just before the last 128 bytes.
int TID3v1Tag::LoadLyricsTag(TStream& TagStream) {
  int64_t size = TagStream.Size();
  if (size < 128) return ID3V1LIBRARY_ERROR_UNKNOWN;
  uint32_t blockSize = 0;
  int64_t start = id3v1_internal::FindLyricsBlock(TagStream, size - 128, &blockSize);
  if (start == -2) return ID3V1LIBRARY_ERROR_READING_FILE;
  if (start < 0) return ID3V1LIBRARY_ERROR_UNKNOWN;
  FLyricsTagSize = blockSize;

  // This cannot underflow, because FindLyricsBlock refuses sizes below 11.
  std::string fields(blockSize - kBeginSize, '\0');
  if (!id3v1_internal::ReadAt(TagStream, start + static_cast<int64_t>(kBeginSize), fields.data(),
                              fields.size()))
    return ID3V1LIBRARY_ERROR_READING_FILE;

  // Parse the whole block before taking anything from it: a damaged block changes nothing.
  std::vector<std::unique_ptr<TID3LyricsFrame>> frames;
  size_t pos = 0;
  while (pos < fields.size()) {
    uint32_t length = 0;
    // The remaining bytes are checked before they are subtracted, so the size_t arithmetic never
    // wraps. For example, 10 bytes left holding "LYR00005" leave 2 for a text of 5, and the block
    // is refused.
    if (fields.size() - pos < kFieldHeaderSize ||
        !ParseDigits(fields.data() + pos + 3, 5, length) ||
        fields.size() - pos - kFieldHeaderSize < length)
      return ID3V1LIBRARY_ERROR_READING_FILE;
    std::string id = fields.substr(pos, 3);
    if (!IsValidFieldID(id)) return ID3V1LIBRARY_ERROR_READING_FILE;
    std::string data = DecodeFieldText(std::string_view(fields).substr(pos + kFieldHeaderSize, length));
    frames.push_back(std::make_unique<TID3LyricsFrame>(std::move(id), std::move(data)));
    pos += kFieldHeaderSize + length;
  }

  for (auto& frame : frames) {
    const std::string& data = frame->Data;
    if (frame->ID == "IND") {
      // The IND text holds three flags in the order BuildLyricsBlock writes them: lyrics present,
      // timestamps, inhibit random selection.
      LyricsHasTimeStamp = data.size() > 1 && data[1] == '1';
      InhibitTracksForRandomSelection = data.size() > 2 && data[2] == '1';
    } else {
      // The extended texts continue the record's 30-byte ones.
      std::string* shortText = frame->ID == "EAL"   ? &Album
                               : frame->ID == "EAR" ? &Artist
                               : frame->ID == "ETT" ? &Title
                                                    : nullptr;
      // A short text is replaced only when the extended text contains it. A record title cut at 30
      // bytes thus takes the full ETT title, while an empty or unrelated title is kept.
      if (shortText && !shortText->empty() && data.find(*shortText) != std::string::npos)
        *shortText = data;
    }
    // Frames are appended, IND included, after whatever LyricsFrames already held.
    LyricsFrames.push_back(std::move(frame));
  }
  return ID3V1LIBRARY_SUCCESS;
}

bool TID3v1Tag::BuildLyricsBlock(std::string& block) const {
  bool hasLyrics = false;
  // The lyrics flag is derived from the frame list, not from any stored IND frame.
  for (const auto& frame : LyricsFrames) hasLyrics = hasLyrics || frame->ID == "LYR";
  block = kBegin;
  block += "IND00003";
  block += hasLyrics ? '1' : '0';
  block += LyricsHasTimeStamp ? '1' : '0';
  block += InhibitTracksForRandomSelection ? '1' : '0';

  for (const auto& frame : LyricsFrames) {
    // Empty frames and stored IND frames are left out, so the block has exactly one IND field, the
    // one written above.
    if (frame->Data.empty() || frame->ID == "IND") continue;
    if (!IsValidFieldID(frame->ID)) return false;
    // EAL, EAR and ETT take their text from Album, Artist and Title, not from the frame's Data.
    const std::string& text = frame->ID == "EAL"   ? Album
                              : frame->ID == "EAR" ? Artist
                              : frame->ID == "ETT" ? Title
                                                   : frame->Data;
    // A size that needs more digits than the field has would be cut and wreck the block.
    if (text.size() > kMaxFieldSize) return false;
    block += frame->ID;
    block += ZeroPadded(text.size(), 5);
    block += text;
  }
  // The size is measured before the footer is added. A block with only IND gives 11 + 8 + 3 = 22,
  // written as "000022LYRICS200".
  if (block.size() > kMaxBlockSize) return false;
  block += ZeroPadded(block.size(), kSizeDigits);
  block += kEnd;
  return true;
}

int TID3v1Tag::LyricsTagSaveToStream(TStream& TagStream) {
  std::string block;
  if (!BuildLyricsBlock(block)) return ID3V1LIBRARY_ERROR_WRITING_FILE;
  if (int kind = id3v1_internal::CheckFileKind(TagStream, std::string())) return kind;
  int64_t end = TagStream.Size();
  if (end < 0) return ID3V1LIBRARY_ERROR_UNKNOWN;
  // Only a block that ends at the very end of the stream is replaced, by cutting it off before the
  // new block is written there.
  int64_t oldBlock = id3v1_internal::FindLyricsBlock(TagStream, end);
  if (oldBlock == -2) return ID3V1LIBRARY_ERROR_UNKNOWN;
  if (oldBlock >= 0) {
    if (!TagStream.SetSize(oldBlock)) return ID3V1LIBRARY_ERROR_UNKNOWN;
    end = oldBlock;
  }
  if (!id3v1_internal::WriteAt(TagStream, end, block.data(), block.size())) return ID3V1LIBRARY_ERROR_UNKNOWN;
  return ID3V1LIBRARY_SUCCESS;
}
