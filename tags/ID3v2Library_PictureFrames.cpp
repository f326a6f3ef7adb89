// Attached-picture frames ("APIC"; 2.2 "PIC" frames arrive here already converted by the
// reader): encoding byte, MIME type, picture type, description, then the image file's bytes.
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "platform/TextConv.h"
#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

namespace {

// Where the fields of a picture body lie. Every offset is within the body, so that a truncated
// or malformed body yields short fields instead of reads past its end.
struct TPictureLayout {
  uint8_t Encoding = 0;
  size_t MIMEStart = 0, MIMEEnd = 0;
  uint8_t CoverType = 0;
  // The description's own bytes: after a byte-order mark, before the terminator.
  size_t DescriptionStart = 0, DescriptionEnd = 0;
  bool BigEndian = false;
  size_t DataStart = 0;
};

// Body must hold at least one byte.
TPictureLayout ParsePicture(const uint8_t* p, size_t n) {
  TPictureLayout l;
  size_t pos = 0;
  l.Encoding = p[pos++];
  l.MIMEStart = pos;
  while (pos < n && p[pos] != 0) ++pos;
  l.MIMEEnd = pos;
  if (pos < n) ++pos;
  if (pos < n) l.CoverType = p[pos++];
  switch (l.Encoding) {
    case 0:
    case 3:
      l.DescriptionStart = pos;
      while (pos < n && p[pos] != 0) ++pos;
      l.DescriptionEnd = pos;
      if (pos < n) ++pos;
      break;
    case 1:
    case 2:
      if (l.Encoding == 2) {
        l.BigEndian = true;
      } else if (pos + 1 < n && ((p[pos] == 0xFF && p[pos + 1] == 0xFE) ||
                                 (p[pos] == 0xFE && p[pos + 1] == 0xFF))) {
        l.BigEndian = p[pos] == 0xFE;
        pos += 2;
      }
      // Without a mark the text is little-endian, and a bare 00 00 is an empty description.
      l.DescriptionStart = pos;
      while (pos + 1 < n && !(p[pos] == 0 && p[pos + 1] == 0)) pos += 2;
      l.DescriptionEnd = pos;
      // Past the terminator; a lone byte left at the end belongs to no unit and is dropped.
      pos = pos + 1 < n ? pos + 2 : n;
      break;
    default:
      // Not an encoding byte: there is no description, the picture follows the type byte.
      l.DescriptionStart = l.DescriptionEnd = pos;
      break;
  }
  l.DataStart = pos;
  return l;
}

std::string Latin1ToUtf8(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) platform::AppendUtf8(out, p[i]);
  return out;
}

std::string DecodeDescription(const TPictureLayout& l, const uint8_t* p) {
  const uint8_t* d = p + l.DescriptionStart;
  const size_t n = l.DescriptionEnd - l.DescriptionStart;
  switch (l.Encoding) {
    case 0:
      return platform::Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(d), n));
    case 1:
    case 2:
      return platform::Utf16BytesToUtf8(d, n, l.BigEndian);
    case 3: {
      std::string_view raw(reinterpret_cast<const char*>(d), n);
      // Malformed UTF-8 from a file becomes U+FFFD, so that callers only ever see valid UTF-8.
      if (platform::IsValidUtf8(raw)) return std::string(raw);
      return platform::Utf16ToUtf8(platform::Utf8ToUtf16(raw));
    }
    default:
      return std::string();
  }
}

// The body of frame F as it is to be read: its own bytes, or a decoded copy in Holder when it
// is stored compressed or unsynchronised. False when it cannot be decoded.
bool PictureBody(const TID3v2Frame& F, std::vector<uint8_t>& Holder, const uint8_t*& Data,
                 size_t& Size) {
  if (!F.Compressed && !F.Unsynchronised && !F.Encrypted) {
    Data = F.Stream.Memory();
    Size = F.Stream.ByteCount();
    return true;
  }
  if (!id3frame::PlainBody(F, Holder)) return false;
  Data = Holder.data();
  Size = Holder.size();
  return true;
}

// The descriptive fields of the picture body p[0..n); false for an empty body.
bool ReadPictureInfo(const uint8_t* p, size_t n, TPictureLayout& Layout, std::string& MIMEType,
                     std::string& Description, int& CoverType) {
  if (n == 0) return false;
  Layout = ParsePicture(p, n);
  MIMEType = Latin1ToUtf8(p + Layout.MIMEStart, Layout.MIMEEnd - Layout.MIMEStart);
  CoverType = Layout.CoverType;
  Description = DecodeDescription(Layout, p);
  return true;
}

}  // namespace

bool TID3v2Tag::GetUnicodeCoverPictureStream(int FrameIndex, TStream& PictureStream,
                                             std::string& MIMEType, std::string& Description,
                                             int& CoverType) {
  MIMEType.clear();
  Description.clear();
  CoverType = 0;
  try {
    if (!id3frame::FrameOfKind(*this, FrameIndex, id3frame::TFrameKind::Picture)) return false;
    std::vector<uint8_t> holder;
    const uint8_t* p = nullptr;
    size_t n = 0;
    TPictureLayout layout;
    if (!PictureBody(*Frames[FrameIndex], holder, p, n) ||
        !ReadPictureInfo(p, n, layout, MIMEType, Description, CoverType))
      return false;
    // The caller's stream is overwritten from its start but not truncated: it is the caller's
    // to size, and a failed write there is no failure to read the frame.
    if (PictureStream.Seek(0, soBeginning) == 0) {
      const size_t count = n - layout.DataStart;
      if (count > 0) PictureStream.Write(p + layout.DataStart, count);
      PictureStream.Seek(0, soBeginning);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::GetUnicodeCoverPictureStream(const std::string& FrameID, TStream& PictureStream,
                                             std::string& MIMEType, std::string& Description,
                                             int& CoverType) {
  return GetUnicodeCoverPictureStream(FrameExists(StringToFrameID(FrameID)), PictureStream,
                                      MIMEType, Description, CoverType);
}

bool TID3v2Tag::GetUnicodeCoverPictureInfo(int FrameIndex, std::string& MIMEType,
                                           std::string& Description, int& CoverType) {
  MIMEType.clear();
  Description.clear();
  CoverType = 0;
  try {
    if (!id3frame::FrameOfKind(*this, FrameIndex, id3frame::TFrameKind::Picture)) return false;
    std::vector<uint8_t> holder;
    const uint8_t* p = nullptr;
    size_t n = 0;
    TPictureLayout layout;
    return PictureBody(*Frames[FrameIndex], holder, p, n) &&
           ReadPictureInfo(p, n, layout, MIMEType, Description, CoverType);
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::GetUnicodeCoverPictureInfo(const std::string& FrameID, std::string& MIMEType,
                                           std::string& Description, int& CoverType) {
  return GetUnicodeCoverPictureInfo(FrameExists(StringToFrameID(FrameID)), MIMEType, Description,
                                    CoverType);
}

bool TID3v2Tag::GetCoverPictureInfoPointer(int FrameIndex, const uint8_t*& Data,
                                           int64_t& DataSize, const uint8_t*& MIMEType,
                                           const uint8_t*& Description, int& TextEncoding,
                                           int& CoverType) {
  CoverType = 0;
  if (!id3frame::FrameOfKind(*this, FrameIndex, id3frame::TFrameKind::Picture)) return false;
  TID3v2Frame& f = *Frames[FrameIndex];
  if (f.Compressed || f.Unsynchronised || f.Encrypted) {
    // The pointers go into the frame's own body, so the body is decoded in place; it is then
    // saved plain, which every reader takes.
    std::vector<uint8_t> plain;
    try {
      if (!id3frame::PlainBody(f, plain)) return false;
    } catch (const std::exception&) {
      return false;
    }
    f.Stream.Swap(plain);
    f.Compressed = f.Unsynchronised = f.DataLengthIndicator = false;
  }
  const uint8_t* p = f.Stream.Memory();
  const size_t n = f.Stream.ByteCount();
  if (n == 0) return false;
  const TPictureLayout layout = ParsePicture(p, n);
  TextEncoding = layout.Encoding;
  MIMEType = p + layout.MIMEStart;
  CoverType = layout.CoverType;
  Description = p + layout.DescriptionStart;
  Data = p + layout.DataStart;
  DataSize = static_cast<int64_t>(n - layout.DataStart);
  return true;
}

bool TID3v2Tag::SetUnicodeCoverPictureFromStream(int FrameIndex, const std::string& Description,
                                                 TStream& PictureStream,
                                                 const std::string& MIMEType, int CoverType) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::vector<uint8_t> body;
    const std::string mime = platform::Utf8ToCp1252(MIMEType);
    const std::string description = platform::Utf8ToUtf16Bytes(Description, false);
    body.push_back(1);
    body.insert(body.end(), mime.begin(), mime.end());
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(CoverType & 0xFF));
    body.push_back(0xFF);
    body.push_back(0xFE);
    body.insert(body.end(), description.begin(), description.end());
    body.push_back(0);
    body.push_back(0);
    // The whole body is assembled before the frame is touched, so that a picture that cannot be
    // read completely leaves the frame as it was.
    const int64_t size = PictureStream.Size();
    if (size < 0 || PictureStream.Seek(0, soBeginning) != 0) return false;
    const size_t header = body.size();
    body.resize(header + static_cast<size_t>(size));
    if (size > 0 && !PictureStream.ReadBuffer(body.data() + header, static_cast<size_t>(size)))
      return false;
    TID3v2Frame& f = *Frames[FrameIndex];
    f.BeginNewBody();
    f.Stream.Swap(body);
    f.Stream.Seek(0, soEnd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeCoverPictureFromStream(const std::string& FrameID,
                                                 const std::string& Description,
                                                 TStream& PictureStream,
                                                 const std::string& MIMEType, int CoverType) {
  return SetUnicodeCoverPictureFromStream(FrameForWrite(FrameID), Description, PictureStream,
                                          MIMEType, CoverType);
}

bool TID3v2Tag::SetUnicodeCoverPictureFromFile(int FrameIndex, const std::string& Description,
                                               const std::string& PictureFileName,
                                               const std::string& MIMEType, int CoverType) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  TFileStream file;
  if (!file.Open(PictureFileName, O_RDONLY)) return false;
  return SetUnicodeCoverPictureFromStream(FrameIndex, Description, file, MIMEType, CoverType);
}

bool TID3v2Tag::SetUnicodeCoverPictureFromFile(const std::string& FrameID,
                                               const std::string& Description,
                                               const std::string& PictureFileName,
                                               const std::string& MIMEType, int CoverType) {
  return SetUnicodeCoverPictureFromFile(FrameForWrite(FrameID), Description, PictureFileName,
                                        MIMEType, CoverType);
}
