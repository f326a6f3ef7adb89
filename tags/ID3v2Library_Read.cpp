// Reading a tag from a file, a stream or memory.
//
// Where the tag is looked for: LocateTag is the one place that decides where, in the data handed
// to LoadFromStream, the tag to be read starts. Bare tags and MPEG files carry it at the start
// position. Container formats (RIFF/WAVE, RF64, AIFF/AIFC, DSF) plug in inside LocateTag, after
// the "ID3" test at the start position: a container recognised by its signature at Start sets
// FSourceFileType, reads its audio attributes when ParseAudioAttributes is set, walks to its tag
// chunk and either leaves the stream at the chunk's "ID3" header and returns true, or sets
// Result to 1 (no tag) and returns false. Container walks use absolute positions, so containers
// are only recognised when Start is 0, as is a tag behind leading junk in front of MPEG audio.
//
// Audio attributes of the data after the tag (the MPEG frame search from the absolute offset
// Size) belong at the end of LoadFromStream, where a comment marks the spot; they run whatever
// the result was.
//
// The tag body is parsed through a window on the stream, each frame body read once into its
// frame. For a 2.2 or 2.3 tag with the unsynchronisation flag, the flag covers the whole tag body
// and the frame sizes count the bytes after its removal, so that body is read into memory and
// the flag's effect removed from all of it before any frame is cut out; the
// frames of such a tag then hold plain bodies (see ID3v2Library_Transforms.cpp).
//
// A header that ID3v2TagHeader.h refuses gives its result (8 for a version other than 2, 3 and 4;
// 7, no frames, for size bytes that are not syncsafe, a revision byte of 0xFF or a flag the
// version does not define):
// where its frames end is unknown, and the writers refuse it with the same result. A frame area that runs past the end of the data is read as far as
// it goes: the frames that are there whole are kept, one cut short is dropped. Saving into such
// data is refused where the tag is placed (7), as the tag's end is unknown there too and a guess
// would let a save write over the audio behind it.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/FileUtil.h"
#include "platform/TextConv.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"
#include "tags/ID3v2TagHeader.h"

namespace {

uint32_t BE32(const uint8_t* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint32_t SyncSafe32(const uint8_t* b) {
  uint32_t v;
  DecodeSyncSafeInteger(b, 4, v);
  return v;
}

struct TV22Mapping {
  char From[4];
  char To[5];
};

constexpr TV22Mapping kV22Table[] = {
    {"PIC", "APIC"}, {"TYE", "TYER"}, {"TCO", "TCON"}, {"BUF", "RBUF"}, {"CNT", "PCNT"},
    {"COM", "COMM"}, {"CRA", "AENC"}, {"CRM", "ENCR"}, {"ETC", "ETCO"}, {"EQU", "EQUA"},
    {"GEO", "GEOB"}, {"IPL", "TIPL"}, {"LNK", "LINK"}, {"MCI", "MCDI"}, {"MLL", "MLLT"},
    {"POP", "POPM"}, {"REV", "RVRB"}, {"RVA", "RVAD"}, {"SLT", "SYLT"}, {"STC", "SYTC"},
    {"TAL", "TALB"}, {"TBP", "TBPM"}, {"TCM", "TCOM"}, {"TCR", "TCOP"}, {"TDA", "TDAT"},
    {"TDY", "TDLY"}, {"TEN", "TENC"}, {"TFT", "TFLT"}, {"TIM", "TIME"}, {"TKE", "TKEY"},
    {"TLA", "TLAN"}, {"TLE", "TLEN"}, {"TMT", "TMED"}, {"TOA", "TOPE"}, {"TOF", "TOFN"},
    {"TOL", "TOLY"}, {"TOR", "TORY"}, {"TOT", "TOAL"}, {"TDR", "TRDA"}, {"TRD", "TRDA"},
    {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TP3", "TPE3"}, {"TP4", "TPE4"}, {"TPA", "TPOS"},
    {"TPB", "TPUB"}, {"TRC", "TSRC"}, {"TRK", "TRCK"}, {"TSI", "TSIZ"}, {"TSS", "TSSE"},
    {"TT1", "TIT1"}, {"TT2", "TIT2"}, {"TT3", "TIT3"}, {"TXT", "TEXT"}, {"TXX", "TXXX"},
    {"UFI", "UFID"}, {"ULT", "USLT"}, {"WAF", "WOAF"}, {"WAR", "WOAR"}, {"WAS", "WOAS"},
    {"WCM", "WCOM"}, {"WCP", "WCOP"}, {"WPB", "WPUB"}, {"WXX", "WXXX"},
    // Frames that later taggers put into 2.2 tags (sort orders, compilation, grouping,
    // movement, podcast fields); other readers convert them too, so a save must keep them.
    {"TCP", "TCMP"}, {"TST", "TSOT"}, {"TSA", "TSOA"}, {"TSP", "TSOP"}, {"TS2", "TSO2"},
    {"TSC", "TSOC"}, {"GP1", "GRP1"}, {"MVN", "MVNM"}, {"MVI", "MVIN"}, {"PCS", "PCST"},
    {"TCT", "TCAT"}, {"TDS", "TDES"}, {"TID", "TGID"}, {"WFD", "WFED"},
};

// Where a 2.4 frame of Size bytes, whose header ends at HeaderEnd, leaves the reader: the next
// frame's identifier, the start of the padding or the exact end of the frame area.
bool LandsOnFrameBoundary(TStream& S, int64_t HeaderEnd, uint32_t Size) {
  const int64_t at = HeaderEnd + Size, end = S.Size();
  if (at == end) return true;
  if (at > end) return false;
  uint8_t b[4] = {0, 0, 0, 0};
  const int64_t back = S.Position();
  const size_t n = static_cast<size_t>(std::min<int64_t>(4, end - at));
  const bool read = S.SetPosition(at) && S.Read(b, n) == n;
  S.SetPosition(back);
  if (!read) return false;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
  return n == 4 && ValidFrameID({b[0], b[1], b[2], b[3]});
}

// Copies Count bytes from the stream's position into the frame body; false when fewer were there.
bool ReadBody(TStream& S, TID3v2Frame& F, uint32_t Count) {
  int64_t avail = std::max<int64_t>(0, S.Size() - S.Position());
  size_t n = static_cast<size_t>(std::min<int64_t>(Count, avail));
  F.Stream.Clear();
  F.Stream.SetSize(static_cast<int64_t>(n));
  size_t got = n ? S.Read(F.Stream.Memory(), n) : 0;
  F.Stream.SetSize(static_cast<int64_t>(got));
  F.Stream.SetPosition(0);
  F.Size = static_cast<uint32_t>(got);
  return got == Count;
}

}  // namespace

uint32_t GetID3v2SizeFromMemory(const void* Address) {
  const uint8_t* b = static_cast<const uint8_t*>(Address);
  if (!b || std::memcmp(b, ID3v2Signature, 3) != 0) return 0;
  return SyncSafe32(b + 6) + 10;
}

uint32_t GetID3v2SizeFromStream(TStream& Stream) {
  int64_t pos = Stream.Position();
  uint8_t b[10];
  bool ok = Stream.ReadBuffer(b, 10);
  Stream.SetPosition(pos);
  return ok ? GetID3v2SizeFromMemory(b) : 0;
}

bool CheckID3Signature(TStream& Stream) {
  uint8_t b[3];
  return Stream.ReadBuffer(b, 3) && std::memcmp(b, ID3v2Signature, 3) == 0;
}

int TID3v2Tag::LoadFromFile(const std::string& Name) {
  Clear();
  Loaded = false;
  TFileStream file;
  if (!file.Open(Name, O_RDONLY)) return ID3V2LIBRARY_ERROR_OPENING_FILE;
  // Others may read while we do, but a writer holding the file exclusively keeps us out.
  // (A file system without locks lets everyone in.)
  if (::flock(file.Handle(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return ID3V2LIBRARY_ERROR_OPENING_FILE;
  int result = LoadFromStream(file);
  if (result < 4) FileName = Name;
  return result;
}

int TID3v2Tag::LoadFromMemory(const void* MemoryAddress) {
  if (!MemoryAddress) return ID3V2LIBRARY_ERROR_NO_TAG_FOUND;
  uint32_t size = GetID3v2SizeFromMemory(MemoryAddress);
  if (size == 0) return ID3V2LIBRARY_ERROR_NO_TAG_FOUND;
  try {
    TMemoryStream s(MemoryAddress, size);
    return LoadFromStream(s);
  } catch (const std::exception&) {
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  }
}

int TID3v2Tag::LoadFromMemory(const void* MemoryAddress, size_t Length) {
  if (!MemoryAddress || Length < 10) return ID3V2LIBRARY_ERROR_NO_TAG_FOUND;
  uint32_t size = GetID3v2SizeFromMemory(MemoryAddress);
  if (size == 0) return ID3V2LIBRARY_ERROR_NO_TAG_FOUND;
  try {
    TMemoryStream s(MemoryAddress, std::min<size_t>(size, Length));
    return LoadFromStream(s);
  } catch (const std::exception&) {
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  }
}

bool TID3v2Tag::LocateTag(TStream& TagStream, int64_t Start, int& Result) {
  if (TagStream.SetPosition(Start) && CheckID3Signature(TagStream)) {
    TagStream.SetPosition(Start);
    return true;
  }
  // Container formats are recognised here (see the top of this file).
  if (Start == 0 && LocateContainerTag(*this, TagStream)) return true;
  if (Start == 0 && FSourceFileType == sftUnknown && LocateTagBehindJunk(TagStream)) return true;
  Result = ID3V2LIBRARY_ERROR_NO_TAG_FOUND;
  return false;
}

int TID3v2Tag::LoadFromStream(TStream& TagStream) {
  int result = ID3V2LIBRARY_ERROR_UNKNOWN;
  Loaded = false;
  Clear();
  try {
    int64_t start = TagStream.Position();
    if (start >= 0 && LocateTag(TagStream, start, result)) result = ReadTag(TagStream);
  } catch (const std::exception&) {
    result = ID3V2LIBRARY_ERROR_UNKNOWN;
  }
  if (result != ID3V2LIBRARY_SUCCESS) {
    // Whatever was read of a tag that failed is no tag.
    Loaded = false;
    if (result != ID3V2LIBRARY_ERROR_NO_TAG_FOUND) DeleteAllFrames();
  }
  // Audio attributes of the data after the tag are read here (see the top of this file).
  ReadTagMPEGAttributes(*this, TagStream);
  return result;
}

int TID3v2Tag::ReadTag(TStream& TagStream) {
  uint8_t h[10];
  if (!TagStream.ReadBuffer(h, 5) || std::memcmp(h, ID3v2Signature, 3) != 0)
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  MajorVersion = h[3];
  MinorVersion = h[4];
  if (id3header::Judge(h, 5).Result == ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION)
    return ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION;
  if (!TagStream.ReadBuffer(h + 5, 5)) return ID3V2LIBRARY_ERROR_UNKNOWN;
  Flags = h[5];
  Unsynchronised = Flags & 0x80;
  if (MajorVersion == 2) {
    Compressed = Flags & 0x40;
  } else {
    ExtendedHeader = Flags & 0x40;
    Experimental = Flags & 0x20;
    FooterPresent = Flags & 0x10;
  }
  CodedSize = BE32(h + 6);
  Size = SyncSafe32(h + 6) + 10;
  FPosition = TagStream.Position() - 10;

  // See the top of this file.
  const int64_t avail = std::max<int64_t>(0, TagStream.Size() - TagStream.Position());
  if (const int judged = id3header::Judge(h, 10).Result; judged != ID3V2LIBRARY_SUCCESS) {
    Size = 0;
    return judged;
  }
  const bool cutShort = Size - 10 > avail;
  const int64_t start = TagStream.Position();
  // Frames read their bodies straight from the stream; only a body that must lose its
  // unsynchronisation as a whole is copied into memory first.
  TStreamWindow window(TagStream, start, cutShort ? avail : Size - 10);
  TMemoryStream plain;
  TStream* bodyStream = &window;
  if (Unsynchronised && MajorVersion <= 3) {
    std::vector<uint8_t> bytes(static_cast<size_t>(window.Size()));
    if (!bytes.empty() && window.Read(bytes.data(), bytes.size()) != bytes.size())
      return ID3V2LIBRARY_ERROR_READING_FILE;
    plain.Swap(bytes);
    RemoveUnsynchronisationInPlace(plain);
    plain.SetPosition(0);
    bodyStream = &plain;
  }
  TStream& body = *bodyStream;

  if (ExtendedHeader) ReadExtendedHeader(body);
  for (;;) {
    const int before = FrameCount;
    if (!ReadFrame(body)) {
      // Where the data ends inside the tag, a frame it cuts is not the frame that was written.
      if (cutShort && FrameCount > before) DeleteFrame(FrameCount - 1);
      break;
    }
    if (body.Position() >= body.Size()) break;
  }
  TagStream.SetPosition(start + window.Size());  // after the tag, as a whole read left it
  Loaded = true;
  return ID3V2LIBRARY_SUCCESS;
}

bool TID3v2Tag::ReadExtendedHeader(TStream& S) {
  uint8_t b[4];
  if (!S.ReadBuffer(b, 4)) return false;
  S.Seek(-4, soCurrent);
  if (ValidFrameID({b[0], b[1], b[2], b[3]})) {
    // The header flag was wrong: a frame follows right away.
    ExtendedHeader = false;
    return true;
  }
  if (MajorVersion == 3) {
    auto& x = *ExtendedHeader3;
    uint8_t f[2];
    if (!S.ReadBuffer(b, 4)) return false;
    x.CodedSize = BE32(b);
    x.DecodeExtendedHeaderSize();
    if (!S.ReadBuffer(f, 2)) return false;
    x.Flags = static_cast<uint16_t>(f[0] | (f[1] << 8));
    x.DecodeExtendedHeaderFlags();
    x.Data.Clear();
    if (x.Size > 2) {
      int64_t n = std::min<int64_t>(x.Size - 2, std::max<int64_t>(0, S.Size() - S.Position()));
      if (!x.Data.CopyFrom(S, n)) return false;
      x.Data.SetPosition(0);
      if (n < x.Size - 2) return false;
    }
    return true;
  }
  if (MajorVersion == 4) {
    auto& x = *ExtendedHeader4;
    if (!S.ReadBuffer(b, 4)) return false;
    x.CodedSize = BE32(b);
    x.DecodeExtendedHeaderSize();
    if (!S.ReadBuffer(&x.FlagBytes, 1) || !S.ReadBuffer(&x.Flags, 1)) return false;
    x.DecodeExtendedHeaderFlags();
    x.CalculateExtendedFlagsDataSize();
    x.ExtendedFlagsData.assign(x.ExtendedFlagsDataSize, 0);
    if (!S.ReadBuffer(x.ExtendedFlagsData.data(), x.ExtendedFlagsDataSize)) return false;
    x.DecodeExtendedHeaderFlagData();
    return true;
  }
  return false;
}

bool TID3v2Tag::ReadFrame(TStream& S) {
  TFrameID id{0, 0, 0, 0};
  bool ok;
  if (MajorVersion == 2) {
    if (!S.ReadBuffer(id.data(), 3)) return false;
    ok = ValidFrameID22(id);
  } else {
    if (!S.ReadBuffer(id.data(), 4)) return false;
    ok = ValidFrameID(id);
    if (!ok) {
      // Some taggers wrote three-character identifiers into 2.3 and 2.4 tags.
      id = {0, 0, 0, 0};
      S.Seek(-4, soCurrent);
      if (!S.ReadBuffer(id.data(), 3)) return false;
      ok = ValidFrameID22(id);
      FStrangeTag = true;
    }
  }
  if (!ok) {
    if (!S.ReadBuffer(id.data(), 4)) return false;
    ok = ValidFrameID(id);
  }
  if (!ok) return false;
  int index = AddFrame(id);
  if (index > -1) return ReadFrameData(S, index);
  return true;
}

bool TID3v2Tag::ReadFrameData(TStream& S, int FrameIndex) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  TID3v2Frame& f = *Frames[FrameIndex];
  uint8_t b[6];

  if (FStrangeTag || MajorVersion == 2) {
    uint32_t size;
    if (FStrangeTag) {
      S.Seek(f.ID[3] == 0 ? 4 : 3, soCurrent);
      if (!S.ReadBuffer(b, 3)) return false;
      size = b[0] | (b[1] << 8) | (b[2] << 16);
    } else {
      if (!S.ReadBuffer(b, 3)) return false;
      size = (b[0] << 16) | (b[1] << 8) | b[2];
    }
    if (size == 0 || size > Size) return true;
    f.Unsynchronised = false;  // a 2.2 tag's unsynchronisation was removed with the body's
    bool complete = ReadBody(S, f, size);
    ConvertFrameID22(FrameIndex);
    return complete;
  }

  if (!S.ReadBuffer(b, 6)) return false;
  uint32_t size = MajorVersion == 4 ? SyncSafe32(b) : BE32(b);
  // A widely used player wrote 2.4 frame sizes as plain numbers, in some tags only for some
  // frames. The plain reading is taken, frame by frame, only when the syncsafe one does not end
  // where a frame, the padding or the frame area begins and the plain one does.
  if (MajorVersion == 4 && size != BE32(b) && !LandsOnFrameBoundary(S, S.Position(), size) &&
      LandsOnFrameBoundary(S, S.Position(), BE32(b)))
    size = BE32(b);
  if (size == 0 || size > Size) return true;
  f.Flags = static_cast<uint16_t>((b[4] << 8) | b[5]);

  // The extra bytes after the header count in the frame size. A frame too small to hold them
  // is kept empty and reading goes on after it.
  uint32_t extra = 0;
  if (MajorVersion == 3) {
    f.DecodeFlags3();
    f.Unsynchronised = false;  // see the top of this file
    extra = (f.Compressed ? 4 : 0) + (f.Encrypted ? 1 : 0) + (f.GroupingIdentity ? 1 : 0);
  } else {
    f.DecodeFlags4();
    extra = (f.GroupingIdentity ? 1 : 0) + (f.Encrypted ? 1 : 0) + (f.DataLengthIndicator ? 4 : 0);
  }
  if (extra > size) {
    S.Seek(size, soCurrent);
    return S.Position() <= S.Size();
  }
  uint8_t x[4];
  if (MajorVersion == 3) {
    if (f.Compressed) {
      // The 2.3 decompressed size is a plain 32-bit number.
      if (!S.ReadBuffer(x, 4)) return false;
      f.DataLengthIndicatorValue = BE32(x);
      f.DataLengthIndicator = true;
    }
    if (f.Encrypted && !S.ReadBuffer(&f.EncryptionMethod, 1)) return false;
    if (f.GroupingIdentity && !S.ReadBuffer(&f.GroupIdentifier, 1)) return false;
  } else {
    if (f.GroupingIdentity && !S.ReadBuffer(&f.GroupIdentifier, 1)) return false;
    if (f.Encrypted && !S.ReadBuffer(&f.EncryptionMethod, 1)) return false;
    if (f.DataLengthIndicator) {
      if (!S.ReadBuffer(x, 4)) return false;
      f.DataLengthIndicatorValue = SyncSafe32(x);
    }
  }
  return ReadBody(S, f, size - extra);
}

bool TID3v2Tag::ConvertFrameID22(int FrameIndex) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  TID3v2Frame& f = *Frames[FrameIndex];
  if (f.ID[3] != 0) return false;
  for (const auto& m : kV22Table) {
    if (std::memcmp(f.ID.data(), m.From, 3) == 0) {
      std::memcpy(f.ID.data(), m.To, 4);
      if (std::memcmp(m.From, "PIC", 3) == 0) ConvertPICToAPIC(FrameIndex);
      return true;
    }
  }
  return false;
}

bool TID3v2Tag::ConvertPICToAPIC(int FrameIndex) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  TID3v2Frame& f = *Frames[FrameIndex];
  if (f.Stream.ByteCount() == 0) return false;
  try {
    const uint8_t* p = f.Stream.Memory();
    const size_t n = f.Stream.ByteCount();
    size_t pos = 0;
    uint8_t encoding = p[pos++];
    std::string format;
    for (int i = 0; i < 3 && pos < n; ++i, ++pos)
      if (p[pos] != 0) format.push_back(static_cast<char>(std::toupper(p[pos])));
    uint8_t pictureType = pos < n ? p[pos++] : 0;

    std::string description;
    if (encoding == 0 || encoding == 3) {
      size_t end = pos;
      while (end < n && p[end] != 0) ++end;
      std::string raw(reinterpret_cast<const char*>(p + pos), end - pos);
      // A round trip through UTF-16 replaces malformed UTF-8.
      description = encoding == 0 ? platform::Cp1252ToUtf8(raw)
                                  : platform::Utf16ToUtf8(platform::Utf8ToUtf16(raw));
      pos = end < n ? end + 1 : end;
    } else if (encoding == 1 || encoding == 2) {
      bool bigEndian = encoding == 2;
      // Only FF FE and FE FF are marks; without one the text is little-endian.
      if (encoding == 1 && pos + 2 <= n &&
          ((p[pos] == 0xFF && p[pos + 1] == 0xFE) || (p[pos] == 0xFE && p[pos + 1] == 0xFF))) {
        bigEndian = p[pos] == 0xFE;
        pos += 2;
      }
      size_t end = pos;
      while (end + 1 < n && !(p[end] == 0 && p[end + 1] == 0)) end += 2;
      description = platform::Utf16BytesToUtf8(p + pos, std::min(end, n) - pos, bigEndian);
      pos = end + 1 < n ? end + 2 : n;
    }
    TMemoryStream picture(p + std::min(pos, n), n - std::min(pos, n));

    std::string mime = format;
    if (format == "JPG") mime = "image/jpeg";
    else if (format == "PNG") mime = "image/png";
    else if (format == "GIF") mime = "image/gif";
    else if (format == "BMP") mime = "image/bmp";
    return SetUnicodeCoverPictureFromStream(FrameIndex, description, picture, mime, pictureType);
  } catch (const std::exception&) {
    return false;
  }
}
