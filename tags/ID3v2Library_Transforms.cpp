// Byte-level codecs of frame data: syncsafe integers, unsynchronisation, zlib compression of a
// frame body and the CRC-32 of a tag's frames.
//
// How unsynchronisation is held in memory: in a 2.2 or 2.3 tag it is a property of the tag as a
// whole (the reader removes it from the whole tag body before it cuts the frames out, the writer
// applies it to the whole frame area), so the frames of such a tag always hold plain bodies and
// the tag's Unsynchronised flag only says how the tag is to be written. A 2.4 tag unsynchronises
// frame by frame, and its frames keep their bodies as stored together with their own flag.
#include <zlib.h>

#include <algorithm>
#include <array>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

// ---- syncsafe integers

void DecodeSyncSafeInteger(const uint8_t* Bytes, int Count, uint32_t& Value) {
  Value = 0;
  for (int i = 0; i < Count; ++i) Value = (Value << 7) | (Bytes[i] & 0x7F);
}

void EncodeSyncSafeInteger(uint32_t Value, uint8_t* Bytes, int Count) {
  for (int i = Count - 1; i >= 0; --i) {
    Bytes[i] = static_cast<uint8_t>(Value & 0x7F);
    Value >>= 7;
  }
}

// ---- unsynchronisation

namespace {

// Both directions walk Count bytes of Source block by block, and each byte's output depends
// only on the byte and on whether the one before it was FF. Step appends a byte's output at
// out[n]; a block's output is never more than Growth times its size.
template <class TStep>
void UnsyncBlocks(TStream& Source, TStream& Dest, int64_t Count, int64_t MaxBlock, size_t Growth,
                  TStep Step) {
  const size_t kBlock = static_cast<size_t>(std::clamp<int64_t>(Count, 1, MaxBlock));
  std::vector<uint8_t> in(kBlock), out(Growth * kBlock);
  bool lastWasFF = false;
  while (Count > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(Count, static_cast<int64_t>(kBlock)));
    size_t got = Source.Read(in.data(), want);
    if (got == 0) break;
    size_t n = 0;
    for (size_t i = 0; i < got; ++i) {
      uint8_t b = in[i];
      Step(b, lastWasFF, out.data(), n);
      lastWasFF = b == 0xFF;
    }
    Dest.WriteBuffer(out.data(), n);
    Count -= static_cast<int64_t>(got);
    if (got < want) break;
  }
}

// The transform reads and writes streams, so the whole content goes through a second stream and
// then takes the first one's place.
bool TransformInPlace(TMemoryStream& Stream, bool (*Transform)(TStream&, TStream&, int64_t)) {
  TMemoryStream result;
  Stream.SetPosition(0);
  Transform(Stream, result, Stream.Size());
  std::vector<uint8_t> bytes(result.Bytes());
  Stream.Swap(bytes);
  Stream.Seek(0, soEnd);
  return true;
}

}  // namespace

bool RemoveUnsynchronisationFromStream(TStream& Source, TStream& Dest, int64_t Count) {
  UnsyncBlocks(Source, Dest, Count, 61440, 1,
               [](uint8_t b, bool lastWasFF, uint8_t* out, size_t& n) {
                 if (!(lastWasFF && b == 0x00)) out[n++] = b;
               });
  return true;
}

bool ApplyUnsynchronisationToStream(TStream& Source, TStream& Dest, int64_t Count) {
  UnsyncBlocks(Source, Dest, Count, 30720, 2,
               [](uint8_t b, bool lastWasFF, uint8_t* out, size_t& n) {
                 if (lastWasFF && (b == 0x00 || (b & 0xE0) == 0xE0)) out[n++] = 0x00;
                 out[n++] = b;
               });
  return true;
}

bool RemoveUnsynchronisationInPlace(TMemoryStream& Stream) {
  return TransformInPlace(Stream, RemoveUnsynchronisationFromStream);
}

bool ApplyUnsynchronisationInPlace(TMemoryStream& Stream) {
  return TransformInPlace(Stream, ApplyUnsynchronisationToStream);
}

bool TID3v2Frame::RemoveUnsynchronisation() {
  if (!RemoveUnsynchronisationInPlace(Stream)) return false;
  Unsynchronised = false;
  return true;
}

bool TID3v2Frame::ApplyUnsynchronisation() {
  if (!ApplyUnsynchronisationInPlace(Stream)) return false;
  Unsynchronised = true;
  return true;
}

bool TID3v2Tag::RemoveUnsynchronisationOnAllFrames() {
  // A 2.2/2.3 frame is only marked when a caller unsynchronised it by hand; the tag-level
  // transform is never held in the frames (see the top of this file).
  for (auto& f : Frames)
    if (f->Unsynchronised) f->RemoveUnsynchronisation();
  Unsynchronised = false;
  return true;
}

bool TID3v2Tag::ApplyUnsynchronisationOnAllFrames() {
  if (MajorVersion == 4) {
    for (auto& f : Frames)
      if (!f->Unsynchronised) f->ApplyUnsynchronisation();
    Unsynchronised = true;
  } else if (MajorVersion == 2 || MajorVersion == 3) {
    Unsynchronised = true;
  }
  return true;
}

// ---- compression

bool TID3v2Frame::Compress() {
  if (Stream.ByteCount() == 0) return false;
  try {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Text shrinks a lot: the output grows as deflate fills it instead of being made as large as
    // the worst case at once (for a body of many megabytes, that many megabytes to clear).
    const size_t bound = deflateBound(&z, static_cast<uLong>(Stream.ByteCount()));
    std::vector<uint8_t> out(std::min<size_t>(bound, 64 * 1024));
    z.next_in = const_cast<Bytef*>(Stream.Memory());
    z.avail_in = static_cast<uInt>(Stream.ByteCount());
    size_t produced = 0;
    int rc;
    for (;;) {
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(out.size() - produced);
      rc = deflate(&z, Z_FINISH);
      produced = out.size() - z.avail_out;
      if (rc != Z_OK || z.avail_out != 0 || out.size() >= bound) break;
      out.resize(std::min(bound, out.size() * 2));
    }
    deflateEnd(&z);
    if (rc != Z_STREAM_END || produced == 0) return false;
    out.resize(produced);
    DataLengthIndicatorValue = static_cast<uint32_t>(Stream.ByteCount());
    Stream.Swap(out);
    Compressed = true;
    DataLengthIndicator = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
// Deflate shrinks data by a factor of 1032 at the very most.
constexpr size_t kMaxRatio = 1032;
}  // namespace

size_t id3frame::InflateLimit(const TID3v2Frame& Frame) {
  if (Frame.DataLengthIndicator && Frame.DataLengthIndicatorValue > 0)
    return Frame.DataLengthIndicatorValue;
  constexpr size_t kTagLimit = size_t(256) << 20;
  return std::min(kTagLimit, std::max<size_t>(Frame.Stream.ByteCount(), 1) * kMaxRatio);
}

namespace {
// Makes Out NewSize bytes long, keeping its first Kept bytes, in a buffer reserved (and advised)
// before anything is written to it.
void GrowInflated(std::vector<uint8_t>& Out, size_t Kept, size_t NewSize) {
  std::vector<uint8_t> bigger;
  id3frame::ReserveLarge(bigger, NewSize);
  bigger.assign(Out.begin(), Out.begin() + static_cast<std::ptrdiff_t>(Kept));
  bigger.resize(NewSize);
  Out.swap(bigger);
}
}  // namespace

size_t id3frame::AnnouncedSize(const TID3v2Frame& Frame) {
  return Frame.DataLengthIndicator ? Frame.DataLengthIndicatorValue : 0;
}

bool id3frame::InflateBody(const uint8_t* Data, size_t Size, size_t Limit,
                           std::vector<uint8_t>& Out, size_t Expected) {
  Out.clear();
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return false;
  // One byte past the limit shows a stream that would grow further than announced. A size
  // announced beyond what deflate can reach is no guide.
  const bool believable = Expected > 0 && Expected <= Limit && Expected / kMaxRatio <= Size;
  std::vector<uint8_t> out;
  GrowInflated(out, 0, (believable ? Expected : std::min(Limit, std::max<size_t>(Size * 4, 4096))) + 1);
  z.next_in = const_cast<Bytef*>(Data);
  z.avail_in = static_cast<uInt>(Size);
  int rc = Z_OK;
  size_t produced = 0;
  while (true) {
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (produced > Limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (z.avail_out != 0) {  // no progress possible: the input is truncated
      rc = Z_DATA_ERROR;
      break;
    }
    GrowInflated(out, produced, std::min(out.size() * 2, Limit + 1));
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  Out.swap(out);
  return true;
}

bool id3frame::FirstPlainByte(const TID3v2Frame& Frame, uint8_t& Byte) {
  if (Frame.Encrypted || Frame.Stream.ByteCount() == 0) return false;
  // Unsynchronisation never changes the first byte; a compressed stream must lose it before
  // it can be inflated, which is rare enough to decode it all.
  if (!Frame.Compressed) {
    Byte = Frame.Stream.Memory()[0];
    return true;
  }
  if (Frame.Unsynchronised) {
    std::vector<uint8_t> plain;
    if (!PlainBody(Frame, plain) || plain.empty()) return false;
    Byte = plain[0];
    return true;
  }
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(Frame.Stream.Memory());
  z.avail_in = static_cast<uInt>(Frame.Stream.ByteCount());
  z.next_out = &Byte;
  z.avail_out = 1;
  const int rc = inflate(&z, Z_NO_FLUSH);
  const bool got = (rc == Z_OK || rc == Z_STREAM_END) && z.avail_out == 0;
  inflateEnd(&z);
  return got;
}

bool TID3v2Frame::DeCompress() {
  if (Stream.ByteCount() <= 4) return false;
  try {
    std::vector<uint8_t> out;
    if (!id3frame::InflateBody(Stream.Memory(), Stream.ByteCount(), id3frame::InflateLimit(*this),
                               out, id3frame::AnnouncedSize(*this)))
      return false;
    Stream.Swap(out);
    Compressed = false;
    DataLengthIndicator = false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- CRC-32

namespace {
const std::array<uint32_t, 256>& CRCTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}
}  // namespace

void UpdateCRC32(const void* Buffer, size_t Length, uint32_t& CRC) {
  const auto& table = CRCTable();
  const uint8_t* p = static_cast<const uint8_t*>(Buffer);
  for (size_t i = 0; i < Length; ++i) CRC = table[(CRC ^ p[i]) & 0xFF] ^ (CRC >> 8);
}

bool StreamCRC32(TMemoryStream& Stream, uint32_t& CRC) {
  CRC = 0xFFFFFFFF;
  bool result = false;
  if (Stream.ByteCount() > 0) {
    UpdateCRC32(Stream.Memory(), Stream.ByteCount(), CRC);
    result = true;
  }
  CRC = ~CRC;
  return result;
}

uint32_t TID3v2Tag::CalculateTagCRC32() {
  bool wasUnsynchronised = Unsynchronised;
  if (wasUnsynchronised) RemoveUnsynchronisationOnAllFrames();
  uint32_t crc = 0;
  std::vector<uint8_t> bytes;
  if (SerialiseFrames(bytes)) {
    TMemoryStream s;
    s.Swap(bytes);
    StreamCRC32(s, crc);
  }
  if (wasUnsynchronised) ApplyUnsynchronisationOnAllFrames();
  return crc;
}
