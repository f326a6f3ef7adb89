// Judging an ID3v2 header (see ID3v2TagHeader.h).
#include "tags/ID3v2TagHeader.h"

#include <algorithm>
#include <cstring>

namespace id3header {

namespace {

// The flag bits each version defines.
uint8_t DefinedFlags(uint8_t Major) {
  switch (Major) {
    case 2:
      return 0xC0;  // unsynchronisation, compression
    case 3:
      return 0xE0;  // unsynchronisation, extended header, experimental
    default:
      return 0xF0;  // the same and the footer
  }
}

bool AnnouncesFooter(const uint8_t* Header) { return Header[3] == 4 && (Header[5] & 0x10) != 0; }

}  // namespace

THeader Judge(const uint8_t* Data, size_t Count) {
  THeader h;
  if (Count < 3 || std::memcmp(Data, "ID3", 3) != 0) return h;
  // The reader takes the version bytes together: data that ends after the first of them is
  // judged as one that ends inside the header.
  if (Count >= 5 && (Data[3] < 2 || Data[3] > 4)) {
    h.Result = 8;
    return h;
  }
  if (Count < kHeaderSize) {
    h.Result = 65535;
    return h;
  }
  h.BodySize = (uint32_t(Data[6] & 0x7F) << 21) | (uint32_t(Data[7] & 0x7F) << 14) |
               (uint32_t(Data[8] & 0x7F) << 7) | uint32_t(Data[9] & 0x7F);
  // The standard never lets the revision byte be 0xFF, as it never lets the version byte be:
  // such a header was damaged, or is no header, whatever its other bytes say.
  if (((Data[6] | Data[7] | Data[8] | Data[9]) & 0x80) || (Data[5] & ~DefinedFlags(Data[3])) ||
      Data[4] == 0xFF) {
    h.Result = 7;
    return h;
  }
  h.Result = 0;
  h.TagSize = uint64_t(kHeaderSize) + h.BodySize;
  if (AnnouncesFooter(Data) && h.TagSize + 3 <= Count && std::memcmp(Data + h.TagSize, "3DI", 3) == 0)
    h.TagSize += kFooterSize;
  return h;
}

THeader JudgeAt(TStream& Stream, int64_t At) {
  const int64_t pos = Stream.Position(), size = Stream.Size();
  THeader h;
  if (At < 0 || size < 0) {
    h.Result = 5;
    return h;
  }
  // The header, and the footer's mark once the header says where it stands.
  uint8_t b[kHeaderSize + 3];
  const size_t count = static_cast<size_t>(std::clamp<int64_t>(size - At, 0, kHeaderSize));
  if (count > 0 && !(Stream.SetPosition(At) && Stream.ReadBuffer(b, count))) {
    h.Result = 5;
  } else {
    h = Judge(b, count);
    if (h.Result == 0 && AnnouncesFooter(b)) {
      const int64_t footer = At + static_cast<int64_t>(h.TagSize);
      uint8_t mark[3];
      if (footer <= size - 3 && Stream.SetPosition(footer) && Stream.ReadBuffer(mark, 3) &&
          std::memcmp(mark, "3DI", 3) == 0)
        h.TagSize += kFooterSize;
    }
  }
  Stream.SetPosition(pos);
  return h;
}

}  // namespace id3header
