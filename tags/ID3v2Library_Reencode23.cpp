// Text encodings for 2.3 tags. 2.3 knows only 8-bit text (0) and UTF-16 with a byte-order mark
// (1); UTF-8 (3) and mark-less big-endian UTF-16 (2) came with 2.4, and older readers show such
// fields empty. A frame that goes into a 2.3 tag with one of them is rewritten in encoding 1,
// every string with its own mark (the form every reader accepts for each value of a list).
// Only the strings that the encoding byte governs change; the frame's other fields (MIME types,
// languages, prices, dates, binary data) keep their bytes.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

// The fields after the encoding byte, as one letter each:
//   L  8-bit string with its 00 (kept as is)   1, 3, 8  that many bytes (kept as is)
//   S  string in the frame's encoding           V  strings in that encoding to the end
//   Y  (string, four-byte time stamp) pairs to the end     B  bytes to the end (kept as is)
struct TLayout {
  const char* ID;
  const char* Fields;
};

constexpr TLayout kLayouts[] = {
    {"TXXX", "SV"},        {"WXXX", "SB"},    {"COMM", "3SV"},     {"USLT", "3SV"},
    {"USER", "3V"},        {"APIC", "L1SB"},  {"GEOB", "LSSB"},    {"OWNE", "L8V"},
    {"COMR", "L8L1SSLB"},  {"SYLT", "311SY"}, {"IPLS", "V"},
};

const char* FieldsOf(const TFrameID& ID) {
  for (const auto& l : kLayouts)
    if (std::memcmp(ID.data(), l.ID, 4) == 0) return l.Fields;
  // Every other text information frame: the values fill the body.
  return ID[0] == 'T' ? "V" : nullptr;
}

class TReencoder {
 public:
  TReencoder(const uint8_t* Body, size_t Size, uint8_t Encoding)
      : FBody(Body), FSize(Size), FUnit(Encoding == kUtf8 ? 1 : 2) {}

  // The new body, encoding byte included.
  std::vector<uint8_t> Run(const char* Fields) {
    FPos = 1;
    // The longest the body can become, so that it is never moved while it grows: every byte of
    // text two at most, and a mark and a wider terminator for each string; strings end at zero
    // bytes or at the end of the body.
    const size_t zeros = static_cast<size_t>(std::count(FBody, FBody + FSize, uint8_t(0)));
    ReserveLarge(FOut, 2 * FSize + 4 * (zeros + 2) + 16);
    FOut.assign(1, kUtf16);
    for (const char* f = Fields; *f && FPos < FSize; ++f) {
      switch (*f) {
        case 'L': CopyString8(); break;
        case 'S': String(); break;
        case 'V': while (FPos < FSize) String(); break;
        case 'Y':
          while (FPos < FSize) {
            String();
            Copy(4);
          }
          break;
        case 'B': Copy(FSize - FPos); break;
        default: Copy(static_cast<size_t>(*f - '0')); break;
      }
    }
    Copy(FSize - FPos);  // a body that ends early has nothing left here
    return std::move(FOut);
  }

 private:
  void Copy(size_t Count) {
    Count = std::min(Count, FSize - FPos);
    FOut.insert(FOut.end(), FBody + FPos, FBody + FPos + Count);
    FPos += Count;
  }

  void CopyString8() {
    const void* zero = std::memchr(FBody + FPos, 0, FSize - FPos);
    const size_t end = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - FBody) : FSize;
    Copy(end - FPos + 1);
  }

  void Put16(char16_t Unit) {
    FOut.push_back(static_cast<uint8_t>(Unit));
    FOut.push_back(static_cast<uint8_t>(Unit >> 8));
  }

  // One string up to its terminator (kept when it was there) or the end of the body, written
  // as UTF-16 little-endian after a mark.
  void String() {
    size_t end = FPos;
    bool terminated = false;
    if (FUnit == 1) {
      const void* zero = std::memchr(FBody + FPos, 0, FSize - FPos);
      terminated = zero != nullptr;
      end = terminated ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - FBody) : FSize;
    } else {
      while (end + 2 <= FSize && !(FBody[end] == 0 && FBody[end + 1] == 0)) end += 2;
      terminated = end + 2 <= FSize;
      if (!terminated) end = FSize;
    }
    FOut.insert(FOut.end(), {0xFF, 0xFE});
    if (FUnit == 1) AppendUtf8AsUtf16LE(FOut, FBody + FPos, end - FPos);
    else BigEndianToLittle(FBody + FPos, end - FPos);
    if (terminated) FOut.insert(FOut.end(), {0, 0});
    FPos = terminated ? end + FUnit : end;
  }

  // Mark-less big-endian units turned around; an unpaired surrogate becomes U+FFFD and an odd
  // last byte is dropped, as when the text is decoded.
  void BigEndianToLittle(const uint8_t* P, size_t N) {
    char16_t high = 0;
    for (size_t i = 0; i + 1 < N; i += 2) {
      const char16_t u = static_cast<char16_t>(P[i] << 8 | P[i + 1]);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (high) Put16(0xFFFD);
        high = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        if (high) {
          Put16(high);
          Put16(u);
        } else {
          Put16(0xFFFD);
        }
        high = 0;
      } else {
        if (high) Put16(0xFFFD);
        high = 0;
        Put16(u);
      }
    }
    if (high) Put16(0xFFFD);
  }

  const uint8_t* FBody;
  const size_t FSize;
  const size_t FUnit;
  size_t FPos = 1;
  std::vector<uint8_t> FOut;
};

}  // namespace

namespace id3frame {

bool MayReencodeFor23(const TID3v2Frame& Frame) {
  try {
    if (!FieldsOf(Frame.ID) || Frame.Encrypted || Frame.Stream.ByteCount() == 0) return false;
    // The encoding byte decides; a body of many megabytes is decoded only when it must change.
    uint8_t first = 0;
    return FirstPlainByte(Frame, first) && (first == kUtf16BE || first == kUtf8);
  } catch (const std::exception&) {
    return false;
  }
}

void ReencodeFor23(TID3v2Frame& Frame) {
  try {
    if (!MayReencodeFor23(Frame)) return;
    const char* fields = FieldsOf(Frame.ID);
    std::vector<uint8_t> decoded;
    const uint8_t* body = Frame.Stream.Memory();
    size_t size = Frame.Stream.ByteCount();
    if (Frame.Compressed || Frame.Unsynchronised) {
      if (!PlainBody(Frame, decoded)) return;
      body = decoded.data();
      size = decoded.size();
    }
    if (size == 0 || (body[0] != kUtf16BE && body[0] != kUtf8)) return;
    const bool compressed = Frame.Compressed;
    std::vector<uint8_t> reencoded = TReencoder(body, size, body[0]).Run(fields);
    // Should compressing fail, the new body stays plain, which every reader takes as well.
    if (ReplaceBody(Frame, std::move(reencoded)) && compressed) Frame.Compress();
  } catch (const std::exception&) {
    // Nothing was replaced: the frame keeps its stored bytes.
  }
}

}  // namespace id3frame

void TID3v2Tag::ReencodeTextFor23() {
  for (auto& f : Frames) ReencodeFor23(*f);
}
