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
  TReencoder(const std::vector<uint8_t>& Body, uint8_t Encoding)
      : FBody(Body), FBigEndian(Encoding == kUtf16BE), FUnit(Encoding == kUtf8 ? 1 : 2) {}

  // The new body, encoding byte included.
  std::string Run(const char* Fields) {
    FPos = 1;
    FOut.assign(1, static_cast<char>(kUtf16));
    for (const char* f = Fields; *f && FPos < FBody.size(); ++f) {
      switch (*f) {
        case 'L': CopyString8(); break;
        case 'S': String(); break;
        case 'V': while (FPos < FBody.size()) String(); break;
        case 'Y':
          while (FPos < FBody.size()) {
            String();
            Copy(4);
          }
          break;
        case 'B': Copy(FBody.size() - FPos); break;
        default: Copy(static_cast<size_t>(*f - '0')); break;
      }
    }
    Copy(FBody.size() - FPos);  // a body that ends early has nothing left here
    return FOut;
  }

 private:
  void Copy(size_t Count) {
    Count = std::min(Count, FBody.size() - FPos);
    FOut.append(reinterpret_cast<const char*>(FBody.data()) + FPos, Count);
    FPos += Count;
  }

  void CopyString8() {
    size_t end = FPos;
    while (end < FBody.size() && FBody[end] != 0) ++end;
    Copy(end - FPos + 1);
  }

  // One string up to its terminator (kept when it was there) or the end of the body.
  void String() {
    size_t end = FPos;
    bool terminated = false;
    while (end + FUnit <= FBody.size()) {
      if (FBody[end] == 0 && (FUnit == 1 || FBody[end + 1] == 0)) {
        terminated = true;
        break;
      }
      end += FUnit;
    }
    if (!terminated) end = FBody.size();
    const std::string stored(reinterpret_cast<const char*>(FBody.data()) + FPos, end - FPos);
    const std::string text = FUnit == 1 ? CleanUtf8(stored) : DecodeUtf16(stored, FBigEndian);
    FOut += kBOMLE + Utf16LE(text);
    if (terminated) FOut += kNul16;
    FPos = terminated ? end + FUnit : end;
  }

  const std::vector<uint8_t>& FBody;
  const bool FBigEndian;
  const size_t FUnit;
  size_t FPos = 1;
  std::string FOut;
};

}  // namespace

namespace id3frame {

void ReencodeFor23(TID3v2Frame& Frame) {
  try {
    const char* fields = FieldsOf(Frame.ID);
    if (!fields || Frame.Encrypted || Frame.Stream.ByteCount() == 0) return;
    // A plain body shows its encoding in the first byte; only a compressed or unsynchronised
    // one has to be decoded to find out.
    const uint8_t first = Frame.Stream.Memory()[0];
    if (!Frame.Compressed && !Frame.Unsynchronised && first != kUtf16BE && first != kUtf8) return;
    std::vector<uint8_t> body;
    if (!PlainBody(Frame, body) || body.empty() || (body[0] != kUtf16BE && body[0] != kUtf8))
      return;
    const bool compressed = Frame.Compressed;
    // Should compressing fail, the new body stays plain, which every reader takes as well.
    if (ReplaceBody(Frame, TReencoder(body, body[0]).Run(fields)) && compressed) Frame.Compress();
  } catch (const std::exception&) {
    // Nothing was replaced: the frame keeps its stored bytes.
  }
}

}  // namespace id3frame

void TID3v2Tag::ReencodeTextFor23() {
  for (auto& f : Frames) ReencodeFor23(*f);
}
