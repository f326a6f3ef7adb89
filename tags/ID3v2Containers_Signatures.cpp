// The starts of other formats. Data that starts like one of these is that format's, whatever
// its name says: a tag in front of it, or one written over a tagged MP3 inside it (an archive, a
// sound or video container, a program holding one), breaks it. Everything else with MPEG audio
// behind junk is left to the content and the name (see FindLeadingTag), so a kind missing here
// is refused only under a name that is no MPEG audio's. Short or plain signatures carry a check
// of more of their header, so that junk in front of a real MP3 is seldom taken for one.
#include <algorithm>
#include <cstring>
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

// A DOS program: a stub that leads to a Windows, OS/2 or VxD header, or a plain DOS header
// whose fields agree with each other (junk that starts with "MZ" rarely has them agree).
bool ExecutableHeader(const THead& H) {
  const uint8_t* p = H.At(0x3C, 4);
  if (p) {
    const int64_t at = LE32(p);
    if (at >= 0x40 && (H.Has(at, "PE\0\0"sv) || H.Has(at, "NE"sv) || H.Has(at, "LE"sv) ||
                       H.Has(at, "LX"sv)))
      return true;
  }
  const uint8_t* d = H.At(0, 0x1C);
  if (!d) return false;
  const unsigned lastPage = LE16(d + 2), pages = LE16(d + 4), relocations = LE16(d + 6);
  const unsigned headerBytes = LE16(d + 8) * 16u, relocationsAt = LE16(d + 0x18);
  const uint64_t image = pages * 512ull - (lastPage ? 512 - lastPage : 0);
  return lastPage < 512 && pages > 0 && headerBytes >= 32 && relocationsAt >= 0x1C &&
         relocationsAt + 4ull * relocations <= headerBytes && image >= headerBytes;
}

// A tar header without the POSIX magic (the old format): its checksum covers the block.
bool TarChecksum(const THead& H) {
  const uint8_t* b = H.At(0, 512);
  if (!b || b[0] == 0) return false;
  uint32_t stored = 0;
  int digits = 0;
  for (int i = 148; i < 156 && b[i] != 0 && b[i] != ' '; ++i, ++digits) {
    if (b[i] < '0' || b[i] > '7') return false;
    stored = stored * 8 + (b[i] - '0');
  }
  if (digits == 0) return false;
  uint32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : b[i];
  return sum == stored;
}

// An LHA header: a method like "-lh0-" (stored) or "-lz5-", and a header level of 0 to 3.
bool LhaHeader(const THead& H) {
  const uint8_t* m = H.At(2, 19);
  if (!m) return false;
  const bool methodChar = (m[3] >= '0' && m[3] <= '9') || (m[3] >= 'a' && m[3] <= 'z');
  return m[0] == '-' && m[1] == 'l' && (m[2] == 'h' || m[2] == 'z') && methodChar && m[4] == '-' &&
         m[18] <= 3;
}

// A compiled Python module: the magic number of a release (3.x, or one of 1.5 to 2.7), then
// "\r\n", which every release writes; from 3.7 on, the flags word that follows holds 0, 1 or 3.
// Two bytes alone that read as a magic number start about one junk prefix in 160.
bool PythonMagic(const THead& H) {
  const uint8_t* p = H.At(0, 8);
  if (!p || p[2] != '\r' || p[3] != '\n') return false;
  const unsigned magic = LE16(p);
  if (magic >= 3000 && magic < 4000)
    return magic < 3390 || LE32(p + 4) == 0 || LE32(p + 4) == 1 || LE32(p + 4) == 3;
  for (unsigned old : {20121u, 50823u, 60202u, 60717u, 62011u, 62061u, 62131u, 62161u, 62211u})
    if (magic == old) return true;
  return false;
}

// A script: "#!" and the interpreter's path (blanks may stand between them), as every system
// that runs scripts reads the line; or the AMR speech formats' "#!AMR". Junk starts with "#!"
// about once in 65,536 prefixes, and then hardly ever with the rest.
bool ScriptStart(const THead& H) {
  if (H.Has(2, "AMR"sv)) return true;
  size_t at = 2;
  while (at < H.Bytes.size() && at < 64 && (H.Bytes[at] == ' ' || H.Bytes[at] == '\t')) ++at;
  return at < H.Bytes.size() && H.Bytes[at] == '/';
}

// A mailbox: a "From " line, then a header line.
bool MailboxStart(const THead& H) {
  size_t at = 5;
  for (; at < H.Bytes.size() && at < 1000 && H.Bytes[at] != '\n'; ++at)
    if (H.Bytes[at] < 0x20 && H.Bytes[at] != '\r' && H.Bytes[at] != '\t') return false;
  size_t name = ++at;
  for (; at < H.Bytes.size() && at < name + 80; ++at) {
    const uint8_t c = H.Bytes[at];
    if (c == ':') return at > name;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return false;
}

// A Windows bitmap: the reserved words are zero and the info header has one of its sizes.
bool BitmapHeader(const THead& H) {
  const uint8_t* p = H.At(0, 18);
  if (!p || LE32(p + 6) != 0 || LE32(p + 10) < 26) return false;
  for (uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (LE32(p + 14) == size) return true;
  return false;
}

// TIFF: the first directory lies after the eight-byte header.
bool TiffLE(const THead& H) {
  const uint8_t* p = H.At(4, 4);
  return p && LE32(p) >= 8;
}
bool TiffBE(const THead& H) {
  const uint8_t* p = H.At(4, 4);
  return p && BE32(p) >= 8;
}
bool BigTiff(const THead& H) {
  const uint8_t* p = H.At(4, 4);
  return p && (LE16(p) == 8 || BE16(p) == 8);
}

// Flash: a version and a file length that holds at least the header.
bool FlashHeader(const THead& H) {
  const uint8_t* p = H.At(3, 5);
  return p && p[0] >= 1 && p[0] <= 64 && LE32(p + 1) >= 8;
}

// ASF sent over HTTP: a "$H" header chunk around the ASF header object.
bool AsfStreamHeader(const THead& H) {
  return H.Has(12, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv);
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

// MPEG transport streams, also cut in the middle of a packet: from some start within the first
// packet a sync byte every 188 bytes (192 with a time stamp in front of each packet), in up to
// kTSPackets packets and at least three. The packet headers after the syncs are not all alike:
// a stream's continuity counter changes from packet to packet, while MPEG audio of frames that
// size (48 kHz at 64 kbit/s), silent and so alike, would repeat a byte at that distance.
constexpr int kTSPackets = 8;
bool TransportStreamFrom(const THead& H, size_t Start, size_t Stride) {
  const size_t size = H.Bytes.size();
  int packets = 0;
  bool differ = false;
  for (size_t at = Start; packets < kTSPackets && at + 4 <= size; at += Stride, ++packets) {
    if (H.Bytes[at] != 0x47) return false;
    differ = differ || std::memcmp(&H.Bytes[at + 1], &H.Bytes[Start + 1], 3) != 0;
  }
  return packets >= 3 && differ;
}
bool TransportStream(const THead& H) {
  for (size_t stride : {188u, 192u})
    for (size_t start = 0; start < stride; ++start)
      if (TransportStreamFrom(H, start, stride)) return true;
  return false;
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
    {0, ""sv, TarChecksum},  // tar before the POSIX magic
    {0, ""sv, LhaHeader},
    {0, "MSCF\0\0\0\0"sv},  // CAB
    {32769, "CD001"sv},  // ISO 9660: the first volume descriptor after the system area
    {0, "PK\x03\x04"sv},
    {0, "PK\x05\x06"sv},  // an empty ZIP
    {0, "PK\x07\x08"sv},  // a spanned ZIP
    {0, "7z\xBC\xAF\x27\x1C"sv},
    {0, "Rar!\x1A\x07"sv},
    {0, "\x1F\x8B\x08"sv},  // gzip (deflate, its only method)
    {0, "BZh"sv, BzipBlockSize},
    {0, "\xFD" "7zXZ\x00"sv},
    {0, "\x28\xB5\x2F\xFD"sv},  // zstd
    {0, "SQLite format 3\0"sv},
    // programs
    {0, "\x7F" "ELF"sv},
    {0, "MZ"sv, ExecutableHeader},
    {0, "\xCA\xFE\xBA\xBE"sv},  // Java classes, universal Mach-O binaries
    {0, "\0asm\x01\0\0\0"sv},  // WebAssembly
    {0, ""sv, PythonMagic},
    {0, "#!"sv, ScriptStart},  // scripts, self-extracting ones with their payload behind; AMR
    // media containers
    {0, "RIFF"sv, NotWave},
    {0, "RIFX"sv},  // RIFF in big-endian order
    {0, "BW64"sv},  // broadcast WAVE of 64-bit sizes
    {0, "riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00"sv},  // Sony Wave64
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
    {4, "uuid"sv, AtomSize},
    {0, "caff"sv},  // Core Audio
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv},  // ASF
    {0, "FLV\x01"sv},
    {0, "\x00\x00\x01\xBA"sv},  // MPEG program stream pack header
    {0, "\x00\x00\x01\xB3"sv},  // MPEG video sequence header (an elementary stream)
    {0, ""sv, TransportStream},
    {0, "nut/multimedia container\0"sv},
    {0, "FWS"sv, FlashHeader},
    {0, "CWS"sv, FlashHeader},
    {0, "ZWS"sv, FlashHeader},
    {0, "$H"sv, AsfStreamHeader},
    {0, "\xB7\xD8\x00\x20\x37\x49\xDA\x11\xA6\x4E\x00\x07\xE9\x5E\xAD\x8D"sv},  // WTV
    {0, "\x84\x10\xFF\xFF\xFF\xFF"sv},  // RoQ
    {0, "\x72\xF8\x1F\x4E"sv},  // IEC 61937 bursts (S/PDIF)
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
    {0, "OFR "sv},  // OptimFROG
    {0, "LPAC"sv},
    {0, ".snd"sv, SunAuHeader},
    {0, "Creative Voice File\x1A"sv},
    {0, "NIST_1A"sv},  // SPHERE
    {0, "MThd"sv, MidiHeader},
    {0, "NESM\x1A"sv},  // NES sound
    {0, "MMMD"sv},  // SMAF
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
    {0, "BM"sv, BitmapHeader},
    {0, "II*\0"sv, TiffLE},
    {0, "MM\0*"sv, TiffBE},
    {0, "II+\0"sv, BigTiff},
    {0, "MM\0+"sv, BigTiff},
    {0, "From "sv, MailboxStart},
    {0, "wOFF"sv},  // web fonts
    {0, "wOF2"sv},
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

namespace id3container {

int MatchingSignature(TStream& Stream, int64_t* Offset, std::string_view* Bytes) {
  const int64_t pos = Stream.Position(), size = Stream.Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(size, 0, LookedAt())));
  int found = kNoSignature;
  if (!bytes.empty() && !ReadAt(Stream, 0, bytes.data(), bytes.size())) {
    found = kUnreadable;
  } else {
    const THead head{bytes, size};
    for (size_t i = 0; i < std::size(kSignatures) && found == kNoSignature; ++i) {
      const TSignature& s = kSignatures[i];
      if (head.Has(s.Offset, s.Bytes) && (!s.Confirms || s.Confirms(head))) {
        found = static_cast<int>(i);
        if (Offset) *Offset = s.Offset;
        if (Bytes) *Bytes = s.Bytes;
      }
    }
  }
  Stream.SetPosition(pos);
  return found;
}

bool StartsTrailingTagFormat(TStream& Stream) {
  static constexpr std::string_view kTrailingTagFormats[] = {"MAC "sv, "MP+"sv, "MPCK"sv, "wvpk"sv, "TTA1"sv,
                                                             "OFR "sv};
  std::string_view bytes;
  if (MatchingSignature(Stream, nullptr, &bytes) < 0) return false;
  return std::find(std::begin(kTrailingTagFormats), std::end(kTrailingTagFormats), bytes) !=
         std::end(kTrailingTagFormats);
}

}  // namespace id3container

bool StartsAnotherFormat(TStream& Stream) {
  // Data that cannot be read is no junk anyone may write in front of.
  return id3container::MatchingSignature(Stream) != id3container::kNoSignature;
}
