// The player's picture extras: automatic rotation by the stream's rotation (checked against
// the ffmpeg tool, which rotates by default), the video hook with and without writing its
// drawing back, the spectrum visualisation and its fall-back to waves, and the snapshot of
// the picture on show.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <atomic>
#include <set>
#include <stdexcept>

#include "PlayerTestSupport.h"
#include "platform/MainThread.h"

using namespace player_test;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;
constexpr int kFps = 25;
constexpr int64_t kFrameUs = 1000000 / kFps;

// A picture whose four quadrants differ (red, green / blue, white), so that any rotation or
// mirror shows.
const char* const kQuadrants =
    "\"color=white:size=96x64:rate=25,"
    "drawbox=x=0:y=0:w=48:h=32:color=red:t=fill,"
    "drawbox=x=48:y=0:w=48:h=32:color=lime:t=fill,"
    "drawbox=x=0:y=32:w=48:h=32:color=blue:t=fill\"";

struct TPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // rows without padding
};

// The pictures of `file` as the ffmpeg tool converts them to BGRA, `w` x `h` pixels each (at
// most `frames` of them); `flags` go before the input, `filter` is the tool's video filter.
std::vector<TPicture> ToolPictures(const std::string& file, const std::string& flags, int w, int h,
                                   int frames = 1000, const std::string& filter = "") {
  const std::string raw = file + ".ref.bgra";
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + flags + " -i '" + file + "' " +
                          (filter.empty() ? "" : "-vf '" + filter + "' ") + "-frames:v " +
                          std::to_string(frames) + " -f rawvideo -pix_fmt bgra '" + raw + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<uint8_t> bytes = playcore_test::ReadFileBytes(raw);
  const size_t size = size_t(w) * h * 4;
  EXPECT_EQ(bytes.size() % size, 0u) << cmd;
  std::vector<TPicture> pics;
  for (size_t off = 0; off + size <= bytes.size(); off += size) {
    TPicture pic;
    pic.width = w;
    pic.height = h;
    pic.bgra.assign(bytes.begin() + off, bytes.begin() + off + size);
    pics.push_back(std::move(pic));
  }
  return pics;
}

// The first picture only.
TPicture ToolPicture(const std::string& file, const std::string& flags, int w, int h,
                     const std::string& filter = "") {
  std::vector<TPicture> pics = ToolPictures(file, flags, w, h, 1, filter);
  EXPECT_EQ(pics.size(), 1u) << file;
  return pics.empty() ? TPicture{} : pics[0];
}

// Picture `n` of `pics`, empty when there is none.
const TPicture& PictureAt(const std::vector<TPicture>& pics, int64_t n) {
  static const TPicture none;
  return n >= 0 && n < int64_t(pics.size()) ? pics[size_t(n)] : none;
}

TPicture FromBitmap(const platform::TBitmap& bmp) {
  TPicture pic;
  pic.width = bmp.Width();
  pic.height = bmp.Height();
  for (int y = 0; y < pic.height; y++) {
    const uint8_t* row = bmp.ScanLine(y);
    pic.bgra.insert(pic.bgra.end(), row, row + size_t(pic.width) * 4);
  }
  return pic;
}

// Mean absolute difference of the colour bytes; 255 when the sizes differ.
double Difference(const TPicture& a, const TPicture& b) {
  if (a.width != b.width || a.height != b.height || a.bgra.size() != b.bgra.size() || a.bgra.empty())
    return 255;
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); i++)
    if (i % 4 != 3) sum += std::abs(int(a.bgra[i]) - int(b.bgra[i]));
  return sum / (double(a.bgra.size()) * 3 / 4);
}

// The quadrants, with the picture's number drawn on it when `numbered`.
std::string MakeQuadrantVideo(const std::string& name, bool numbered = false) {
  const std::string number = numbered ? ",drawtext=text='%{n}':fontsize=20:x=30:y=20" : "";
  return MakeMedia(name, "-f lavfi -i " + std::string(kQuadrants).insert(std::strlen(kQuadrants) - 1, number) +
                             " -t 1 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p");
}

// The first picture the player delivers through OnDisplayVideo.
TPicture FirstPlayerPicture(const std::string& file, bool autoRotate) {
  auto player = MakePlayer(false);
  player->SetAutoRotate(autoRotate);
  player->set_framedrop(0);
  std::map<int64_t, TPicture> shown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    shown.emplace(pts, FromBitmap(*bmp));  // main thread, which the test pumps
  };
  EXPECT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return shown.count(0) > 0; })) << player->LastErrMsg();
  player->Stop(true);
  return shown.count(0) ? shown[0] : TPicture{};
}

// ---- Automatic rotation -----------------------------------------------------------------------

struct TRotateCase {
  const char* name;
  const char* file;      // made from the plain video with the stream metadata below
  const char* metadata;  // MP4 keeps "rotate" as the display matrix; Matroska keeps a tag
  const char* turn;      // how the tool turns it: "" by itself, else the filter that does
  int width, height;     // of the turned picture
};
void PrintTo(const TRotateCase& c, std::ostream* os) { *os << c.name; }

class AutoRotate : public ::testing::TestWithParam<TRotateCase> {};

// With AutoRotate the pictures are turned as the ffmpeg tool turns them (the quadrants land
// in the same corners, so a missing or wrong-way turn fails); without it they are as stored.
// The tool reads only the display matrix; a "rotate" tag (which Matroska keeps as a tag) is
// turned clockwise by the player, so there the tool is told the turn.
TEST_P(AutoRotate, PicturesTurnAsTheToolTurnsThem) {
  const TRotateCase& c = GetParam();
  const std::string plain = MakeQuadrantVideo(std::string("quad_") + c.name + "_src.mp4");
  const std::string rotated = MakeMedia(std::string("quad_") + c.name + "." + c.file,
                                        "-i '" + plain + "' -c copy " + c.metadata);

  const TPicture turned = *c.turn ? ToolPicture(rotated, "-noautorotate", c.width, c.height, c.turn)
                                  : ToolPicture(rotated, "", c.width, c.height);
  const TPicture stored = ToolPicture(rotated, "-noautorotate", kW, kH);
  ASSERT_GT(Difference(turned, stored), 40.0) << "the fixture is not rotated";

  const TPicture on = FirstPlayerPicture(rotated, true);
  EXPECT_EQ(on.width, c.width);
  EXPECT_EQ(on.height, c.height);
  EXPECT_LT(Difference(on, turned), 6.0) << "AutoRotate on";

  const TPicture off = FirstPlayerPicture(rotated, false);
  EXPECT_EQ(off.width, kW);
  EXPECT_EQ(off.height, kH);
  EXPECT_LT(Difference(off, stored), 6.0) << "AutoRotate off";
}

INSTANTIATE_TEST_SUITE_P(
    Angles, AutoRotate,
    ::testing::Values(TRotateCase{"Quarter", "mp4", "-metadata:s:v rotate=90", "", kH, kW},
                      TRotateCase{"Half", "mp4", "-metadata:s:v rotate=180", "", kW, kH},
                      TRotateCase{"ThreeQuarters", "mp4", "-metadata:s:v rotate=270", "", kH, kW},
                      TRotateCase{"MinusQuarter", "mp4", "-metadata:s:v rotate=-90", "", kH, kW},
                      TRotateCase{"FreeAngle", "mp4", "-metadata:s:v rotate=45", "", kW, kH},
                      TRotateCase{"TagQuarter", "mkv", "-metadata:s:v ROTATE=90", "transpose=clock", kH, kW},
                      TRotateCase{"TagThreeQuarters", "mkv", "-metadata:s:v ROTATE=270", "transpose=cclock", kH,
                                  kW}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The video hook ----------------------------------------------------------------------------

constexpr uint32_t kMagenta = 0xFFFF00FFu;  // BGRA as a little-endian word

// Pixels close to magenta (the drawing survives a trip through YUV only approximately).
int MagentaPixels(const TPicture& pic) {
  int n = 0;
  for (size_t i = 0; i + 3 < pic.bgra.size(); i += 4)
    if (pic.bgra[i] > 200 && pic.bgra[i + 1] < 60 && pic.bgra[i + 2] > 200) n++;
  return n;
}

struct THookCase {
  const char* name;
  bool update;            // what the hook leaves in AUpdate
  bool bitmapWhileDecoding;
  bool disableFilters;
};
void PrintTo(const THookCase& c, std::ostream* os) { *os << c.name; }

// What the hook saw, on the video decoder thread.
struct THookLog {
  std::mutex lock;
  std::map<int64_t, TPicture> seen;  // before it drew
};

class VideoHook : public ::testing::TestWithParam<THookCase> {};

// The hook gets every picture as decoded and paints it magenta: with AUpdate left True the
// delivered pictures are magenta, with AUpdate False they are the decoded ones, whichever way
// the picture reaches the display.
TEST_P(VideoHook, DrawingShowsOnlyWhenTheHookAsksForIt) {
  const THookCase& c = GetParam();
  const std::string video = MakeMedia("hook.mkv", "-f lavfi -i " + std::string(kQuadrants) + " -t 1 -c:v ffv1");
  auto player = MakePlayer(false);
  player->set_framedrop(0);
  player->SetConvertToBitmapWhileDecoding(c.bitmapWhileDecoding);
  player->SetDisableVideoFilter(c.disableFilters);
  player->SetVideoHook(true);
  THookLog hooked;
  player->OnVideoHook = [&](TFFBaseComponent*, platform::TBitmap* bmp, int64_t pts, bool& update) {
    {
      std::lock_guard<std::mutex> l(hooked.lock);
      hooked.seen.emplace(pts, FromBitmap(*bmp));
    }
    bmp->Clear(kMagenta);
    update = c.update;
  };
  std::map<int64_t, TPicture> shown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    shown.emplace(pts, FromBitmap(*bmp));
  };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return shown.size() >= 5; })) << player->LastErrMsg();
  player->Stop(true);

  ASSERT_GE(shown.size(), 5u);
  const std::vector<TPicture> decodedPictures = ToolPictures(video, "", kW, kH);
  std::lock_guard<std::mutex> l(hooked.lock);
  for (const auto& [pts, pic] : shown) {
    ASSERT_EQ(pts % kFrameUs, 0) << pts;
    const TPicture& decoded = PictureAt(decodedPictures, pts / kFrameUs);
    ASSERT_EQ(hooked.seen.count(pts), 1u) << "the hook never saw picture " << pts;
    EXPECT_LT(Difference(hooked.seen[pts], decoded), 4.0) << "what the hook got, picture " << pts;
    if (c.update) {
      EXPECT_GT(MagentaPixels(pic), kW * kH * 9 / 10) << "the drawing is lost, picture " << pts;
    } else {
      EXPECT_EQ(MagentaPixels(pic), 0) << "the drawing shows, picture " << pts;
      EXPECT_LT(Difference(pic, decoded), 4.0) << "picture " << pts;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hooks, VideoHook,
                         ::testing::Values(THookCase{"UpdateBitmapWhileDecoding", true, true, false},
                                           THookCase{"KeepBitmapWhileDecoding", false, true, false},
                                           THookCase{"UpdateBitmapOnDisplay", true, false, false},
                                           THookCase{"KeepBitmapOnDisplay", false, false, false},
                                           THookCase{"UpdateWithoutFilters", true, true, true},
                                           THookCase{"KeepWithoutFilters", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hook that raises is logged with its message and stays on; the pictures keep coming as
// decoded.
TEST(VideoHookTest, RaisingHookIsLoggedAndStaysOn) {
  const std::string video = MakeMedia("hook_raise.mkv", "-f lavfi -i " + std::string(kQuadrants) + " -t 1 -c:v ffv1");
  TLogLines log;
  auto player = MakePlayer(false);
  player->set_framedrop(0);
  player->SetVideoHook(true);
  std::atomic<int> calls{0};
  player->OnVideoHook = [&](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) {
    calls++;
    throw std::runtime_error("hook went wrong");
  };
  std::map<int64_t, TPicture> shown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    shown.emplace(pts, FromBitmap(*bmp));
  };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return shown.size() >= 5 && log.Contains("Error occurs OnVideoHook: hook went wrong"); }))
      << player->LastErrMsg();
  player->Stop(true);
  EXPECT_TRUE(player->VideoHook());
  EXPECT_GE(calls.load(), 5);
  const std::vector<TPicture> decoded = ToolPictures(video, "", kW, kH);
  for (const auto& [pts, pic] : shown)
    EXPECT_LT(Difference(pic, PictureAt(decoded, pts / kFrameUs)), 4.0) << "picture " << pts;
}

// The scalers that turn pictures into bitmaps (for the hook and for the display) are made by
// the libraries: after an unload and a load, the next playback's pictures still convert, with
// scalers of the libraries loaded now.
TEST(VideoHookTest, PicturesConvertAfterTheLibrariesWereUnloadedAndLoadedAgain) {
  const std::string video =
      SharedMedia("hook_reload.mkv", "-f lavfi -i " + std::string(kQuadrants) + " -t 1 -c:v ffv1");
  auto player = MakePlayer(false);
  player->SetVideoHook(true);
  std::atomic<int> hooked{0};
  player->OnVideoHook = [&](TFFBaseComponent*, platform::TBitmap*, int64_t, bool&) { hooked++; };
  std::map<int64_t, TPicture> shown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    shown.emplace(pts, FromBitmap(*bmp));
  };
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      player->UnloadAVLib();
      ASSERT_FALSE(player->AVLibLoaded()) << player->LastErrMsg();
      ASSERT_TRUE(player->LoadAVLib("", false)) << player->LastErrMsg();
    }
    hooked = 0;
    shown.clear();
    ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
    EXPECT_TRUE(PumpUntil([&] { return shown.size() >= 3 && hooked >= 3; })) << "round " << round;
    player->Stop(true);
  }
  // A player that goes while its libraries are unloaded leaves nothing of theirs behind (the
  // leak check of the sanitizer build sees a picture buffer left).
  player->UnloadAVLib();
  ASSERT_FALSE(player->AVLibLoaded()) << player->LastErrMsg();
  player.reset();
  const std::vector<TPicture> decoded = ToolPictures(video, "", kW, kH);
  for (const auto& [pts, pic] : shown)
    EXPECT_LT(Difference(pic, PictureAt(decoded, pts / kFrameUs)), 4.0) << "picture " << pts;
}

// ---- The spectrum ------------------------------------------------------------------------------

constexpr int kScreenW = 64;
constexpr int kScreenH = 256;  // a transform of 512 samples: bins of rate / 512 Hz
constexpr int kRate = 44100;
constexpr int kBin = 64;       // the tone's bin
const double kToneHz = double(kBin) * kRate / (2.0 * kScreenH);

// Brightness of the spectrum's red (first channel) part at a pixel.
int Red(const platform::TBitmap& bmp, int x, int y) { return bmp.ScanLine(y)[4 * x + 2]; }

struct TSpectrumCase {
  const char* name;
  bool tone;
};
void PrintTo(const TSpectrumCase& c, std::ostream* os) { *os << c.name; }

class Spectrum : public ::testing::TestWithParam<TSpectrumCase> {};

// A loud sine lights one row per column, the row of its frequency counted from the bottom;
// the rows a few bins away stay dark. Silence draws nothing.
TEST_P(Spectrum, ToneLightsTheRowOfItsFrequency) {
  const TSpectrumCase& c = GetParam();
  const std::string audio =
      c.tone ? MakeMedia("spectrum_tone.wav", "-f lavfi -i \"sine=frequency=" + std::to_string(kToneHz) +
                                                  ":sample_rate=" + std::to_string(kRate) + ":duration=3,volume=6\" -ac 2")
             : MakeMedia("spectrum_silence.wav", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 3");
  TLogLines log;
  auto player = MakePlayer(false);
  player->SetShowMode(smRDFT);
  player->SetBackColor(0x000000);
  player->OnMeasureAudioScreen = [](TFFBaseComponent*, int& w, int& h) {
    w = kScreenW;
    h = kScreenH;
  };
  int screens = 0;
  platform::TBitmap last;
  player->OnDisplayAudio = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t) {
    screens++;
    last = *bmp;
  };
  ASSERT_TRUE(player->TryOpen(audio, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return screens >= 60; }));
  player->Stop(true);
  PumpFor(50);
  EXPECT_FALSE(log.Contains("switching to waves display"));
  ASSERT_EQ(last.Width(), kScreenW);
  ASSERT_EQ(last.Height(), kScreenH);

  const int want = kScreenH - kBin;
  int lit = 0;
  for (int x = 0; x < kScreenW; x++) {
    int peak = 0, peakRow = -1;
    for (int y = 0; y < kScreenH; y++)
      if (Red(last, x, y) > peak) {
        peak = Red(last, x, y);
        peakRow = y;
      }
    if (!c.tone) {
      EXPECT_EQ(peak, 0) << "column " << x;
      continue;
    }
    if (peak < 200) continue;  // drawn before the tone reached the device
    lit++;
    EXPECT_EQ(peakRow, want) << "column " << x;
    for (int y = 0; y < kScreenH; y++)
      if (std::abs(y - want) > 4) ASSERT_LT(Red(last, x, y), 128) << "column " << x << " row " << y;
  }
  if (c.tone) EXPECT_GE(lit, 20);
}

INSTANTIATE_TEST_SUITE_P(Signals, Spectrum,
                         ::testing::Values(TSpectrumCase{"Tone", true}, TSpectrumCase{"Silence", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen too tall for the transform (more than 2^16 samples) cannot set it up: the player
// says so once and draws waves instead.
TEST(SpectrumTest, TransformThatCannotBeSetUpFallsBackToWaves) {
  constexpr int kTallW = 8, kTallH = 32769;
  const std::string audio =
      MakeMedia("fallback_tone.wav", "-f lavfi -i \"sine=frequency=220:sample_rate=44100:duration=3,volume=6\" -ac 2");
  TLogLines log;
  auto player = MakePlayer(false);
  player->SetShowMode(smRDFT);
  player->SetBackColor(0x000000);
  player->SetWaveColor(0x00FF00);
  player->OnMeasureAudioScreen = [](TFFBaseComponent*, int& w, int& h) {
    w = kTallW;
    h = kTallH;
  };
  int waves = 0, other = 0;
  player->OnDisplayAudio = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t) {
    if (bmp->Width() != kTallW || bmp->Height() != kTallH) return;
    // Waves of two channels: the line between them across the whole width, and bars from
    // the middle lines in every column.
    auto green = [&](int x, int y) {
      const uint8_t* px = bmp->ScanLine(y) + 4 * x;
      return px[0] == 0 && px[1] == 0xFF && px[2] == 0;
    };
    bool separator = true;
    for (int x = 0; x < kTallW; x++) separator = separator && green(x, kTallH / 2);
    if (!separator) {
      other++;
      return;
    }
    waves++;
  };
  const std::string failed = "Failed to allocate buffers for RDFT, switching to waves display";
  ASSERT_TRUE(player->TryOpen(audio, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return waves >= 10; }));
  EXPECT_EQ(log.Count(failed), 1);
  EXPECT_EQ(player->ShowMode(), smRDFT) << "the component's setting stays as it was set";
  // Asking for the spectrum again is a new attempt: it fails and says so again.
  player->SetShowMode(smRDFT);
  EXPECT_TRUE(PumpUntil([&] { return log.Count(failed) == 2; }));
  waves = 0;
  EXPECT_TRUE(PumpUntil([&] { return waves >= 5; }));
  player->Stop(true);
  PumpFor(50);
  EXPECT_EQ(log.Count(failed), 2);
  EXPECT_LE(other, 2) << "only the screens shown when the mode was set may be blank";
}

// ---- The picture on show ---------------------------------------------------------------------

// The picture on show and its time, through both forms of the snapshot (which give the same
// picture when nothing moves on between the two calls: `still`). The bitmap belongs to the
// component and is the same one every time.
struct TSnapshot {
  TPicture picture;
  int64_t pts = 0;
};
TSnapshot Snapshot(TFXPlayer& player, bool still = true) {
  TSnapshot shot;
  platform::TBitmap* withTime = player.CurrentFrame(shot.pts);
  shot.picture = FromBitmap(*withTime);
  platform::TBitmap* without = player.CurrentFrame();
  EXPECT_EQ(without, withTime) << "the snapshot is the component's bitmap";
  if (!still) return shot;
  const TPicture again = FromBitmap(*without);
  EXPECT_TRUE(again.width == shot.picture.width && again.height == shot.picture.height &&
              again.bgra == shot.picture.bgra)
      << "both forms give the same picture";
  return shot;
}

TEST(CurrentFrameTest, NothingWithoutAVideoStream) {
  auto player = MakePlayer(false);
  TSnapshot shot = Snapshot(*player);
  EXPECT_EQ(shot.pts, -1) << "nothing open";
  EXPECT_EQ(shot.picture.width, 0);
  EXPECT_EQ(shot.picture.height, 0);

  const std::string audio = MakeMedia("snapshot_audio.wav", "-f lavfi -i sine=frequency=440:duration=2 -ac 2");
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(audio, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }));
  PumpFor(200);
  shot = Snapshot(*player);
  player->Stop(true);
  EXPECT_EQ(shot.pts, -1) << "an audio-only file";
  EXPECT_EQ(shot.picture.width, 0);
  EXPECT_EQ(shot.picture.height, 0);
}

struct TSnapshotCase {
  const char* name;
  bool bitmapWhileDecoding;
  const char* metadata;  // of the MP4 made from the quadrant video
  int width, height;     // of the pictures on show
};
void PrintTo(const TSnapshotCase& c, std::ostream* os) { *os << c.name; }

class CurrentFrame : public ::testing::TestWithParam<TSnapshotCase> {};

// Opened paused and stepped picture by picture: each time the snapshot is the picture last
// delivered through OnDisplayVideo, with its time; after the stop there is nothing on show.
TEST_P(CurrentFrame, IsThePictureOnShowWhileStepping) {
  const TSnapshotCase& c = GetParam();
  const std::string plain = MakeQuadrantVideo(std::string("snap_") + c.name + "_src.mp4", true);
  const std::string video =
      MakeMedia(std::string("snap_") + c.name + ".mp4", "-i '" + plain + "' -c copy " + c.metadata);
  auto player = MakePlayer(false);
  player->SetConvertToBitmapWhileDecoding(c.bitmapWhileDecoding);
  std::vector<std::pair<int64_t, TPicture>> shown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    shown.emplace_back(pts, FromBitmap(*bmp));
  };
  ASSERT_TRUE(player->TryOpen(video, true)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); })) << player->LastErrMsg();
  for (int step = 0;; step++) {
    PumpFor(100);  // nothing else arrives while paused
    ASSERT_EQ(shown.size(), size_t(step + 1));
    const auto& [pts, pic] = shown.back();
    EXPECT_EQ(pts, step * kFrameUs);
    const TSnapshot shot = Snapshot(*player);
    EXPECT_EQ(shot.pts, pts) << "step " << step;
    EXPECT_EQ(shot.picture.width, c.width);
    EXPECT_EQ(shot.picture.height, c.height);
    EXPECT_LT(Difference(shot.picture, pic), 1.0) << "step " << step;
    if (step == 3) break;
    player->StepToNextFrame();
    ASSERT_TRUE(PumpUntil([&] { return shown.size() > size_t(step + 1); })) << "step " << step;
  }
  // Four different pictures were on show (the frame number is drawn into each).
  for (size_t i = 1; i < shown.size(); i++) EXPECT_GT(Difference(shown[i].second, shown[i - 1].second), 0.2);
  player->Stop(true);
  EXPECT_EQ(Snapshot(*player).pts, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, CurrentFrame,
    ::testing::Values(TSnapshotCase{"BitmapWhileDecoding", true, "", kW, kH},
                      TSnapshotCase{"BitmapOnDemand", false, "", kW, kH},
                      TSnapshotCase{"Rotated", true, "-metadata:s:v rotate=90", kH, kW},
                      TSnapshotCase{"RotatedOnDemand", false, "-metadata:s:v rotate=90", kH, kW}),
    [](const auto& info) { return std::string(info.param.name); });

// While the video plays, every snapshot is one of the file's pictures with its own time.
TEST(CurrentFrameTest, WhilePlayingIsAPictureOfTheFileWithItsTime) {
  const std::string video = MakeMedia("snap_play.mkv", "-f lavfi -i testsrc=size=96x64:rate=25 -t 2 -c:v ffv1");
  auto player = MakePlayer(false);
  player->set_framedrop(0);
  int delivered = 0;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap*, float, int64_t) { delivered++; };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  std::map<int64_t, TPicture> shots;
  EXPECT_TRUE(PumpUntil([&] {
    if (delivered > 0) {
      TSnapshot shot = Snapshot(*player, false);
      shots.emplace(shot.pts, std::move(shot.picture));
    }
    return shots.size() >= 10;
  })) << player->LastErrMsg();
  player->Stop(true);
  ASSERT_GE(shots.size(), 10u);
  const std::vector<TPicture> decoded = ToolPictures(video, "", kW, kH);
  for (const auto& [pts, pic] : shots) {
    ASSERT_GE(pts, 0);
    ASSERT_EQ(pts % kFrameUs, 0) << pts;
    EXPECT_LT(Difference(pic, PictureAt(decoded, pts / kFrameUs)), 4.0) << "picture " << pts;
  }
}

// Snapshots taken all the time while the picture size changes in the middle of the file (the
// play thread reallocates the picture slots) and the playback seeks back again and again:
// every snapshot is a whole picture of one of the two sizes, with a time inside the file.
TEST(CurrentFrameTest, SnapshotsWhileSlotsAreReallocatedAndSeeking) {
  const std::string large = MakeMedia("snap_large.ts", "-f lavfi -i testsrc=size=96x64:rate=25 -t 0.6 -c:v libx264 -preset ultrafast");
  const std::string small = MakeMedia("snap_small.ts", "-f lavfi -i testsrc=size=64x48:rate=25 -t 0.6 -c:v libx264 -preset ultrafast");
  const std::string video = MakeMedia("snap_sizes.ts", "-i 'concat:" + large + "|" + small + "' -c copy");
  auto player = MakePlayer(false);
  std::pair<int, int> lastShown;
  player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t) {
    lastShown = {bmp->Width(), bmp->Height()};
  };
  std::set<std::pair<int, int>> sizes;
  int snapshots = 0, wrong = 0;
  auto snapshotUntilShown = [&](std::pair<int, int> size) {
    return PumpUntil([&] {
      int64_t pts = 0;
      const platform::TBitmap* bmp = player->CurrentFrame(pts);
      snapshots++;
      if (pts >= 0 && bmp->Width() > 0) {  // once open
        sizes.emplace(bmp->Width(), bmp->Height());
        if (pts > 1200000 ||
            !((bmp->Width() == 96 && bmp->Height() == 64) || (bmp->Width() == 64 && bmp->Height() == 48)))
          wrong++;
      }
      return lastShown == size;
    });
  };
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(snapshotUntilShown({64, 48})) << "round " << round;
    player->Seek(int64_t(0));
    ASSERT_TRUE(snapshotUntilShown({96, 64})) << "round " << round;
  }
  player->Stop(true);
  EXPECT_EQ(wrong, 0) << "of " << snapshots;
  EXPECT_EQ(sizes.size(), 2u);
}

}  // namespace
