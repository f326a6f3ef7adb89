// What real MP3 files carry in front of their audio, where they carry anything: the rest of a
// frame cut off at the start, zeros, text (the HTTP or ICY header a stream rip keeps), the
// frames of a tag whose header was damaged. Any other bytes are taken for the data of a file of
// another kind that holds the audio, and nothing of that file may be written over or cut out.
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"

namespace {

bool IsTextByte(uint8_t b) {
  // 8-bit and UTF-8 text alike; FF is a frame sync, never text.
  return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b != 0x7F && b != 0xFF);
}

bool IsFrameIDChar(uint8_t b, bool First) {
  return (b >= 'A' && b <= 'Z') || (!First && b >= '0' && b <= '9');
}

// The length of a 2.3 or 2.4 frame (header and body) that starts at Pos and ends within the
// data; 0 when none does.
size_t FrameAt(const std::vector<uint8_t>& Data, size_t Pos) {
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

}  // namespace

namespace id3container {

bool JunkInFrontOfAudio(TStream& Stream, int64_t End, uint32_t LargestFrame) {
  if (End <= 0) return true;
  const int64_t pos = Stream.Position();
  std::vector<uint8_t> data(static_cast<size_t>(End));
  const bool read = ReadAt(Stream, 0, data.data(), data.size());
  Stream.SetPosition(pos);
  if (!read) return false;

  // A tag's frames, behind its damaged header or without one; padding and text may follow.
  size_t at = 0;
  if (FrameAt(data, 0) == 0 && FrameAt(data, 10) != 0) at = 10;
  for (size_t frame; (frame = FrameAt(data, at)) != 0;) at += frame;
  while (at < data.size() && (data[at] == 0 || IsTextByte(data[at]))) ++at;
  // What is left may only be the end of a frame whose start was cut off.
  return data.size() - at < LargestFrame;
}

}  // namespace id3container
