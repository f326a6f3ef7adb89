// Pieces shared by the container reader and writer: byte-order helpers, positioned reads and
// the chunk walker. Internal to the tag library.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "tags/TagStream.h"

namespace id3container {

inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LE64(const uint8_t* p) {
  return static_cast<uint64_t>(LE32(p)) | (static_cast<uint64_t>(LE32(p + 4)) << 32);
}
inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Seven bits of each of four bytes, most significant first.
inline uint32_t SyncSafe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0] & 0x7F) << 21) | (static_cast<uint32_t>(p[1] & 0x7F) << 14) |
         (static_cast<uint32_t>(p[2] & 0x7F) << 7) | static_cast<uint32_t>(p[3] & 0x7F);
}
inline bool IDIs(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }
inline bool IDIs(const char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }
// "id3 " in any letter case: WAVE writers use both "id3 " and "ID3 ".
bool IsTagChunkID(const char* id);

// Exactly Count bytes at Pos; false when fewer are there.
bool ReadAt(TStream& Stream, int64_t Pos, void* Buffer, size_t Count);

// Which entry of the table of other formats' signatures (see StartsAnotherFormat) the data
// starts with: its index, with its offset and bytes (empty for an entry that is a check alone);
// kNoSignature for none, kUnreadable when the data could not be read. The stream's position is
// restored. The survey of false matches (bench/) reports by it.
constexpr int kNoSignature = -1, kUnreadable = -2;
int MatchingSignature(TStream& Stream, int64_t* Offset = nullptr, std::string_view* Bytes = nullptr);

// The data starts as one of the audio formats that by convention end in an APE tag or an ID3v1
// record (Monkey's Audio, Musepack, WavPack, TTA, OptimFROG): a tag at the end is theirs, a tag
// in front is not. The stream's position is restored.
bool StartsTrailingTagFormat(TStream& Stream);

// The bytes from the start of the data up to End are only what tagging leaves in front of MPEG
// audio: zeros, ID3v2 tags, the frames of a tag whose header was damaged (or is gone), APE
// tags, ID3v1 records. Text, a cut-off frame or any other bytes make it false. The stream's
// position is restored.
bool OnlyTagLeftoversInFront(TStream& Stream, int64_t End);

struct TChunk {
  char ID[4] = {};
  uint64_t Size = 0;        // data bytes (the ds64 size for an RF64 "data" chunk)
  uint32_t SizeField = 0;   // as stored
  int64_t Offset = 0;       // identifier
  int64_t DataOffset = 0;
  int64_t Next = 0;         // after the data and its pad byte, never past the walk's end
  bool PadMissing = false;  // odd size, and the walk's end comes right after the data
};

// Walks the chunks between Start and End. Every step moves on by at least eight bytes and no
// chunk is reported that reaches past End, so a walk over any bytes ends.
class TChunkWalker {
 public:
  enum TStep { wsChunk, wsEnd, wsDamaged };
  TChunkWalker(TStream& Stream, int64_t Start, int64_t End, bool BigEndian,
               const uint64_t* Ds64DataSize = nullptr)
      : FStream(Stream), FPos(Start), FEnd(End), FBigEndian(BigEndian), FDs64DataSize(Ds64DataSize) {}
  TStep Next(TChunk& Chunk);
  int64_t Position() const { return FPos; }

 private:
  TStream& FStream;
  int64_t FPos, FEnd;
  bool FBigEndian;
  const uint64_t* FDs64DataSize;
};

}  // namespace id3container

namespace id3container {

// How the new file is made from the old one: pieces copied from the old file, new bytes and
// runs of zeros, in order. Building a plan writes nothing, so every check can come first.
struct TPlanPiece {
  enum TKind { pkCopy, pkBytes, pkZeros } Kind = pkCopy;
  int64_t SourceOffset = 0;  // pkCopy
  int64_t Length = 0;        // pkCopy, pkZeros
  std::vector<uint8_t> Bytes;
};

class TSavePlan {
 public:
  void Copy(int64_t SourceOffset, int64_t Length);
  void Bytes(std::vector<uint8_t> Data);
  void Zeros(int64_t Length);
  // Replaces old bytes that a copied piece carries (a size field) with new ones.
  bool Patch(int64_t SourceOffset, const uint8_t* Data, size_t Count);
  int64_t NewSize() const;
  // Every copied piece lands where it came from in a file of FileSize bytes: only the new
  // bytes need writing, in place.
  bool InPlace(int64_t FileSize) const;
  const std::vector<TPlanPiece>& Pieces() const { return FPieces; }
  // How many pieces the searches of Patch have looked at: a file may hold thousands of chunks,
  // each a piece, and a plan that searched its pieces once a chunk would cost their square.
  size_t PiecesSearched() const { return FSearched; }

 private:
  bool Replace(int64_t SourceOffset, int64_t Length, const uint8_t* Data, size_t Count);
  std::vector<TPlanPiece> FPieces;
  size_t FSearched = 0;
};

}  // namespace id3container

namespace id3container {
// Checks the container in Stream and works out the new file; 0 or a result code.
int PlanContainerSave(TStream& Stream, uint32_t NewSize, uint32_t PaddingToWrite,
                      const std::function<int(uint32_t, std::vector<uint8_t>&)>& Serialize,
                      TSavePlan& Plan);
// The same for taking the tag out; an empty plan when there is nothing to take out.
int PlanContainerRemoval(TStream& Stream, TSavePlan& Plan);
}  // namespace id3container
