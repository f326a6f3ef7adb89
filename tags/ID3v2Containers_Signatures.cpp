// The starts of other formats. Most files of another kind that hold MPEG audio carry more in
// front of it than MP3s ever do, and are told apart by that (ID3v2Containers_Junk.cpp); these
// are the kinds whose header can be as short as the end of a cut-off frame, or as plain as text
// or zeros. An archive holding a tagged MP3 has the MP3 behind its header, and a tag written in
// front of the archive, or over the inner file, breaks it.
#include <algorithm>
#include <string_view>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"

namespace {

using namespace std::string_view_literals;
using id3container::BE16;
using id3container::BE32;
using id3container::LE16;
using id3container::LE32;

// The first bytes of the data, and its size.
struct THead {
  const std::vector<uint8_t>& Bytes;
  int64_t FileSize;
  bool Has(int64_t Offset, std::string_view Sig) const {
    return Offset >= 0 &&
           Offset + static_cast<int64_t>(Sig.size()) <= static_cast<int64_t>(Bytes.size()) &&
           std::equal(Sig.begin(), Sig.end(), Bytes.begin() + Offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  }
  const uint8_t* At(int64_t Offset, int64_t Count) const {
    return Offset >= 0 && Offset + Count <= static_cast<int64_t>(Bytes.size()) ? Bytes.data() + Offset
                                                                             : nullptr;
  }
};

// Checks of more of a header whose first bytes alone turn up in junk often enough.
using TConfirm = bool (*)(const THead&);

struct TSignature {
  int64_t Offset;
  std::string_view Bytes;
  TConfirm Confirms = nullptr;
};

// RIFF and FORM files other than the containers a tag goes into.
bool NotWave(const THead& H) { return !H.Has(8, "WAVE"sv); }
bool NotAiff(const THead& H) { return !H.Has(8, "AIFF"sv) && !H.Has(8, "AIFC"sv); }

// A QuickTime atom: its size runs to the end of the file (0), is given in 64 bits (1), or fits.
bool AtomSize(const THead& H) {
  const uint8_t* p = H.At(0, 16);
  if (!p) p = H.At(0, 8);
  if (!p) return false;
  const uint64_t size = BE32(p);
  if (size == 0) return true;
  if (size == 1) {
    const uint8_t* q = H.At(8, 8);
    if (!q) return false;
    const uint64_t large = (static_cast<uint64_t>(BE32(q)) << 32) | BE32(q + 4);
    return large >= 16 && large <= static_cast<uint64_t>(H.FileSize);
  }
  return size >= 8 && size <= static_cast<uint64_t>(H.FileSize);
}

// A binary cpio header (the magic in the byte order of the machine that wrote it): a file
// type in the mode, a link, and a name that ends where its size says.
bool CpioHeader(const THead& H, bool BigEndian) {
  const uint8_t* h = H.At(0, 26);
  if (!h) return false;
  const auto word = [&](int Offset) { return BigEndian ? BE16(h + Offset) : LE16(h + Offset); };
  const unsigned type = word(6) & 0170000;
  const unsigned nameSize = word(20);
  if (type != 0140000 && type != 0120000 && type != 0100000 && type != 060000 &&
      type != 040000 && type != 020000 && type != 010000)
    return false;
  if (word(12) == 0 || nameSize < 2) return false;
  const uint8_t* name = H.At(26, nameSize);
  return name && name[nameSize - 1] == 0 &&
         std::none_of(name, name + nameSize - 1, [](uint8_t b) { return b == 0; });
}
bool CpioLE(const THead& H) { return CpioHeader(H, false); }
bool CpioBE(const THead& H) { return CpioHeader(H, true); }

bool BzipBlockSize(const THead& H) {
  const uint8_t* d = H.At(3, 1);
  return d && *d >= '1' && *d <= '9';
}

// A DOS stub that leads to a Windows, OS/2 or VxD header.
bool ExecutableHeader(const THead& H) {
  const uint8_t* p = H.At(0x3C, 4);
  if (!p) return false;
  const int64_t at = LE32(p);
  return at >= 0x40 && (H.Has(at, "PE\0\0"sv) || H.Has(at, "NE"sv) || H.Has(at, "LE"sv) ||
                        H.Has(at, "LX"sv));
}

bool SunAuHeader(const THead& H) {
  const uint8_t* p = H.At(4, 4);
  return p && BE32(p) >= 24;
}

bool MidiHeader(const THead& H) {
  const uint8_t* p = H.At(4, 4);
  return p && BE32(p) == 6;
}

bool SidVersion(const THead& H) {
  const uint8_t* p = H.At(4, 2);
  return p && BE16(p) >= 1 && BE16(p) <= 4;
}

// MPEG transport streams: a sync byte at the start of each of the first three packets.
bool TransportStream(const THead& H) { return H.Has(188, "\x47"sv) && H.Has(376, "\x47"sv); }
bool TimestampedTransportStream(const THead& H) {
  return H.Has(196, "\x47"sv) && H.Has(388, "\x47"sv);
}

// Offsets past the first bytes (tar, ISO 9660, the tracker modules) are where those formats put
// their marks; the QuickTime atoms are matched by their type, which follows the atom's size.
constexpr TSignature kSignatures[] = {
    // archives and compressed data
    {257, "ustar"sv},
    {0, "070707"sv},  // cpio, portable ASCII
    {0, "070701"sv},  // cpio, new ASCII
    {0, "070702"sv},  // cpio, new ASCII with checksums
    {0, "\xC7\x71"sv, CpioLE},  // cpio, binary
    {0, "\x71\xC7"sv, CpioBE},
    {0, "!<arch>\n"sv},
    {32769, "CD001"sv},  // ISO 9660: the first volume descriptor after the system area
    {0, "PK\x03\x04"sv},
    {0, "PK\x05\x06"sv},  // an empty ZIP
    {0, "PK\x07\x08"sv},  // a spanned ZIP
    {0, "7z\xBC\xAF\x27\x1C"sv},
    {0, "Rar!\x1A\x07"sv},
    {0, "\x1F\x8B\x08"sv},  // gzip (deflate, its only method)
    {0, "BZh"sv, BzipBlockSize},
    {0, "\xFD" "7zXZ\x00"sv},
    {0, "SQLite format 3\0"sv},
    // programs
    {0, "\x7F" "ELF"sv},
    {0, "MZ"sv, ExecutableHeader},
    {0, "\xCA\xFE\xBA\xBE"sv},  // Java classes, universal Mach-O binaries
    {0, "#!"sv},  // scripts, self-extracting ones with their payload behind; AMR ("#!AMR")
    // media containers
    {0, "RIFF"sv, NotWave},
    {0, "FORM"sv, NotAiff},
    {0, "OggS"sv},
    {0, "fLaC"sv},
    {0, "\x1A\x45\xDF\xA3"sv},  // Matroska, WebM
    {4, "ftyp"sv, AtomSize},
    {4, "moov"sv, AtomSize},
    {4, "mdat"sv, AtomSize},
    {4, "free"sv, AtomSize},
    {4, "skip"sv, AtomSize},
    {4, "wide"sv, AtomSize},
    {4, "pnot"sv, AtomSize},
    {4, "junk"sv, AtomSize},
    {4, "PICT"sv, AtomSize},
    {4, "moof"sv, AtomSize},
    {4, "styp"sv, AtomSize},
    {4, "sidx"sv, AtomSize},
    {0, "caff"sv},  // Core Audio
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv},  // ASF
    {0, "FLV\x01"sv},
    {0, "\x00\x00\x01\xBA"sv},  // MPEG program stream pack header
    {0, "\x47"sv, TransportStream},
    {4, "\x47"sv, TimestampedTransportStream},  // the same with a time stamp before each packet
    {0, ".ra\xFD"sv},  // RealAudio
    {0, ".RMF"sv},     // RealMedia
    // other audio formats with frames or samples of their own
    {0, "MAC "sv},  // Monkey's Audio
    {0, "MP+"sv},   // Musepack 7
    {0, "MPCK"sv},  // Musepack 8
    {0, "wvpk"sv},
    {0, "TTA1"sv},
    {0, "FRM8"sv},  // DSDIFF
    {0, "ajkg"sv},  // Shorten
    {0, ".snd"sv, SunAuHeader},
    {0, "Creative Voice File\x1A"sv},
    {0, "NIST_1A"sv},  // SPHERE
    {0, "MThd"sv, MidiHeader},
    {0, "NESM\x1A"sv},  // NES sound
    {0, "PSID"sv, SidVersion},  // C64 sound
    {0, "RSID"sv, SidVersion},
    {1080, "M.K."sv},  // tracker modules
    {1080, "M!K!"sv},
    {1080, "FLT4"sv},
    {1080, "4CHN"sv},
    {1080, "6CHN"sv},
    {1080, "8CHN"sv},
    {44, "SCRM"sv},
    {0, "Extended Module: "sv},
    {0, "IMPM"sv},
    // documents and pictures
    {0, "%PDF-"sv},
    {0, "\x89PNG\r\n\x1A\n"sv},
    {0, "\xFF\xD8\xFF"sv},  // JPEG
    {0, "GIF87a"sv},
    {0, "GIF89a"sv},
};

// The confirmations look at most this far into the data (a cpio name, an executable's header).
constexpr int64_t kConfirmSpan = 4096;

constexpr int64_t LookedAt() {
  int64_t end = kConfirmSpan;
  for (const TSignature& s : kSignatures)
    end = std::max<int64_t>(end, s.Offset + static_cast<int64_t>(s.Bytes.size()));
  return end;
}

}  // namespace

bool StartsAnotherFormat(TStream& Stream) {
  const int64_t pos = Stream.Position(), size = Stream.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(size, 0, LookedAt())));
  // Data that cannot be read is no junk anyone may write in front of.
  bool found = !bytes.empty() && !id3container::ReadAt(Stream, 0, bytes.data(), bytes.size());
  const THead head{bytes, size};
  if (!found)
    found = std::any_of(std::begin(kSignatures), std::end(kSignatures), [&](const TSignature& s) {
      return head.Has(s.Offset, s.Bytes) && (!s.Confirms || s.Confirms(head));
    });
  Stream.SetPosition(pos);
  return found;
}
