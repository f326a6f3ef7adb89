// What tagging leaves in front of MPEG audio: zeros, whole ID3v2 tags, the frames of a tag whose
// header was damaged or cut away, APE tags (a cover in one makes it large), ID3v1 records. Such
// bytes say MPEG audio on their own. Anything else in front of the audio (a stream's HTTP or
// ICY header, text, the end of a cut-off frame, another file's header) says nothing by itself:
// the file's name then decides (see FindLeadingTag).
#include <string_view>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"
#include "tags/ID3v2TagHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool IsFrameIDChar(uint8_t b, bool First) {
  return (b >= 'A' && b <= 'Z') || (!First && b >= '0' && b <= '9');
}

bool Has(const Bytes& Data, size_t Pos, const char* Text, size_t Count) {
  return Pos <= Data.size() && Data.size() - Pos >= Count &&
         std::memcmp(Data.data() + Pos, Text, Count) == 0;
}

// The length of a 2.3 or 2.4 frame (header and body) that starts at Pos and ends within the
// data; 0 when none does.
size_t Frame34At(const Bytes& Data, size_t Pos) {
  if (Data.size() < 10 || Pos > Data.size() - 10) return 0;
  const uint8_t* p = Data.data() + Pos;
  for (int i = 0; i < 4; ++i)
    if (!IsFrameIDChar(p[i], i == 0)) return 0;
  const uint64_t room = Data.size() - Pos - 10;
  const uint32_t plain = id3container::BE32(p + 4);
  if (plain > 0 && plain <= room) return 10 + plain;
  if ((p[4] | p[5] | p[6] | p[7]) & 0x80) return 0;
  const uint32_t syncSafe = id3container::SyncSafe32(p + 4);
  return syncSafe > 0 && syncSafe <= room ? 10 + syncSafe : 0;
}

// The same for a 2.2 frame: three characters and a 24-bit size.
size_t Frame22At(const Bytes& Data, size_t Pos) {
  if (Data.size() < 6 || Pos > Data.size() - 6) return 0;
  const uint8_t* p = Data.data() + Pos;
  for (int i = 0; i < 3; ++i)
    if (!IsFrameIDChar(p[i], i == 0)) return 0;
  const uint32_t size = (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
  return size > 0 && size <= Data.size() - Pos - 6 ? 6 + size : 0;
}

// The length of a run of frames of one version from Pos; 0 when not even one stands there.
size_t FramesAt(const Bytes& Data, size_t Pos) {
  for (size_t (*frame)(const Bytes&, size_t) : {Frame34At, Frame22At}) {
    size_t at = Pos;
    for (size_t n; (n = frame(Data, at)) != 0;) at += n;
    if (at > Pos) return at - Pos;
  }
  return 0;
}

// A whole ID3v2 tag whose header the reader takes (a 2.4 footer with it where it stands); 0
// when none.
size_t TagAt(const Bytes& Data, size_t Pos) {
  if (Pos >= Data.size()) return 0;
  const id3header::THeader h = id3header::Judge(Data.data() + Pos, Data.size() - Pos);
  return h.Result == 0 && h.TagSize <= Data.size() - Pos ? static_cast<size_t>(h.TagSize) : 0;
}

constexpr size_t kApeBlock = 32;  // an APE tag's header or footer

// Where the first "APETAGEX" from a position on stands (npos when none, or when it lacks room
// for its block). The walk asks at rising positions and a mark found serves until the walk
// passes it, so asking at every step costs one pass over the data in all.
class TApeMarks {
 public:
  explicit TApeMarks(const Bytes& Data)
      : FData(reinterpret_cast<const char*>(Data.data()), Data.size()) {}
  size_t From(size_t Pos) {
    if (!FSearched || Pos < FSearchedFrom || (FFound != npos && FFound < Pos)) {
      FFound = FData.find("APETAGEX", Pos);
      if (FFound != npos && FFound + kApeBlock > FData.size()) FFound = npos;
      FSearched = true;
      FSearchedFrom = Pos;
    }
    return FFound;
  }
  static constexpr size_t npos = std::string_view::npos;

 private:
  std::string_view FData;
  bool FSearched = false;
  size_t FSearchedFrom = 0, FFound = npos;
};

// An APE tag from Pos: a header and the items and footer its size counts, or items and a
// footer whose size reaches back exactly to Pos. 0 when none.
size_t APETagAt(const Bytes& Data, size_t Pos, TApeMarks& Marks) {
  constexpr uint32_t kIsHeader = 1u << 29;
  const auto sizeOf = [&](size_t At) { return id3container::LE32(Data.data() + At + 12); };
  const auto flagsOf = [&](size_t At) { return id3container::LE32(Data.data() + At + 20); };
  if (Has(Data, Pos, "APETAGEX", 8) && Data.size() - Pos >= kApeBlock && (flagsOf(Pos) & kIsHeader)) {
    const uint64_t size = kApeBlock + uint64_t(sizeOf(Pos));
    return size <= Data.size() - Pos ? static_cast<size_t>(size) : 0;
  }
  // The first APE footer after Pos is the one that has to close the tag.
  const size_t at = Marks.From(Pos);
  if (at == TApeMarks::npos || (flagsOf(at) & kIsHeader)) return 0;
  return uint64_t(sizeOf(at)) == at + kApeBlock - Pos ? at + kApeBlock - Pos : 0;
}

// An ID3v1 record, with the extended block in front of it when there is one.
size_t ID3v1At(const Bytes& Data, size_t Pos) {
  if (Has(Data, Pos, "TAG+", 4) && Has(Data, Pos + 227, "TAG", 3) && Data.size() - Pos >= 355)
    return 355;
  return Has(Data, Pos, "TAG", 3) && Data.size() - Pos >= 128 ? 128 : 0;
}

}  // namespace

namespace id3container {

bool OnlyTagLeftoversInFront(TStream& Stream, int64_t End) {
  if (End <= 0) return true;
  const int64_t pos = Stream.Position();
  Bytes data(static_cast<size_t>(End));
  const bool read = ReadAt(Stream, 0, data.data(), data.size());
  Stream.SetPosition(pos);
  if (!read) return false;

  TApeMarks apeMarks(data);
  for (size_t at = 0; at < data.size();) {
    if (data[at] == 0) {
      ++at;
      continue;
    }
    size_t n = TagAt(data, at);
    if (n == 0) n = APETagAt(data, at, apeMarks);
    if (n == 0) n = ID3v1At(data, at);
    if (n == 0) n = FramesAt(data, at);
    // A damaged tag header: ten bytes that are no frame, the tag's frames behind them.
    if (n == 0 && FramesAt(data, at + 10) != 0) n = 10;
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace id3container
