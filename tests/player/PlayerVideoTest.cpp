// Video files of the common kinds play sound and pictures: the pictures reach OnDisplayVideo
// in PTS order, one frame apart and none twice, while the tone reaches the device; a cut-off
// video file ends through OnOpenFailed or plays what it has; a selection on a display area
// maps to frame pixels.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>

#include "PlayerTestSupport.h"
#include "WavePlayTestSupport.h"

using namespace player_test;

namespace {

constexpr int kFps = 25;
constexpr int64_t kFrameUs = 1000000 / kFps;
constexpr int kSeconds = 2;
constexpr int kTone = 440;

struct TContainerCase {
  const char* name;
  const char* file;    // name of the file made
  const char* codecs;  // ffmpeg's codec options
  int rate = 44100;    // of the tone (Opus knows only 48 kHz)
};

std::string MakeVideoWithTone(const TContainerCase& c) {
  return MakeMedia(c.file, "-f lavfi -i testsrc=size=96x64:rate=" + std::to_string(kFps) +
                               " -f lavfi -i sine=frequency=" + std::to_string(kTone) + ":sample_rate=" +
                               std::to_string(c.rate) + " -t " + std::to_string(kSeconds) + " -ac 2 " + c.codecs);
}

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// ffprobe's timestamps of the first video stream's pictures in presentation order, in
// microseconds from the stream's start: what the player is to show.
std::vector<int64_t> ProbedPictureTimes(const std::string& file) {
  const std::string probe = "ffprobe -v error -select_streams v:0 -of csv=p=0 ";
  const double start = std::atof(Run(probe + "-show_entries stream=start_time '" + file + "'").c_str());
  std::vector<int64_t> times;
  std::istringstream lines(Run(probe + "-show_entries frame=best_effort_timestamp_time '" + file + "'"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") times.push_back(std::llround(1e6 * std::atof(line.c_str())) - std::llround(1e6 * start));
  return times;
}

// Every picture's PTS, in the order of delivery (OnDisplayVideo runs on the main thread,
// which the test pumps).
struct TPictureLog {
  std::vector<int64_t> pts;
  int empty = 0;
};

void LogPictures(TFXPlayer& player, TPictureLog& log) {
  player.OnDisplayVideo = [&log](TFFBaseComponent*, platform::TBitmap* bmp, float, int64_t pts) {
    if (bmp->Width() == 0 || bmp->Height() == 0) log.empty++;
    log.pts.push_back(pts);
  };
}

class PlayerVideo : public ::testing::TestWithParam<TContainerCase> {};

TEST_P(PlayerVideo, PlaysPicturesInOrderAndTheTone) {
  const std::string video = MakeVideoWithTone(GetParam());
  const std::string output = playcore_test::AlsaFileDeviceOutput();
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TPictureLog pictures;
  LogPictures(*player, pictures);
  player->set_framedrop(0);  // every picture is shown, however busy the machine
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); })) << player->LastErrMsg();
  PumpFor(300);  // deliveries still in the main-thread queue, what the device still holds
  player->Stop(true);
  EXPECT_EQ(rec.OpenFailed(), 0);

  // Without drops every picture of the file is shown once, in presentation order: the same
  // times as ffprobe's (which also sees the pictures the muxer left out, so one frame
  // duration apart except where the file itself has a gap).
  const std::vector<int64_t> want = ProbedPictureTimes(video);
  ASSERT_GE(want.size(), size_t(kSeconds * kFps - 2));
  for (size_t i = 1; i < want.size(); i++) ASSERT_GE(want[i] - want[i - 1], kFrameUs);
  EXPECT_EQ(pictures.empty, 0);
  ASSERT_EQ(pictures.pts.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_NEAR(double(pictures.pts[i]), double(want[i]), 1.0) << "picture " << i;

  const int rate = GetParam().rate;
  const std::vector<int16_t> pcm = ReadPCM(output);
  int64_t first = -1;
  const int64_t sounding = SoundingFrames(pcm, &first);
  ASSERT_GE(first, 0) << "no sound reached the device";
  EXPECT_GT(sounding, rate * 3 / 2);
  EXPECT_NEAR(ToneFrequency(Frames(pcm, first + rate / 10, rate), rate), kTone, 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, PlayerVideo,
    ::testing::Values(
        TContainerCase{"MP4_H264_AAC", "h264.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
        TContainerCase{"MKV_H264_Vorbis", "h264.mkv",
                       "-c:v libx264 -preset ultrafast -bf 2 -pix_fmt yuv420p -c:a libvorbis"},
        TContainerCase{"AVI_MPEG4_MP3", "mpeg4.avi", "-c:v mpeg4 -q:v 5 -c:a libmp3lame"},
        TContainerCase{"WebM_VP8_Opus", "vp8.webm",
                       "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 200k -c:a libopus", 48000}),
    [](const auto& info) { return std::string(info.param.name); });

std::string CutFile(const std::string& file, size_t keep, const std::string& name) {
  std::vector<uint8_t> bytes = playcore_test::ReadFileBytes(file);
  bytes.resize(std::min(bytes.size(), keep));
  const std::string path = WorkDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
  return path;
}

struct TCutCase {
  const char* name;
  TContainerCase source;
  double keep;        // the part of the file kept
  bool opens;         // whether what is left still opens
};

class PlayerCutVideo : public ::testing::TestWithParam<TCutCase> {};

// An MP4 keeps its index at the end, so cut short it cannot be opened at all; a Matroska or
// AVI file cut short plays its first part and ends as if the file ended there.
TEST_P(PlayerCutVideo, EndsThroughOpenFailedOrPlaysWhatItHas) {
  const TCutCase& c = GetParam();
  const std::string whole = MakeVideoWithTone(c.source);
  const size_t size = playcore_test::ReadFileBytes(whole).size();
  const std::string cut = CutFile(whole, size_t(double(size) * c.keep), std::string("cut_") + c.source.file);
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TPictureLog pictures;
  LogPictures(*player, pictures);
  ASSERT_TRUE(player->TryOpen(cut, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.OpenFailed() > 0 || rec.HasState(psEnd); }));
  player->Stop(true);
  if (c.opens) {
    EXPECT_EQ(rec.OpenFailed(), 0) << player->LastErrMsg();
    EXPECT_FALSE(pictures.pts.empty());
    std::set<int64_t> distinct(pictures.pts.begin(), pictures.pts.end());
    EXPECT_EQ(distinct.size(), pictures.pts.size()) << "a picture was shown twice";
  } else {
    EXPECT_EQ(rec.OpenFailed(), 1);
    EXPECT_EQ(player->LastErrMsg().rfind(cut, 0), 0u) << player->LastErrMsg();
    EXPECT_TRUE(rec.States().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, PlayerCutVideo,
    ::testing::Values(
        TCutCase{"MP4WithoutIndex", {"", "whole.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"}, 0.6, false},
        TCutCase{"MKVHalf", {"", "whole.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libvorbis"}, 0.5, true},
        TCutCase{"AVIHalf", {"", "whole.avi", "-c:v mpeg4 -c:a libmp3lame"}, 0.5, true}),
    [](const auto& info) { return std::string(info.param.name); });

using TRect = TCustomPlayerX::TRect;

struct TMapCase {
  const char* name;
  int frameW, frameH;  // the video's size
  TRect display, select, want;
};

const TMapCase kMapCases[] = {
    {"TwiceTheSize", 96, 64, {0, 0, 192, 128}, {10, 20, 50, 60}, {5, 10, 25, 30}},
    {"SelectionDrawnBackwards", 96, 64, {0, 0, 192, 128}, {50, 60, 10, 20}, {5, 10, 25, 30}},
    {"OffsetDisplayClipsTheSelection", 96, 64, {100, 40, 292, 168}, {90, 30, 200, 100}, {0, 0, 50, 30}},
    // A 3:2 picture stretched over a 4:3 area: each axis scales on its own.
    {"OtherAspectRatio", 96, 64, {0, 0, 120, 90}, {30, 45, 60, 90}, {24, 32, 48, 64}},
    {"RoundsDown", 96, 64, {0, 0, 100, 100}, {33, 33, 67, 67}, {31, 21, 64, 42}},
    {"ZeroWidthDisplayIsNotScaledAcross", 96, 64, {10, 10, 10, 50}, {0, 0, 100, 100}, {0, 0, 0, 64}},
    {"Portrait", 64, 96, {0, 0, 32, 48}, {8, 12, 16, 24}, {16, 24, 32, 48}},
};

// One open per frame size; every case of that size is mapped while it is open.
TEST(DisplayMapping, SelectionOnTheDisplayBecomesFramePixels) {
  auto player = MakePlayer(false);
  EXPECT_EQ(player->DisplayToActualRect({0, 0, 192, 128}, {10, 20, 50, 60}), TRect{}) << "no stream open";
  for (const auto& [w, h] : {std::pair{96, 64}, std::pair{64, 96}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string video =
        MakeMedia("map" + size + ".mkv", "-f lavfi -i testsrc=size=" + size + ":rate=25 -t 1 -c:v ffv1");
    ASSERT_TRUE(player->TryOpen(video, true)) << player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return player->FrameWidth() == w && player->FrameHeight() == h; })) << size;
    for (const TMapCase& c : kMapCases) {
      if (c.frameW != w || c.frameH != h) continue;
      const TRect got = player->DisplayToActualRect(c.display, c.select);
      EXPECT_EQ(got, c.want) << c.name << ": got " << got.Left << "," << got.Top << "," << got.Right << ","
                             << got.Bottom;
    }
    player->Stop(true);
  }
}

}  // namespace
