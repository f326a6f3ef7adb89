// Picture output through the whole player: pictures reach OnDisplayVideo as bitmaps in PTS
// order, one frame apart and none twice, with the decoded content (checked against ffmpeg's
// own conversion), upside down with VerticalFlip for every chroma layout; the audio
// visualisation arrives for an audio-only file; a handler may stop the player.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "PlayerTestSupport.h"
#include "platform/MainThread.h"
#include "tests/common/Watchdog.h"

using namespace player_test;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;
constexpr int kFps = 25;
constexpr int64_t kFrameUs = 1000000 / kFps;

std::string MakeVideo(const std::string& pixFmt) {
  return MakeMedia("video_" + pixFmt + ".mkv", "-f lavfi -i testsrc=size=" + std::to_string(kW) + "x" +
                                                   std::to_string(kH) + ":rate=" + std::to_string(kFps) +
                                                   " -t 2 -pix_fmt " + pixFmt + " -c:v ffv1");
}

// ffmpeg's own BGRA pictures of the file, frame after frame.
std::vector<std::vector<uint8_t>> ReferenceFrames(const std::string& video) {
  const std::string raw = video + ".bgra";
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + video + "' -f rawvideo -pix_fmt bgra '" + raw + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<uint8_t> bytes = playcore_test::ReadFileBytes(raw);
  const size_t size = size_t(kW) * kH * 4;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t off = 0; off + size <= bytes.size(); off += size)
    frames.emplace_back(bytes.begin() + off, bytes.begin() + off + size);
  return frames;
}

// Mean absolute difference of the colour bytes, the bitmap read upside down when `flipped`.
double Difference(const platform::TBitmap& bmp, const std::vector<uint8_t>& ref, bool flipped) {
  double sum = 0;
  for (int y = 0; y < kH; y++) {
    const uint8_t* row = bmp.ScanLine(flipped ? kH - 1 - y : y);
    const uint8_t* want = ref.data() + size_t(y) * kW * 4;
    for (int x = 0; x < kW * 4; x++)
      if (x % 4 != 3) sum += std::abs(int(row[x]) - int(want[x]));
  }
  return sum / (kW * kH * 3);
}

struct TPictures {
  std::vector<int64_t> pts;
  std::map<int64_t, platform::TBitmap> bitmaps;
  int wrongSize = 0;
};

void RecordPictures(TFXPlayer& player, TPictures& pics) {
  player.OnDisplayVideo = [&pics](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    // Delivered on the main thread, which the test pumps: no lock needed.
    if (bmp->Width() != kW || bmp->Height() != kH) pics.wrongSize++;
    pics.pts.push_back(pts);
    pics.bitmaps.emplace(pts, *bmp);
  };
}

struct TFlipCase {
  const char* pixFmt;
  bool flip;
};

class PictureOutput : public ::testing::TestWithParam<TFlipCase> {};

TEST_P(PictureOutput, PicturesArriveInOrderWithTheirContent) {
  const TFlipCase c = GetParam();
  const std::string video = MakeVideo(c.pixFmt);
  const auto reference = ReferenceFrames(video);
  ASSERT_EQ(reference.size(), size_t(2 * kFps));

  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TPictures pics;
  RecordPictures(*player, pics);
  player->set_framedrop(0);  // every picture is shown, however busy the machine
  player->SetVerticalFlip(c.flip);
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return pics.pts.size() >= 30; }));
  player->Stop(true);
  PumpFor(50);

  EXPECT_EQ(pics.wrongSize, 0);
  ASSERT_GE(pics.pts.size(), 30u);
  for (size_t i = 1; i < pics.pts.size(); i++)
    ASSERT_EQ(pics.pts[i] - pics.pts[i - 1], kFrameUs) << "picture " << i << " after " << pics.pts[i - 1];
  for (const auto& [pts, bmp] : pics.bitmaps) {
    ASSERT_EQ(pts % kFrameUs, 0);
    const size_t frame = size_t(pts / kFrameUs);
    ASSERT_LT(frame, reference.size());
    EXPECT_LT(Difference(bmp, reference[frame], c.flip), 4.0) << c.pixFmt << " frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureOutput,
                         ::testing::Values(TFlipCase{"yuv420p", false}, TFlipCase{"yuv420p", true},
                                           TFlipCase{"yuv422p", true}, TFlipCase{"yuv444p", true},
                                           TFlipCase{"bgr0", true}),
                         [](const auto& info) {
                           return std::string(info.param.pixFmt) + (info.param.flip ? "_flipped" : "");
                         });

TEST(PictureOutputTest, OddSizesAreCroppedToEven) {
  const std::string video = MakeMedia("odd.mkv", "-f lavfi -i testsrc=size=97x65:rate=25 -t 1 -c:v ffv1");
  auto player = MakePlayer(false);
  int pictures = 0, wrong = 0;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t) {
    pictures++;
    if (bmp->Width() != 96 || bmp->Height() != 64) wrong++;
  };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return pictures >= 3; }));
  player->Stop(true);
  EXPECT_EQ(wrong, 0);
}

// A handler that stops the player while the play thread is displaying must not dead-lock.
// The play thread queues pictures for the main thread without waiting, so a picture queued
// before the stop may be served while that Stop(True) waits, within the handler; none comes
// once the playback's psStop has been told, nor after the stop. The moment is held: the next
// picture is queued before the stop, and the play thread cannot end the playback until the
// stop has served the main thread's queue up to a call queued behind that picture.
TEST(PictureOutputTest, DisplayHandlerMayStopThePlayer) {
  const std::string video = MakeVideo("yuv420p");
  auto player = MakePlayer(false);
  TFXPlayer* p = player.get();
  int pictures = 0, atStop = -1, atReturn = -1;
  bool queuedAtStop = false, servedBeforeEnd = false;
  player->OnState = [&](TFFBaseComponent*, TPlayState s) {
    if (s == psStop && atStop < 0) atStop = pictures;
  };
  auto waitFor = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  player->OnDisplayVideo = [&, p](TFFBaseComponent*, platform::TBitmap*, float, int64_t) {
    if (++pictures != 3) return;
    TVideoState* is = p->VideoState();
    queuedAtStop = is && waitFor([is] { return is->display_token->load() > 0; });
    // Holds the play thread's data lock from before the stop until the stop, waiting, has
    // served what was queued before it.
    std::atomic<bool> locked{false}, served{false};
    std::thread holder([&, p, is] {
      std::lock_guard<std::timed_mutex> lock(p->FDataLock);
      locked = true;
      if (is && waitFor([is] { return is->stopping != 0; })) platform::Queue([&] { served = true; });
      servedBeforeEnd = waitFor([&] { return served.load(); });
    });
    waitFor([&] { return locked.load(); });
    p->Stop(true);
    holder.join();
    atReturn = pictures;
  };
  const test_watchdog::TWatchdog guard(std::chrono::seconds(90), "a stop from the picture handler");
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return atReturn >= 0; }, std::chrono::seconds(60)));
  PumpFor(100);
  EXPECT_TRUE(queuedAtStop) << "no picture was on its way when the stop came";
  EXPECT_TRUE(servedBeforeEnd) << "the stop did not serve the main thread's queue while it waited";
  EXPECT_GE(atStop, 3) << "psStop was not told within the stop";
  EXPECT_EQ(pictures, atStop) << "a picture arrived after the playback's psStop";
  EXPECT_EQ(pictures, atReturn) << "a picture arrived after Stop(True) returned";
}

struct TScreenCase {
  int askW, askH;   // what OnMeasureAudioScreen answers
  int wantW, wantH;
  bool tone;        // a full-scale tone, else silence
};

class AudioVisualisation : public ::testing::TestWithParam<TScreenCase> {};

// Waves of a tone cover most columns above and below the middle lines; silence draws nothing
// but the line between the two channels.
TEST_P(AudioVisualisation, WavesFollowTheSignalOfAnAudioOnlyFile) {
  const TScreenCase c = GetParam();
  const std::string audio =
      c.tone ? MakeMedia("sine.wav", "-f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=3,volume=6\" -ac 2")
             : MakeMedia("silence.wav", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 3");
  auto player = MakePlayer(false);
  player->SetShowMode(smWaves);
  player->SetBackColor(0x000000);
  player->SetWaveColor(0x00FF00);
  player->OnMeasureAudioScreen = [&](TFFBaseComponent*, int& w, int& h) {
    w = c.askW;
    h = c.askH;
  };
  int screens = 0, wrongSize = 0, withWave = 0;
  player->OnDisplayAudio = [&](TFFBaseComponent*, platform::TBitmap* bmp, float aspect, int64_t) {
    screens++;
    if (bmp->Width() != c.wantW || bmp->Height() != c.wantH) wrongSize++;
    EXPECT_NEAR(aspect, float(c.wantW) / c.wantH, 1e-4);
    int green = 0;
    for (int y = 0; y < bmp->Height(); y++)
      for (int x = 0; x < bmp->Width(); x++) {
        const uint8_t* px = bmp->ScanLine(y) + 4 * x;
        if (px[1] == 0xFF && px[0] == 0 && px[2] == 0) green++;
      }
    if (green > bmp->Width()) withWave++;
  };
  ASSERT_TRUE(player->TryOpen(audio, false)) << player->LastErrMsg();
  if (c.tone)
    EXPECT_TRUE(PumpUntil([&] { return withWave >= 5; }));
  else
    EXPECT_TRUE(PumpUntil([&] { return screens >= 20; }));
  player->Stop(true);
  EXPECT_GE(screens, 5);
  EXPECT_EQ(wrongSize, 0);
  if (!c.tone) EXPECT_EQ(withWave, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, AudioVisualisation,
                         ::testing::Values(TScreenCase{-1, -1, 640, 480, true}, TScreenCase{200, 100, 200, 100, true},
                                           TScreenCase{200, 100, 200, 100, false}));

}  // namespace
