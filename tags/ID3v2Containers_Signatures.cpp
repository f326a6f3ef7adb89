// The starts of other formats. Bytes in front of a tag or of the first MPEG frame are junk only
// when they do not start one of these: an archive holding a tagged MP3 has the MP3 behind its
// header, and a tag written in front of the archive, or over the inner file, breaks it.
#include <algorithm>
#include <string_view>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"

namespace {

using namespace std::string_view_literals;

struct TSignature {
  int64_t Offset;
  std::string_view Bytes;
  // Form types at offset 8 that make the file one of the containers after all (RIFF, FORM).
  std::string_view Except1 = {}, Except2 = {};
};

// Offsets past the first bytes (tar, ISO 9660, the tracker modules) are where those formats put
// their marks; the QuickTime atoms are matched by their type, which follows the atom's size.
constexpr TSignature kSignatures[] = {
    // archives and compressed data
    {257, "ustar"sv},
    {0, "070707"sv},  // cpio, portable ASCII
    {0, "070701"sv},  // cpio, new ASCII
    {0, "070702"sv},  // cpio, new ASCII with checksums
    {0, "\xC7\x71"sv},  // cpio, binary, little-endian
    {0, "\x71\xC7"sv},  // cpio, binary, big-endian
    {0, "!<arch>\n"sv},
    {32769, "CD001"sv},  // ISO 9660: the first volume descriptor after the system area
    {0, "PK\x03\x04"sv},
    {0, "PK\x05\x06"sv},  // an empty ZIP
    {0, "PK\x07\x08"sv},  // a spanned ZIP
    {0, "7z\xBC\xAF\x27\x1C"sv},
    {0, "Rar!\x1A\x07"sv},
    {0, "\x1F\x8B\x08"sv},  // gzip (deflate, its only method)
    {0, "BZh"sv},
    {0, "\xFD" "7zXZ\x00"sv},
    // media containers
    {0, "RIFF"sv, "WAVE"sv},
    {0, "FORM"sv, "AIFF"sv, "AIFC"sv},
    {0, "OggS"sv},
    {0, "fLaC"sv},
    {0, "\x1A\x45\xDF\xA3"sv},  // Matroska, WebM
    {4, "ftyp"sv},
    {4, "moov"sv},
    {4, "mdat"sv},
    {4, "free"sv},
    {4, "skip"sv},
    {4, "wide"sv},
    {0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv},  // ASF
    {0, "FLV\x01"sv},
    {0, "\x00\x00\x01\xBA"sv},  // MPEG program stream pack header
    // other audio formats with frames of their own
    {0, "MAC "sv},  // Monkey's Audio
    {0, "MP+"sv},   // Musepack 7
    {0, "MPCK"sv},  // Musepack 8
    {0, "wvpk"sv},
    {0, "TTA1"sv},
    {0, "FRM8"sv},  // DSDIFF
    {0, "ajkg"sv},  // Shorten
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

constexpr int64_t LookedAt() {
  int64_t end = 12;  // the form type of RIFF and FORM
  for (const TSignature& s : kSignatures)
    end = std::max<int64_t>(end, s.Offset + static_cast<int64_t>(s.Bytes.size()));
  return end;
}

bool Matches(const std::vector<uint8_t>& Head, const TSignature& S) {
  const auto at = [&](int64_t Offset, std::string_view Bytes) {
    return Offset + static_cast<int64_t>(Bytes.size()) <= static_cast<int64_t>(Head.size()) &&
           std::equal(Bytes.begin(), Bytes.end(), Head.begin() + Offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  };
  if (!at(S.Offset, S.Bytes)) return false;
  return !(!S.Except1.empty() && at(8, S.Except1)) && !(!S.Except2.empty() && at(8, S.Except2));
}

}  // namespace

bool StartsAnotherFormat(TStream& Stream) {
  const int64_t pos = Stream.Position(), size = Stream.Size();
  std::vector<uint8_t> head(static_cast<size_t>(std::clamp<int64_t>(size, 0, LookedAt())));
  // Data that cannot be read is no junk anyone may write in front of.
  bool found = !head.empty() && !id3container::ReadAt(Stream, 0, head.data(), head.size());
  if (!found)
    found = std::any_of(std::begin(kSignatures), std::end(kSignatures),
                        [&](const TSignature& s) { return Matches(head, s); });
  Stream.SetPosition(pos);
  return found;
}
