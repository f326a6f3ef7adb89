// The one rule by which bytes that start with "ID3" are an ID3v2 tag, and where such a tag ends.
// The reader, the saves and removals, the container walks, the rule on what may stand in front
// of MPEG audio and the MPEG frame search all judge a header here, so that a header the reader
// refuses is never believed anywhere else: its size says nothing about where the tag ends, and
// a save or a removal that trusted it would cut into the audio behind it.
//
// A header is refused when its major version is not 2, 3 or 4 (8), when its size bytes are no
// syncsafe number, when its revision byte is 0xFF (which the standard rules out), or when its
// flags byte sets a bit that its version does not define (7):
// 2.2 defines 0x80 and 0x40, 2.3 and 2.4 0x80 to 0x20, and 2.4 also 0x10, the footer. A footer
// ("3DI" right after the frame area) belongs to the tag only where it stands there: a flag
// without it leaves the ten bytes after the frame area to whatever follows, as other readers
// and writers leave them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tags/TagStream.h"

namespace id3header {

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kFooterSize = 10;

struct THeader {
  // 0: a tag; 1: no "ID3" there; 7 or 8: a header the reader refuses (see above); 65535: the
  // data ends inside the header (once both version bytes are there they are still judged: 8);
  // 5: the stream could not be read.
  int Result = 1;
  uint32_t BodySize = 0;  // the size field: the bytes after the header, a footer not counted
  uint64_t TagSize = 0;   // header, body and the footer where it stands; 0 unless Result is 0
};

// The header at Data, of which Count bytes are there. A footer is looked for only within them.
THeader Judge(const uint8_t* Data, size_t Count);

// The header at At in the stream, its footer looked for in the stream. The position is kept.
THeader JudgeAt(TStream& Stream, int64_t At);

}  // namespace id3header
