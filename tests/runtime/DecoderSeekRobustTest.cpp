// Seeking and stepping back on files that make it hard: a damaged MPEG-TS whose frame rate
// reads as 90000/1, an AVI whose first frame cannot be decoded, and a seek to the start in
// every common container.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "DecoderTestSupport.h"
#include "tests/common/Watchdog.h"

using namespace decoder_test;

namespace {

// A hung search must fail the run rather than stall it.
using test_watchdog::TWatchdog;

void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Gives every video PES header of the transport stream a time one 90 kHz tick after the one
// before, as a broken muxer might: the frame rate then reads as 90000/1.
void SqueezeVideoTimes(std::vector<uint8_t>& ts, int videoPid) {
  int64_t pts = 126000;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    uint8_t* p = ts.data() + i;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (p[0] != 0x47 || !(p[1] & 0x40) || pid != videoPid) continue;
    size_t off = 4;
    if (p[3] & 0x20) off += 1 + size_t(p[4]);
    if (off + 19 > 188 || p[off] != 0 || p[off + 1] != 0 || p[off + 2] != 1) continue;
    ++pts;
    const uint8_t stamp[5] = {uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22),
                              uint8_t(0x01 | ((pts >> 14) & 0xFE)), uint8_t(pts >> 7),
                              uint8_t(0x01 | ((pts << 1) & 0xFE))};
    const uint8_t flags = p[off + 7];
    if (!(flags & 0x80)) continue;
    std::copy(stamp, stamp + 5, p + off + 9);
    if (flags & 0x40) {
      std::copy(stamp, stamp + 5, p + off + 14);
      p[off + 14] = uint8_t(0x11 | (stamp[0] & 0x0E));
    }
  }
}

// Overwrites the body of the first video chunk ("00dc") of an AVI with bytes no decoder takes.
bool SpoilFirstAviFrame(std::vector<uint8_t>& avi) {
  const std::string movi = "movi";
  auto at = std::search(avi.begin(), avi.end(), movi.begin(), movi.end());
  const std::string tag = "00dc";
  at = std::search(at, avi.end(), tag.begin(), tag.end());
  if (at == avi.end() || avi.end() - at < 8) return false;
  const size_t pos = size_t(at - avi.begin());
  const uint32_t size = avi[pos + 4] | (avi[pos + 5] << 8) | (avi[pos + 6] << 16) |
                        (uint32_t(avi[pos + 7]) << 24);
  if (pos + 8 + size > avi.size()) return false;
  for (uint32_t k = 0; k < size; ++k) avi[pos + 8 + k] = uint8_t(0xA5 ^ (k * 37));
  return true;
}

std::string DamagedTs() {
  const std::string made = MakeMedia(
      "tick.ts",
      "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v libx264 -g 10 -bf 0 "
      "-bsf:v h264_metadata=tick_rate=180000 -f mpegts");
  std::vector<uint8_t> bytes = ReadBytes(made);
  SqueezeVideoTimes(bytes, 0x100);
  const std::string file = WorkDir() + "/squeezed.ts";
  WriteBytes(file, bytes);
  return file;
}

std::string SpoiledAvi() {
  const std::string made = MakeMedia(
      "keys.avi", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -c:v mpeg4 -g 10");
  std::vector<uint8_t> bytes = ReadBytes(made);
  EXPECT_TRUE(SpoilFirstAviFrame(bytes));
  const std::string file = WorkDir() + "/spoiled.avi";
  WriteBytes(file, bytes);
  return file;
}

using DecoderSeekRobustTest = DecoderFixture;

// Every stepping call on either file comes back; a failure says why through the decoder's
// error text, and a success does not land after where it started.
TEST_F(DecoderSeekRobustTest, SteppingBackOnDamagedFilesEnds) {
  for (const std::string& file : {DamagedTs(), SpoiledAvi()}) {
    SCOPED_TRACE(file);
    for (int forward : {1, 7, 23, 60}) {
      for (bool keyFrame : {true, false}) {
        SCOPED_TRACE(std::to_string(forward) + (keyFrame ? " key" : " frame"));
        TFFDecoder dec;
        ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();
        for (int i = 0; i < forward; ++i)
          if (!dec.Decode(-1)) break;
        const int64_t cur = dec.FrameInfo().PTS;
        bool ok;
        {
          TWatchdog watchdog(std::chrono::seconds(120),
                            file + (keyFrame ? " DecodePreviousKeyFrame" : " DecodePreviousFrame"));
          ok = keyFrame ? dec.DecodePreviousKeyFrame(-1) : dec.DecodePreviousFrame(-1);
        }
        // The first frame that decodes has nothing before it.
        if (ok)
          EXPECT_LE(dec.FrameInfo().PTS, cur);
        else
          EXPECT_FALSE(dec.LastErrMsg().empty());
      }
    }
  }
}

TEST_F(DecoderSeekRobustTest, TheDamagedStreamReallyReadsAs90000FramesASecond) {
  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(DamagedTs())) << dec.LastErrMsg();
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FrameRate().num, 90000);
  EXPECT_EQ(dec.FrameRate().den, 1);
}

// A seek to the start without the backward flag still lands at or before the start: the
// first frame has time 0 and every frame of the file follows.
TEST_F(DecoderSeekRobustTest, SeekToZeroGivesEveryFrameFromTheFirst) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"zero.ts", "-c:v libx264 -g 5 -f mpegts"},
      {"zero.mp4", "-c:v libx264 -g 5"},
      {"zero.mkv", "-c:v libx264 -g 5"},
      {"zero.avi", "-c:v mpeg4 -g 5"},
      {"zero.webm", "-c:v libvpx -g 5 -deadline realtime -cpu-used 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MakeMedia(
        c.name, std::string("-f lavfi -i testsrc=size=160x120:rate=10:duration=2 ") + c.args);
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();
    // Reading some first, then back to the start.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Seek(0, TSeekFlags{})) << dec.LastErrMsg();
    std::vector<int64_t> times;
    while (dec.Decode(-1)) times.push_back(dec.FrameInfo().PTS);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 0);
    EXPECT_EQ(times.size(), 20u);
  }
}

}  // namespace
