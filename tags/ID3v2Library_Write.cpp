// Serialising a tag: header, frames in list order, zero padding. Tags are written as 2.3 or 2.4
// only; no extended header and no footer. Frame bodies go out as held, with two exceptions that
// keep 2.3 output readable: text in an encoding that 2.3 lacks is re-encoded in the frames
// themselves first (ID3v2Library_Reencode23.cpp); and 2.3 has no per-frame unsynchronisation,
// so a frame marked unsynchronised (by hand, or carried over from a 2.4 tag) is written plain,
// and a 2.3 tag with the unsynchronisation flag has its whole frame area unsynchronised as one
// block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using id3frame::ConsultedForVersion;
using id3frame::ConvertedForVersion;
using id3frame::MayReencodeFor23;

namespace {

constexpr uint32_t kMaxTagBodySize = 0x0FFFFFFF;  // what four syncsafe bytes can hold

bool WritesFrame(const TID3v2Frame& F) { return ValidFrameID(F.ID) && F.Stream.ByteCount() > 0; }

size_t PlainSize(const uint8_t* p, size_t n) {
  size_t dropped = 0;
  for (size_t i = 1; i < n; ++i)
    if (p[i - 1] == 0xFF && p[i] == 0x00) ++dropped;
  return n - dropped;
}

void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void PutSyncSafe(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  EncodeSyncSafeInteger(v, b, 4);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

bool TID3v2Tag::NeedsTagLevelUnsynchronisation() const {
  return Unsynchronised && (MajorVersion == 2 || MajorVersion == 3);
}

uint32_t TID3v2Tag::FullFrameSize(uint32_t FrameIndex) const {
  if (FrameIndex >= Frames.size()) return 0;
  const TID3v2Frame& f = *Frames[FrameIndex];
  size_t body = f.Stream.ByteCount();
  if (MajorVersion == 3) {
    if (f.Unsynchronised) body = PlainSize(f.Stream.Memory(), body);
    // Only compression carries the decompressed size in 2.3.
    body += (f.Compressed ? 4 : 0) + (f.Encrypted ? 1 : 0) + (f.GroupingIdentity ? 1 : 0);
  } else if (MajorVersion == 4) {
    body += (f.GroupingIdentity ? 1 : 0) + (f.Encrypted ? 1 : 0) + (f.DataLengthIndicator ? 4 : 0);
  }
  return static_cast<uint32_t>(body);
}

int TID3v2Tag::CalculateTotalFramesSize() const {
  int64_t total = 0;
  for (const auto& f : Frames)
    if (ValidFrameID(f->ID)) total += static_cast<int64_t>(f->Stream.ByteCount());
  return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

bool TID3v2Tag::SerialiseFrames(std::vector<uint8_t>& Out, bool Measuring) {
  if (MajorVersion != 3 && MajorVersion != 4) return true;
  const size_t start = Out.size();
  try {
    std::vector<uint8_t> plain;
    for (size_t i = 0; i < Frames.size(); ++i) {
      TID3v2Frame& f = *Frames[i];
      if (!WritesFrame(f)) continue;
      const uint8_t* body = f.Stream.Memory();
      size_t bodySize = f.Stream.ByteCount();
      Out.insert(Out.end(), f.ID.begin(), f.ID.end());
      // A save leaves each frame's flag word as it wrote it; a measurement leaves the word
      // as it was (the loader keeps the first file byte high, the 2.3 encoder low).
      const uint16_t keptFlags = f.Flags;
      if (MajorVersion == 3) {
        f.EncodeFlags3();
        const uint16_t flags = f.Flags;
        if (Measuring) f.Flags = keptFlags;
        PutBE32(Out, FullFrameSize(static_cast<uint32_t>(i)));
        Out.push_back(uint8_t(flags & 0xFF));  // the word holds the first file byte low
        Out.push_back(uint8_t(flags >> 8));
        if (f.Compressed) PutBE32(Out, f.DataLengthIndicatorValue);
        if (f.Encrypted) Out.push_back(f.EncryptionMethod);
        if (f.GroupingIdentity) Out.push_back(f.GroupIdentifier);
        if (f.Unsynchronised) {
          TMemoryStream copy(body, bodySize);
          RemoveUnsynchronisationInPlace(copy);
          plain = copy.Bytes();
          body = plain.data();
          bodySize = plain.size();
        }
      } else {
        f.EncodeFlags4();
        const uint16_t flags = f.Flags;
        if (Measuring) f.Flags = keptFlags;
        PutSyncSafe(Out, FullFrameSize(static_cast<uint32_t>(i)));
        Out.push_back(uint8_t(flags >> 8));
        Out.push_back(uint8_t(flags & 0xFF));
        if (f.GroupingIdentity) Out.push_back(f.GroupIdentifier);
        if (f.Encrypted) Out.push_back(f.EncryptionMethod);
        if (f.DataLengthIndicator) PutSyncSafe(Out, f.DataLengthIndicatorValue);
      }
      Out.insert(Out.end(), body, body + bodySize);
    }
    if (NeedsTagLevelUnsynchronisation() && Out.size() > start) {
      TMemoryStream area(Out.data() + start, Out.size() - start);
      ApplyUnsynchronisationInPlace(area);
      Out.resize(start);
      Out.insert(Out.end(), area.Bytes().begin(), area.Bytes().end());
      // A final FF would pair with the byte after the tag (padding or audio).
      if (Out.back() == 0xFF) Out.push_back(0x00);
    }
    return true;
  } catch (const std::exception&) {
    Out.resize(start);
    return false;
  }
}

int TID3v2Tag::CalculateTagSize(int Padding) {
  int64_t total = 10 + std::max(Padding, 0);
  if (MajorVersion != 3 && MajorVersion != 4) return static_cast<int>(total);
  // The frame area as the frames of T stand.
  auto measure = [](TID3v2Tag& T) -> int64_t {
    if (T.NeedsTagLevelUnsynchronisation()) {
      std::vector<uint8_t> area;
      return T.SerialiseFrames(area, true) ? static_cast<int64_t>(area.size()) : -1;
    }
    int64_t size = 0;
    for (size_t i = 0; i < T.Frames.size(); ++i)
      if (WritesFrame(*T.Frames[i])) size += 10 + T.FullFrameSize(static_cast<uint32_t>(i));
    return size;
  };
  // Measured as it will be written: with this version's frames, and a 2.3 tag carries no UTF-8.
  // The save makes those changes in the frames; measuring makes them on copies of the frames
  // they concern (short text frames, mostly), and the others count as they are. Under
  // unsynchronisation the area's size depends on its bytes in order: all frames are copied.
  const bool converts = !KeepOtherVersionFrames && std::any_of(Frames.begin(), Frames.end(), [this](const auto& f) {
    return ConvertedForVersion(f->ID, MajorVersion);
  });
  auto changes = [&](const TID3v2Frame& F) {
    return (converts && ConsultedForVersion(F.ID, MajorVersion)) ||
           (MajorVersion == 3 && MayReencodeFor23(F));
  };
  const bool anyChange =
      std::any_of(Frames.begin(), Frames.end(), [&](const auto& f) { return changes(*f); });
  int64_t area = 0;
  try {
    if (!anyChange) {
      area = measure(*this);
    } else {
      const bool unsynchronised = NeedsTagLevelUnsynchronisation();
      TID3v2Tag copies;
      copies.MajorVersion = MajorVersion;
      copies.Unsynchronised = Unsynchronised;
      copies.KeepOtherVersionFrames = KeepOtherVersionFrames;
      for (size_t i = 0; i < Frames.size() && area >= 0; ++i) {
        const TID3v2Frame& f = *Frames[i];
        if (unsynchronised || changes(f)) {
          const int k = copies.AddFrame(f.ID);
          if (k < 0 || !copies.Frames[k]->Assign(&f)) area = -1;
        } else if (WritesFrame(f)) {
          area += 10 + FullFrameSize(static_cast<uint32_t>(i));
        }
      }
      copies.ConvertFramesForVersion();
      if (MajorVersion == 3) copies.ReencodeTextFor23();
      const int64_t changed = measure(copies);
      area = area < 0 || changed < 0 ? -1 : area + changed;
    }
  } catch (const std::exception&) {
    area = -1;
  }
  // A size that could not be measured is too large for any room: no save relies on it.
  if (area < 0) return INT32_MAX;
  return static_cast<int>(std::min<int64_t>(total + area, INT32_MAX));
}

void TID3v2Tag::EncodeSize() {
  int64_t body = static_cast<int64_t>(CalculateTagSize(static_cast<int>(PaddingSize))) - 10;
  uint8_t b[4];
  EncodeSyncSafeInteger(static_cast<uint32_t>(std::clamp<int64_t>(body, 0, kMaxTagBodySize)), b, 4);
  CodedSize = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

void TID3v2Tag::EncodeHeaderFlags() {
  // In 2.4 the flag would declare every frame unsynchronised, which only the frames' own flags
  // can say there: a tag read as 2.3 with it has plain frames by now.
  Flags = static_cast<uint8_t>((NeedsTagLevelUnsynchronisation() ? 0x80 : 0) |
                               (Experimental ? 0x20 : 0));
}

int TID3v2Tag::WriteHeader(TStream& TagStream) {
  uint8_t h[10] = {'I', 'D', '3', MajorVersion, MinorVersion, Flags,
                   uint8_t(CodedSize >> 24), uint8_t(CodedSize >> 16), uint8_t(CodedSize >> 8),
                   uint8_t(CodedSize)};
  return TagStream.WriteBuffer(h, 10) ? 0 : ID3V2LIBRARY_ERROR_WRITING_FILE;
}

int TID3v2Tag::WriteAllFrames(TStream& TagStream) {
  std::vector<uint8_t> area;
  if (!SerialiseFrames(area)) return ID3V2LIBRARY_ERROR_WRITING_FILE;
  return area.empty() || TagStream.WriteBuffer(area.data(), area.size())
             ? 0 : ID3V2LIBRARY_ERROR_WRITING_FILE;
}

int TID3v2Tag::WritePadding(TStream& TagStream, int Padding) {
  if (Padding <= 0) return 0;
  std::vector<uint8_t> zeros(static_cast<size_t>(std::min(Padding, 65536)), 0);
  while (Padding > 0) {
    size_t n = static_cast<size_t>(std::min<int>(Padding, static_cast<int>(zeros.size())));
    if (!TagStream.WriteBuffer(zeros.data(), n)) return ID3V2LIBRARY_ERROR_WRITING_FILE;
    Padding -= static_cast<int>(n);
  }
  return 0;
}

int TID3v2Tag::SaveTagToBuffer(std::vector<uint8_t>& Out, int PaddingSizeToWrite) {
  Out.clear();
  try {
    if (MajorVersion == 2) MajorVersion = 3;
    if (MajorVersion != 3 && MajorVersion != 4) return ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION;
    ConvertFramesForVersion();
    if (MajorVersion == 3) ReencodeTextFor23();
    PaddingSize = static_cast<uint32_t>(std::max(PaddingSizeToWrite, 0));
    const int64_t total = CalculateTagSize(static_cast<int>(PaddingSize));
    if (total - 10 > kMaxTagBodySize) return ID3V2LIBRARY_ERROR_UNKNOWN;
    EncodeSize();
    EncodeHeaderFlags();
    // One buffer of the final size: the frames go straight behind the header, the padding
    // is the zeros the buffer grows by last.
    id3frame::ReserveLarge(Out, static_cast<size_t>(total));
    const uint8_t h[10] = {'I', 'D', '3', MajorVersion, MinorVersion, Flags,
                           uint8_t(CodedSize >> 24), uint8_t(CodedSize >> 16),
                           uint8_t(CodedSize >> 8), uint8_t(CodedSize)};
    Out.insert(Out.end(), h, h + 10);
    if (!SerialiseFrames(Out)) {
      Out.clear();
      return ID3V2LIBRARY_ERROR_WRITING_FILE;
    }
    Out.resize(Out.size() + PaddingSize, 0);
    if (static_cast<int64_t>(Out.size()) != total) {
      Out.clear();
      return ID3V2LIBRARY_ERROR_UNKNOWN;
    }
    return 0;
  } catch (const std::exception&) {
    Out.clear();
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  }
}

int TID3v2Tag::SaveTagToStream(TStream& TagStream, int PaddingSizeToWrite) {
  // The tag is assembled in memory and handed to the stream in one write, so that a failure
  // while assembling it leaves the stream untouched.
  std::vector<uint8_t> tag;
  const int result = SaveTagToBuffer(tag, PaddingSizeToWrite);
  if (result != 0) return result;
  return TagStream.WriteBuffer(tag.data(), tag.size()) ? 0 : ID3V2LIBRARY_ERROR_WRITING_FILE;
}
