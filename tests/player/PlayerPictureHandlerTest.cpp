// The play thread's own handlers: what OnDisplayFrame is handed with and without
// deinterlacing, and that neither it nor OnMeasureAudioScreen runs under the data lock.
#include <cmath>
#include <future>
#include <map>

#include "PlayerTestSupport.h"
#include "Src/runtime/FFDecode.h"

using namespace player_test;

namespace {

constexpr int kW = 64, kH = 96;  // two 64 x 48 pictures woven into one
constexpr int kFrameBytes = kW * kH * 3 / 2;
constexpr int64_t kFrameUs = 40000;  // 50 pictures a second woven in pairs

// The Y, U and V planes of a 4:2:0 picture, one after the other without padding.
std::vector<uint8_t> Planes(const TAVPicture& pic) {
  std::vector<uint8_t> out;
  out.reserve(kFrameBytes);
  for (int p = 0; p < 3; p++) {
    const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH;
    for (int y = 0; y < h; y++) out.insert(out.end(), pic.data[p] + y * pic.linesize[p], pic.data[p] + y * pic.linesize[p] + w);
  }
  return out;
}

TAVPicture Over(uint8_t* buf) {
  TAVPicture pic;
  pic.data[0] = buf;
  pic.data[1] = buf + kW * kH;
  pic.data[2] = buf + kW * kH * 5 / 4;
  pic.linesize[0] = kW;
  pic.linesize[1] = pic.linesize[2] = kW / 2;
  return pic;
}

struct DeintCase {
  const char* name;
  bool deinterlace;
};

class PlayerDeinterlace : public ::testing::TestWithParam<DeintCase> {};

TEST_P(PlayerDeinterlace, HandsOverTheDeinterlacedOrThePlainDecode) {
  const bool deint = GetParam().deinterlace;
  auto player = MakePlayer(false);  // loads the libraries the runtime's deinterlacer uses
  const std::string video =
      MakeMedia("woven.mkv", "-f lavfi -i testsrc=size=64x48:rate=50 -vf tinterlace=mode=merge -t 0.6 "
                             "-c:v mpeg2video -flags +ilme+ildct -q:v 4 -pix_fmt yuv420p");
  const std::string raw = WorkDir() + "/woven.yuv";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + video +
                          "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<uint8_t> decoded = playcore_test::ReadFileBytes(raw);
  ASSERT_GE(decoded.size(), size_t(10 * kFrameBytes));
  const int frames = int(decoded.size() / kFrameBytes);

  // What each picture must look like: the decode itself, or it deinterlaced by the runtime.
  std::vector<std::vector<uint8_t>> expected(frames);
  bool combed = false;
  for (int i = 0; i < frames; i++) {
    uint8_t* src = decoded.data() + size_t(i) * kFrameBytes;
    expected[i].assign(src, src + kFrameBytes);
    std::vector<uint8_t> out(kFrameBytes);
    TAVPicture dst = Over(out.data());
    ASSERT_EQ(DeinterlacePlanarPicture(dst, Over(src), AV_PIX_FMT_YUV420P, kW, kH), 0);
    combed |= out != expected[i];
    if (deint) expected[i] = out;
  }
  ASSERT_TRUE(combed) << "the fixture has no comb to remove";

  TRecorder rec;
  Attach(*player, rec);
  player->set_framedrop(0);
  player->SetDeinterlace(deint);
  std::mutex lock;
  std::map<int64_t, std::vector<uint8_t>> shown;
  std::atomic<int> wrongFormat{0};
  player->OnDisplayFrame = [&](TFFBaseComponent*, TAVPicture* pic, int fmt, int w, int h, float, int64_t apts) {
    if (fmt != AV_PIX_FMT_YUV420P || w != kW || h != kH) {
      wrongFormat++;
      return;
    }
    std::lock_guard<std::mutex> l(lock);
    shown[apts] = Planes(*pic);
  };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  // The play thread hands a picture over once its refresh has let go of the data lock, which
  // may be after the read thread has found every picture shown and told the end: the last
  // one is waited for, not given a fixed time.
  PumpUntil(
      [&] {
        std::lock_guard<std::mutex> l(lock);
        return shown.size() >= size_t(frames - 1);
      },
      std::chrono::seconds(10));
  player->Stop(true);

  EXPECT_EQ(wrongFormat, 0);
  EXPECT_EQ(player->Deinterlace(), deint) << "deinterlacing switched itself off";
  std::lock_guard<std::mutex> l(lock);
  EXPECT_GE(shown.size(), size_t(frames - 1));
  for (const auto& [apts, planes] : shown) {
    const int64_t index = std::llround(double(apts) / kFrameUs);
    ASSERT_EQ(apts, index * kFrameUs);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, frames);
    EXPECT_TRUE(planes == expected[index]) << "picture " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(Switch, PlayerDeinterlace,
                         ::testing::Values(DeintCase{"On", true}, DeintCase{"Off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// True when another thread can take the player's data lock now.
bool DataLockFree(TFXPlayer* p) {
  return std::async(std::launch::async, [p] {
           if (!p->FDataLock.try_lock()) return false;
           p->FDataLock.unlock();
           return true;
         }).get();
}

TEST(PlayerHandlers, PictureAndScreenHandlersRunWithoutTheDataLock) {
  const std::string video = MakeMedia("lock_video.mkv", "-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v ffv1");
  const std::string audio = MakeMedia("lock_audio.wav", "-f lavfi -i sine=frequency=440:duration=1 -ac 2");
  for (bool pictures : {true, false}) {
    auto player = MakePlayer(false);
    TRecorder rec;
    Attach(*player, rec);
    TFXPlayer* p = player.get();
    std::atomic<int> calls{0}, underLock{0};
    auto check = [&, p] {
      calls++;
      if (!DataLockFree(p)) underLock++;
    };
    if (pictures) {
      player->OnDisplayFrame = [&](TFFBaseComponent*, TAVPicture*, int, int, int, float, int64_t) { check(); };
    } else {
      player->OnDisplayAudio = [](TFFBaseComponent*, platform::TBitmap*, float, int64_t) {};
      player->OnMeasureAudioScreen = [&](TFFBaseComponent*, int& w, int& h) {
        check();
        w = 64;
        h = 32;
      };
    }
    ASSERT_TRUE(player->TryOpen(pictures ? video : audio, false)) << player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return calls >= 5; }));
    player->Stop(true);
    EXPECT_EQ(underLock, 0) << (pictures ? "OnDisplayFrame" : "OnMeasureAudioScreen") << " of " << calls << " calls";
  }
}

}  // namespace
