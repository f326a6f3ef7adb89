// Working out how a container changes when a tag is saved into it: the tag chunk written over,
// resized or added, the container sizes and the DSF pointer and total size patched. Every
// check runs here, before a byte of the user's file is touched.
#include <algorithm>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"

namespace id3container {

void TSavePlan::Copy(int64_t SourceOffset, int64_t Length) {
  if (Length <= 0) return;
  TPlanPiece p;
  p.Kind = TPlanPiece::pkCopy;
  p.SourceOffset = SourceOffset;
  p.Length = Length;
  FPieces.push_back(std::move(p));
}

void TSavePlan::Bytes(std::vector<uint8_t> Data) {
  if (Data.empty()) return;
  TPlanPiece p;
  p.Kind = TPlanPiece::pkBytes;
  p.Length = static_cast<int64_t>(Data.size());
  p.Bytes = std::move(Data);
  FPieces.push_back(std::move(p));
}

void TSavePlan::Zeros(int64_t Length) {
  if (Length <= 0) return;
  TPlanPiece p;
  p.Kind = TPlanPiece::pkZeros;
  p.Length = Length;
  FPieces.push_back(std::move(p));
}

bool TSavePlan::Patch(int64_t SourceOffset, const uint8_t* Data, size_t Count) {
  return Replace(SourceOffset, static_cast<int64_t>(Count), Data, Count);
}

bool TSavePlan::Replace(int64_t SourceOffset, int64_t Length, const uint8_t* Data, size_t Count) {
  const int64_t end = SourceOffset + Length;
  for (size_t i = 0; i < FPieces.size(); ++i) {
    ++FSearched;
    const TPlanPiece& p = FPieces[i];
    if (p.Kind != TPlanPiece::pkCopy || SourceOffset < p.SourceOffset ||
        end > p.SourceOffset + p.Length)
      continue;
    TPlanPiece before = p, after = p, patch;
    before.Length = SourceOffset - p.SourceOffset;
    after.SourceOffset = end;
    after.Length = p.SourceOffset + p.Length - end;
    patch.Kind = TPlanPiece::pkBytes;
    patch.Length = static_cast<int64_t>(Count);
    patch.Bytes.assign(Data, Data + Count);
    std::vector<TPlanPiece> repl;
    if (before.Length > 0) repl.push_back(std::move(before));
    if (Count > 0) repl.push_back(std::move(patch));
    if (after.Length > 0) repl.push_back(std::move(after));
    FPieces.erase(FPieces.begin() + static_cast<std::ptrdiff_t>(i));
    FPieces.insert(FPieces.begin() + static_cast<std::ptrdiff_t>(i), repl.begin(), repl.end());
    return true;
  }
  return false;
}

int64_t TSavePlan::NewSize() const {
  int64_t total = 0;
  for (const TPlanPiece& p : FPieces) total += p.Length;
  return total;
}

bool TSavePlan::InPlace(int64_t FileSize) const {
  int64_t pos = 0;
  for (const TPlanPiece& p : FPieces) {
    if (p.Kind == TPlanPiece::pkCopy && p.SourceOffset != pos) return false;
    pos += p.Length;
  }
  return pos == FileSize;
}

namespace {

// Runs the serialiser and insists on the size it was asked for: a tag of another size would
// overwrite or leave behind bytes of the chunks around it.
int Serialize(const TTagSerializer& Ser, uint32_t NewSize, uint32_t Padding,
              std::vector<uint8_t>& Out) {
  Out.clear();
  int r = Ser(Padding, Out);
  if (r != kSuccess) return r;
  if (Out.size() != static_cast<uint64_t>(NewSize) + Padding) return kErrorUnknown;
  return kSuccess;
}

int PatchContainerSizes(const TContainerTagInfo& Info, int64_t Delta, TSavePlan& Plan);

// The file keeps one tag chunk: readers that take another one would show its old values. Copies
// the old bytes from From to To into the plan, leaving out every other tag chunk that lies
// between; Dropped counts the chunks and the bytes left out. One pass over the list, however
// many chunks a file holds.
struct TDropped {
  size_t Chunks = 0;
  int64_t Bytes = 0;
};

void CopyLeavingOutOtherTagChunks(const TContainerTagInfo& Info, int64_t From, int64_t To,
                                  TSavePlan& Plan, TDropped& Dropped) {
  int64_t kept = From;
  for (const TContainerTagInfo::TSpan& c : Info.OtherTagChunks) {
    if (c.Offset < From || c.End > To) continue;
    Plan.Copy(kept, c.Offset - kept);
    kept = c.End;
    ++Dropped.Chunks;
    Dropped.Bytes += c.End - c.Offset;
  }
  Plan.Copy(kept, To - kept);
}

int PlanChunkContainer(const TContainerTagInfo& Info, int64_t FileSize, uint32_t NewSize,
                       uint32_t PaddingToWrite, const TTagSerializer& Ser, TSavePlan& Plan) {
  const bool wave = Info.Kind == sftWAVE || Info.Kind == sftRF64;
  const bool formOk = wave ? IDIs(Info.FormType, "WAVE")
                           : IDIs(Info.FormType, "AIFF") || IDIs(Info.FormType, "AIFC");
  // AVI, WebP, CDXA, 8SVX and the like: sound files or not, a kind without a tag chunk.
  if (!formOk) return kErrorNotSupportedFormat;
  if (Info.SizesUnknown) return kErrorNotSupportedFormat;
  if (Info.Damaged) return kErrorCorruptFile;
  // A tag the reader refuses is no tag to save over: what it holds is unknown.
  if (Info.TagHeaderResult != kSuccess) return Info.TagHeaderResult;

  std::vector<uint8_t> tag;
  const uint32_t S = Info.TagChunkSize;
  const uint32_t E = Info.HasTag ? Info.TagSize : 0;

  // A tag that fits into the old one's space is written over it; nothing else moves.
  if (Info.HasTag && E <= S && NewSize <= E && E - NewSize <= PaddingToWrite) {
    int r = Serialize(Ser, NewSize, E - NewSize, tag);
    if (r != kSuccess) return r;
    TDropped dropped;
    CopyLeavingOutOtherTagChunks(Info, 0, Info.TagOffset, Plan, dropped);
    Plan.Bytes(std::move(tag));
    CopyLeavingOutOtherTagChunks(Info, Info.TagOffset + E, FileSize, Plan, dropped);
    // A chunk that overlaps the one kept is not a chunk the walk reported.
    if (dropped.Chunks != Info.OtherTagChunks.size()) return kErrorUnknown;
    return dropped.Chunks == 0 ? kSuccess : PatchContainerSizes(Info, -dropped.Bytes, Plan);
  }

  int r = Serialize(Ser, NewSize, PaddingToWrite, tag);
  if (r != kSuccess) return r;
  uint64_t chunkSize = static_cast<uint64_t>(NewSize) + PaddingToWrite;
  int64_t delta = 0;
  uint8_t header[8];
  if (Info.HasTagChunk) {
    // Bytes the old chunk held after its tag stay as zeros; a chunk that held no tag at all is
    // reused rather than left in front of a second tag chunk that readers would never reach.
    chunkSize += Info.HasTag && E <= S ? S - E : 0;
    if (chunkSize & 1) ++chunkSize;
    if (chunkSize > 0xFFFFFFFFu) return kErrorTagDoesNotFit;
    const int64_t oldFoot =
        8 + static_cast<int64_t>(S) + ((S & 1) && !Info.TagChunkPadMissing ? 1 : 0);
    delta = 8 + static_cast<int64_t>(chunkSize) - oldFoot;
    std::memcpy(header, Info.TagChunkID, 4);  // the identifier as this file spells it
    if (Info.BigEndian)
      PutBE32(header + 4, static_cast<uint32_t>(chunkSize));
    else
      PutLE32(header + 4, static_cast<uint32_t>(chunkSize));
    tag.resize(chunkSize, 0);
    const int64_t after = Info.TagChunkOffset + oldFoot;
    TDropped dropped;
    CopyLeavingOutOtherTagChunks(Info, 0, Info.TagChunkOffset, Plan, dropped);
    Plan.Bytes(std::vector<uint8_t>(header, header + 8));
    Plan.Bytes(std::move(tag));
    CopyLeavingOutOtherTagChunks(Info, after, FileSize, Plan, dropped);
    if (dropped.Chunks != Info.OtherTagChunks.size()) return kErrorUnknown;
    delta -= dropped.Bytes;
  } else {
    if (chunkSize & 1) ++chunkSize;
    if (chunkSize > 0xFFFFFFFFu) return kErrorTagDoesNotFit;
    // An odd-sized last chunk that lacks its pad byte gets it, so the new chunk starts even.
    const int64_t at = Info.ChunksEnd;
    const int64_t pad = at & 1;
    delta = pad + 8 + static_cast<int64_t>(chunkSize);
    std::memcpy(header, wave ? "id3 " : "ID3 ", 4);
    if (Info.BigEndian)
      PutBE32(header + 4, static_cast<uint32_t>(chunkSize));
    else
      PutLE32(header + 4, static_cast<uint32_t>(chunkSize));
    tag.resize(chunkSize, 0);
    Plan.Copy(0, at);
    Plan.Zeros(pad);
    Plan.Bytes(std::vector<uint8_t>(header, header + 8));
    Plan.Bytes(std::move(tag));
    Plan.Copy(at, FileSize - at);
  }

  return PatchContainerSizes(Info, delta, Plan);
}

// The container sizes follow a chunk that grew or shrank by Delta bytes.
int PatchContainerSizes(const TContainerTagInfo& Info, int64_t Delta, TSavePlan& Plan) {
  const int64_t delta = Delta;
  if (delta > 0 && Info.ContainerSize > UINT64_MAX - static_cast<uint64_t>(delta))
    return kErrorTagDoesNotFit;
  const uint64_t newContainer = Info.ContainerSize + static_cast<uint64_t>(delta);
  uint8_t b[8];
  if (Info.Has64BitSize) {
    PutLE64(b, newContainer);
    if (!Plan.Patch(Info.Ds64DataOffset, b, 8)) return kErrorUnknown;
  } else {
    if (newContainer > 0xFFFFFFFFu) return kErrorTagDoesNotFit;
    if (Info.BigEndian)
      PutBE32(b, static_cast<uint32_t>(newContainer));
    else
      PutLE32(b, static_cast<uint32_t>(newContainer));
    if (!Plan.Patch(4, b, 4)) return kErrorUnknown;
    if (Info.HasDs64) {  // an RF64 file that also states its size in 32 bits
      PutLE64(b, Info.Ds64RiffSize + static_cast<uint64_t>(delta));
      if (!Plan.Patch(Info.Ds64DataOffset, b, 8)) return kErrorUnknown;
    }
  }
  return kSuccess;
}

// The same checks as a save; every tag chunk goes (a file may hold both "ID3 " and "id3 "), the
// chunks after each move up.
int PlanChunkRemoval(TStream& Stream, const TContainerTagInfo& Info, int64_t FileSize,
                     TSavePlan& Plan) {
  const bool wave = Info.Kind == sftWAVE || Info.Kind == sftRF64;
  const bool formOk = wave ? IDIs(Info.FormType, "WAVE")
                           : IDIs(Info.FormType, "AIFF") || IDIs(Info.FormType, "AIFC");
  if (!formOk) return kErrorNotSupportedFormat;
  if (Info.SizesUnknown) return kErrorNotSupportedFormat;
  if (Info.Damaged) return kErrorCorruptFile;
  if (!Info.HasTagChunk) return kSuccess;
  const uint64_t* ds64Data = Info.HasDs64 ? &Info.Ds64DataSize : nullptr;
  TChunkWalker walker(Stream, 12, Info.BodyEnd, Info.BigEndian, ds64Data);
  TChunk chunk;
  int64_t kept = 0, removed = 0;
  while (walker.Next(chunk) == TChunkWalker::wsChunk) {
    if (!IsTagChunkID(chunk.ID)) continue;
    Plan.Copy(kept, chunk.Offset - kept);
    removed += chunk.Next - chunk.Offset;
    kept = chunk.Next;
  }
  Plan.Copy(kept, FileSize - kept);
  return PatchContainerSizes(Info, -removed, Plan);
}

int PlanDSFRemoval(const TContainerTagInfo& Info, int64_t FileSize, TSavePlan& Plan) {
  if (Info.Damaged) return kErrorCorruptFile;
  // Only the header says where the tag ends, and that header is not believed.
  if (Info.TagHeaderResult != kSuccess) return Info.TagHeaderResult;
  const uint64_t pointer = Info.DSFMetadataPointer;
  if (pointer == 0) return kSuccess;
  uint64_t oldSize = Info.HasTag ? Info.TagSize : 0;
  oldSize = std::min<uint64_t>(oldSize, static_cast<uint64_t>(FileSize) - pointer);
  Plan.Copy(0, static_cast<int64_t>(pointer));
  Plan.Copy(static_cast<int64_t>(pointer + oldSize),
            FileSize - static_cast<int64_t>(pointer + oldSize));
  uint8_t b[8];
  PutLE64(b, Info.DSFTotalSize - std::min(oldSize, Info.DSFTotalSize));
  if (!Plan.Patch(12, b, 8)) return kErrorUnknown;
  PutLE64(b, 0);
  if (!Plan.Patch(20, b, 8)) return kErrorUnknown;
  return kSuccess;
}

int PlanDSF(const TContainerTagInfo& Info, int64_t FileSize, uint32_t NewSize,
            const TTagSerializer& Ser, TSavePlan& Plan) {
  if (Info.Damaged) return kErrorCorruptFile;
  if (Info.TagHeaderResult != kSuccess) return Info.TagHeaderResult;
  const uint64_t pointer = Info.DSFMetadataPointer;
  uint64_t oldSize = Info.HasTag ? Info.TagSize : 0;
  oldSize = std::min<uint64_t>(oldSize, static_cast<uint64_t>(FileSize) - pointer);
  // Without a pointer the tag goes to the end of the file as the header states it.
  const uint64_t at = pointer != 0 ? pointer : Info.DSFTotalSize;
  const uint64_t total = Info.DSFTotalSize - oldSize + NewSize;

  std::vector<uint8_t> tag;
  int r = Serialize(Ser, NewSize, 0, tag);
  if (r != kSuccess) return r;
  Plan.Copy(0, static_cast<int64_t>(at));
  Plan.Bytes(std::move(tag));
  Plan.Copy(static_cast<int64_t>(at + oldSize), FileSize - static_cast<int64_t>(at + oldSize));
  uint8_t b[8];
  PutLE64(b, total);
  if (!Plan.Patch(12, b, 8)) return kErrorUnknown;
  if (pointer == 0) {
    PutLE64(b, at);
    if (!Plan.Patch(20, b, 8)) return kErrorUnknown;
  }
  return kSuccess;
}

}  // namespace

int PlanContainerSave(TStream& Stream, uint32_t NewSize, uint32_t PaddingToWrite,
                      const TTagSerializer& Serialize, TSavePlan& Plan) {
  const int64_t fileSize = Stream.Size();
  if (fileSize < 0) return kErrorReadingFile;
  TContainerTagInfo info = FindContainerTag(Stream);
  switch (info.Kind) {
    case sftWAVE:
    case sftRF64:
    case sftAIFF:
      return PlanChunkContainer(info, fileSize, NewSize, PaddingToWrite, Serialize, Plan);
    case sftDSF:
      return PlanDSF(info, fileSize, NewSize, Serialize, Plan);
    default:
      return kErrorNotSupportedFormat;
  }
}

int PlanContainerRemoval(TStream& Stream, TSavePlan& Plan) {
  const int64_t fileSize = Stream.Size();
  if (fileSize < 0) return kErrorReadingFile;
  TContainerTagInfo info = FindContainerTag(Stream);
  switch (info.Kind) {
    case sftWAVE:
    case sftRF64:
    case sftAIFF:
      return PlanChunkRemoval(Stream, info, fileSize, Plan);
    case sftDSF:
      return PlanDSFRemoval(info, fileSize, Plan);
    default:
      return kErrorNotSupportedFormat;
  }
}

}  // namespace id3container
