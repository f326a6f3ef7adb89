// Finding the tag in a container (the chunk walks of RIFF/WAVE, RF64 and AIFF/AIFC files and
// the metadata pointer of DSF files), and in other data the kinds that may carry a tag at their
// start.
#include <algorithm>
#include <cctype>

#include "tags/AudioAttributes.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"
#include "tags/ID3v2TagHeader.h"

namespace id3container {

bool IsTagChunkID(const char* id) {
  return std::toupper(static_cast<unsigned char>(id[0])) == 'I' &&
         std::toupper(static_cast<unsigned char>(id[1])) == 'D' && id[2] == '3' && id[3] == ' ';
}

bool ReadAt(TStream& Stream, int64_t Pos, void* Buffer, size_t Count) {
  return Stream.SetPosition(Pos) && Stream.ReadBuffer(Buffer, Count);
}

TChunkWalker::TStep TChunkWalker::Next(TChunk& Chunk) {
  if (FPos > FEnd - 8) return wsEnd;
  uint8_t h[8];
  if (!ReadAt(FStream, FPos, h, 8)) return wsDamaged;
  std::memcpy(Chunk.ID, h, 4);
  Chunk.SizeField = FBigEndian ? BE32(h + 4) : LE32(h + 4);
  Chunk.Size = Chunk.SizeField;
  if (FDs64DataSize && Chunk.SizeField == 0xFFFFFFFFu && IDIs(Chunk.ID, "data"))
    Chunk.Size = *FDs64DataSize;
  Chunk.Offset = FPos;
  Chunk.DataOffset = FPos + 8;
  if (Chunk.Size > static_cast<uint64_t>(FEnd - Chunk.DataOffset)) return wsDamaged;
  int64_t dataEnd = Chunk.DataOffset + static_cast<int64_t>(Chunk.Size);
  Chunk.PadMissing = (Chunk.Size & 1) != 0 && dataEnd >= FEnd;
  Chunk.Next = dataEnd + ((Chunk.Size & 1) && !Chunk.PadMissing ? 1 : 0);
  FPos = Chunk.Next;
  return wsChunk;
}

}  // namespace id3container

using namespace id3container;

namespace {

// The tag an "ID3" header starts: its size when the reader takes the header, else the code it
// refuses the header with (the size of such a header is never used).
void StoreTag(bool HoldsTag, const id3header::THeader& Header, TContainerTagInfo& Info) {
  Info.HasTag = HoldsTag;
  if (!HoldsTag) return;
  if (Header.Result == 0)
    Info.TagSize = static_cast<uint32_t>(std::min<uint64_t>(Header.TagSize, UINT32_MAX));
  else
    Info.TagHeaderResult = Header.Result == 65535 ? kErrorCorruptFile : Header.Result;
}

// The ds64 chunk right after the form type of an RF64 file.
void ReadDs64(TStream& Stream, int64_t FileSize, TContainerTagInfo& Info) {
  uint8_t d[36];
  if (FileSize < 12 + 36 || !ReadAt(Stream, 12, d, sizeof d) || !IDIs(d, "ds64")) return;
  uint32_t size = LE32(d + 4);
  if (size < 28 || size > static_cast<uint64_t>(FileSize - 20)) return;
  Info.HasDs64 = true;
  Info.Ds64DataOffset = 20;
  Info.Ds64RiffSize = LE64(d + 8);
  Info.Ds64DataSize = LE64(d + 16);
  Info.Ds64SampleCount = LE64(d + 24);
  Info.Ds64TableLength = LE32(d + 32);
}

void FindChunkTag(TStream& Stream, int64_t FileSize, TContainerTagInfo& Info) {
  uint8_t h[12];
  if (!ReadAt(Stream, 0, h, 12)) {
    Info.Damaged = true;
    return;
  }
  std::memcpy(Info.FormType, h + 8, 4);
  Info.SizeField = Info.BigEndian ? BE32(h + 4) : LE32(h + 4);
  Info.ContainerSize = Info.SizeField;
  if (Info.Kind == sftRF64) {
    ReadDs64(Stream, FileSize, Info);
    if (Info.SizeField == 0xFFFFFFFFu) {
      Info.Has64BitSize = true;
      if (Info.HasDs64)
        Info.ContainerSize = Info.Ds64RiffSize;
      else
        Info.Damaged = true;  // the real sizes are missing
      // Writers that never went back to fill in the ds64 table leave it all ones; no size can
      // be worked out from that, and a grown size would wrap.
      Info.SizesUnknown = Info.HasDs64 && (Info.Ds64RiffSize == UINT64_MAX ||
                                           Info.Ds64DataSize == UINT64_MAX);
    }
  }
  // Writers that stream a WAVE cannot go back to fill in its size and leave it all ones: the
  // chunks then run to the end of the file, however large it is.
  const bool streamed = Info.Kind == sftWAVE && Info.SizeField == 0xFFFFFFFFu;
  // The chunks end where the container says, unless the file is shorter; a container size that
  // cannot even hold its form type is damaged, and then the whole file is walked.
  if (Info.ContainerSize < 4) Info.Damaged = true;
  if (Info.Damaged || streamed || Info.ContainerSize > static_cast<uint64_t>(FileSize - 8))
    Info.BodyEnd = FileSize;
  else
    Info.BodyEnd = static_cast<int64_t>(Info.ContainerSize) + 8;
  Info.ChunksEnd = 12;

  bool formOk = Info.Kind == sftAIFF ? (IDIs(Info.FormType, "AIFF") || IDIs(Info.FormType, "AIFC"))
                                     : IDIs(Info.FormType, "WAVE");
  if (!formOk) return;

  const uint64_t* ds64Data = Info.HasDs64 ? &Info.Ds64DataSize : nullptr;
  TChunkWalker walker(Stream, 12, Info.BodyEnd, Info.BigEndian, ds64Data);
  TChunk chunk;
  struct TTagChunk {
    TChunk Chunk;
    bool HoldsTag;
    id3header::THeader Header;
  };
  // A chunk holds a tag when an "ID3" header starts its data, also one the reader refuses: that
  // chunk is then the tag that the reader and a save refuse.
  const auto holding = [&](const TChunk& c) {
    uint8_t t[10];
    TTagChunk found{c, false, {}};
    if (c.SizeField >= 10 && ReadAt(Stream, c.DataOffset, t, 10) && std::memcmp(t, "ID3", 3) == 0) {
      found.HoldsTag = true;
      found.Header = id3header::JudgeAt(Stream, c.DataOffset);
    }
    return found;
  };
  // Readers that take the first chunk holding a tag show its frames; an empty chunk, or one
  // holding anything else, in front of it is no tag. Without one, the first tag chunk is the
  // one a save writes into. Every tag chunk is listed by its place, and only those up to the
  // first holding a tag are looked into: a file may hold thousands.
  TTagChunk first{}, tagged{};
  size_t count = 0, taggedIndex = 0;
  bool found = false;
  const auto take = [&](const TChunk& c) {
    Info.OtherTagChunks.push_back({c.Offset, c.Next});
    ++count;
    if (found) return;
    TTagChunk t = holding(c);
    if (count == 1) first = t;
    if (t.HoldsTag) {
      tagged = t;
      taggedIndex = count - 1;
      found = true;
    }
  };
  for (;;) {
    TChunkWalker::TStep step = walker.Next(chunk);
    if (step == TChunkWalker::wsEnd) break;
    if (step == TChunkWalker::wsDamaged) {
      Info.Damaged = true;
      // A tag chunk that the end of the file cuts off still shows the frames that are there,
      // as a tag cut off at the start of an MP3 does; the walker has filled in the chunk when
      // it could read its header.
      if (chunk.Offset == walker.Position() && IsTagChunkID(chunk.ID)) take(chunk);
      break;
    }
    Info.ChunksEnd = chunk.Next;
    if (IsTagChunkID(chunk.ID)) take(chunk);
  }
  // Whole chunks up to the end of the file say how large the container of a streamed WAVE is;
  // bytes after them that make no chunk (a header cut off) leave it unknown.
  if (streamed && !Info.Damaged) {
    if (Info.ChunksEnd == FileSize)
      Info.ContainerSize = static_cast<uint64_t>(FileSize - 8);
    else
      Info.SizesUnknown = true;
  }
  if (count == 0) return;
  const TTagChunk& used = found ? tagged : first;
  const size_t usedIndex = found ? taggedIndex : 0;
  Info.OtherTagChunks.erase(Info.OtherTagChunks.begin() + static_cast<std::ptrdiff_t>(usedIndex));
  const TChunk& c = used.Chunk;
  Info.HasTagChunk = true;
  std::memcpy(Info.TagChunkID, c.ID, 4);
  Info.TagChunkOffset = c.Offset;
  Info.TagChunkSize = c.SizeField;
  Info.TagChunkPadMissing = c.PadMissing;
  Info.TagOffset = c.DataOffset;
  StoreTag(used.HoldsTag, used.Header, Info);
}

void FindDSFTag(TStream& Stream, int64_t FileSize, TContainerTagInfo& Info) {
  uint8_t h[28];
  if (!ReadAt(Stream, 0, h, 28)) {
    Info.Damaged = true;
    return;
  }
  Info.DSFChunkSize = LE64(h + 4);
  Info.DSFTotalSize = LE64(h + 12);
  Info.DSFMetadataPointer = LE64(h + 20);
  const uint64_t size = static_cast<uint64_t>(FileSize);

  // The audio ends with the "data" chunk after "fmt "; a pointer into it is not a tag's place.
  uint8_t c[12];
  uint64_t fmtAt = Info.DSFChunkSize;
  if (fmtAt >= 28 && fmtAt <= size - 12 && ReadAt(Stream, static_cast<int64_t>(fmtAt), c, 12) &&
      IDIs(c, "fmt ")) {
    uint64_t fmtSize = LE64(c + 4);
    if (fmtSize >= 12 && fmtSize <= size - fmtAt) {
      uint64_t dataAt = fmtAt + fmtSize;
      if (dataAt <= size - 12 && ReadAt(Stream, static_cast<int64_t>(dataAt), c, 12) &&
          IDIs(c, "data")) {
        uint64_t dataSize = LE64(c + 4);
        if (dataSize >= 12 && dataSize <= size - dataAt) Info.DSFAudioEnd = dataAt + dataSize;
      }
    }
  }
  const uint64_t pointer = Info.DSFMetadataPointer;
  if (Info.DSFAudioEnd == 0 || Info.DSFTotalSize > size || Info.DSFTotalSize < Info.DSFAudioEnd ||
      pointer > size || (pointer != 0 && pointer < Info.DSFAudioEnd))
    Info.Damaged = true;
  if (pointer == 0 || pointer > size) return;
  Info.TagOffset = static_cast<int64_t>(pointer);
  uint8_t t[10];
  if (pointer <= size - 10 && ReadAt(Stream, Info.TagOffset, t, 10) &&
      std::memcmp(t, "ID3", 3) == 0)
    StoreTag(true, id3header::JudgeAt(Stream, Info.TagOffset), Info);
}

}  // namespace

TSourceFileType ProbeContainer(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t sig[4];
  TSourceFileType kind = sftUnknown;
  if (ReadAt(Stream, 0, sig, 4)) {
    if (IDIs(sig, "RIFF"))
      kind = sftWAVE;
    else if (IDIs(sig, "RF64"))
      kind = sftRF64;
    else if (IDIs(sig, "FORM"))
      kind = sftAIFF;
    else if (IDIs(sig, "DSD "))
      kind = sftDSF;
  }
  Stream.SetPosition(pos);
  return kind;
}

TLeadingTag FindLeadingTag(TStream& Stream, const std::string& FileName) {
  TLeadingTag found;
  const int64_t pos = Stream.Position(), size = Stream.Size();
  uint8_t sig[3];
  int64_t tagAt = -1;
  if (size == 0) {
    found.Verdict = lvMPEG;
  } else if (size >= 3 && ReadAt(Stream, 0, sig, 3) && std::memcmp(sig, "ID3", 3) == 0) {
    found.Verdict = lvMPEG;
    found.HasTag = true;
  } else if (AudioFrameConfirmedAt(Stream, 0)) {
    found.Verdict = lvMPEG;
  } else if (StartsAnotherFormat(Stream)) {
    found.Verdict = lvOtherKind;
  } else {
    // Two frame headers that agree turn up in junk now and then (once in some 100,000 random
    // prefixes of a few kilobytes): the search goes on past a pair that starts no run, within
    // the range it looks through in all.
    TMPEGFrameSearch search(Stream, 0);
    for (;;) {
      const bool framed = search.Next();
      tagAt = search.FirstTagOffset();
      if (!framed) {
        // The end of the data cuts a tag off, and with it whatever audio followed: the tag is
        // read as one cut off at the start of the data is, and where it ends is as unknown.
        if (tagAt > 0 && id3header::JudgeAt(Stream, tagAt).TagSize > static_cast<uint64_t>(size - tagAt)) {
          found.HasTag = true;
          found.TagOffset = tagAt;
          found.Verdict = OnlyTagLeftoversInFront(Stream, tagAt) ? lvMPEG : lvAmbiguous;
        }
        break;
      }
      const int64_t frameAt = search.FrameOffset();
      // Two frames in a row turn up in other data often enough; a third makes it audio. A tag
      // in front of a confirmed frame needs no more.
      if (tagAt > 0 || MPEGFramesInARow(Stream, frameAt, kJunkAudioFrames) >= kJunkAudioFrames) {
        found.HasTag = tagAt > 0;
        found.TagOffset = std::max<int64_t>(tagAt, 0);
        found.Verdict = OnlyTagLeftoversInFront(Stream, tagAt > 0 ? tagAt : frameAt) ? lvMPEG
                                                                                     : lvAmbiguous;
        break;
      }
    }
  }
  found.Accepted = found.Verdict == lvMPEG ||
                   (found.Verdict == lvAmbiguous && NameSaysMPEGAudio(FileName));
  Stream.SetPosition(pos);
  return found;
}

bool TrailingTagAccepted(TStream& Stream, int64_t DataEnd, const std::string& FileName) {
  const int64_t pos = Stream.Position();
  TStreamWindow front(Stream, 0, DataEnd);
  const bool accepted = ProbeContainer(front) == sftUnknown &&
                        (FindLeadingTag(front, FileName).Accepted || id3container::StartsTrailingTagFormat(front));
  Stream.SetPosition(pos);
  return accepted;
}

bool NameSaysMPEGAudio(const std::string& FileName) {
  const size_t slash = FileName.find_last_of('/');
  const std::string base = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = base.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "mp3" || ext == "mp2" || ext == "mp1" || ext == "mpga" || ext == "mpa";
}

TContainerTagInfo FindContainerTag(TStream& Stream) {
  TContainerTagInfo info;
  int64_t pos = Stream.Position();
  int64_t fileSize = Stream.Size();
  info.Kind = fileSize >= 4 ? ProbeContainer(Stream) : sftUnknown;
  info.BigEndian = info.Kind == sftAIFF;
  if (info.Kind == sftDSF)
    FindDSFTag(Stream, fileSize, info);
  else if (info.Kind != sftUnknown)
    FindChunkTag(Stream, fileSize, info);
  Stream.SetPosition(pos);
  return info;
}
