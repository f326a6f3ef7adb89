// What reaches the device: volume scales the samples, a tempo change keeps the pitch and
// shortens the time, and a seek during playback continues from the new place at once.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

// Plays `file` to its end through the disk driver and returns what the device got.
std::vector<int16_t> PlayToEnd(const std::string& file, const std::function<void(TFXPlayer&)>& setup) {
  const std::string disk = WorkDir() + "/disk.raw";
  std::remove(disk.c_str());
  TDiskAudio audio(disk);
  auto player = MakePlayer(true);
  TRecorder rec;
  Attach(*player, rec);
  setup(*player);
  EXPECT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  PumpFor(300);  // what the device still holds
  player->Stop(true);
  return ReadPCM(disk);
}

TEST(PlayerAudio, VolumeHalfHalvesTheSamples) {
  const std::string sine = MakeMedia("sine.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a pcm_s16le");
  const std::vector<int16_t> full = PlayToEnd(sine, [](TFXPlayer&) {});
  const std::vector<int16_t> half = PlayToEnd(sine, [](TFXPlayer& p) { p.SetAudioVolume(64); });
  const int peakFull = PeakOf(full), peakHalf = PeakOf(half);
  ASSERT_GT(peakFull, 2000);
  EXPECT_NEAR(peakHalf, peakFull / 2, 2);
  EXPECT_EQ(SoundingFrames(full) > 0, SoundingFrames(half) > 0);
}

TEST(PlayerAudio, TempoTwoHalvesTheTimeAndKeepsThePitch) {
  const std::string sine = MakeMedia("tone2s.wav", "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 -ac 2 -c:a pcm_s16le");
  const std::vector<int16_t> pcm = PlayToEnd(sine, [](TFXPlayer& p) {
    p.SetSyncType(stExternal);
    p.SetPlaybackSpeed(2.0);
  });
  // SoundTouch holds back a little of the end; the rest is the tone at double tempo.
  EXPECT_NEAR(double(SoundingFrames(pcm)) / 44100, 1.0, 0.15);
  EXPECT_NEAR(ToneFrequency(pcm, 44100), 1000.0, 15.0);
}

TEST(PlayerAudio, SeekDuringPlaybackContinuesFromTheNewPlaceAtOnce) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const std::string disk = WorkDir() + "/disk.raw";
  std::remove(disk.c_str());
  TDiskAudio audio(disk);
  auto player = MakePlayer(true);
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return !rec.positions.empty() && rec.positions.back().second > 700000;
  }));
  player->Seek(int64_t(5000000), TSeekFlags{}, true);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.positions.back().second > 5700000;
  }));
  player->Stop(true);

  const std::vector<int16_t> pcm = ReadPCM(disk);
  std::vector<int64_t> indexes;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2)
    if (pcm[i] || pcm[i + 1]) indexes.push_back(FrameIndex(&pcm[i]));
  ASSERT_FALSE(indexes.empty());
  EXPECT_LE(indexes.front(), 1);
  int jumps = 0;
  for (size_t i = 1; i < indexes.size(); i++) {
    if (indexes[i] == indexes[i - 1] + 1) continue;
    jumps++;
    EXPECT_EQ(indexes[i], 5 * 44100) << "after frame " << indexes[i - 1];
  }
  EXPECT_EQ(jumps, 1);
  EXPECT_GT(indexes.back(), 5 * 44100 + 44100 / 2);
}

}  // namespace

// ---- No audio device ---------------------------------------------------------------------

namespace {

// An ALSA whose default device is a card that no machine has, so that opening it fails the
// same way with or without a sound card.
std::string MissingCardAlsaConfig() {
  const std::string conf = WorkDir() + "/missing-card.conf";
  std::ofstream(conf) << "pcm.!default {\n  type hw\n  card 97\n}\nctl.!default {\n  type hw\n  card 97\n}\n";
  return conf;
}

enum TNoDeviceMedia { ndAudio, ndCover, ndVideo };

std::string NoDeviceMedia(TNoDeviceMedia media) {
  static const std::string files[] = {
      MakeMedia("nodevice.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a libmp3lame"),
      // An MP3 with its cover: the picture is a video stream of one attached picture.
      MakeMedia("cover.mp3",
                "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -f lavfi -i color=c=red:size=64x64:duration=1 "
                "-map 0 -map 1 -frames:v 1 -disposition:v attached_pic -ac 2 -c:a libmp3lame -c:v mjpeg"),
      MakeMedia("clip.mp4",
                "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -f lavfi -i testsrc=size=64x48:rate=10 "
                "-t 3 -c:a aac -c:v mpeg4"),
  };
  return files[media];
}

struct NoDeviceCase {
  const char* name;
  bool sdl;
  // SDL's driver: one that does not exist, or ALSA's over the missing card.
  const char* driver;
  TNoDeviceMedia media;
};

class PlayerNoDevice : public ::testing::TestWithParam<NoDeviceCase> {};

// Without a device a file's sound cannot be played: a file that is nothing but sound (a
// cover picture does not count) fails to open with the device's reason; a video plays
// without sound, and the log says why.
TEST_P(PlayerNoDevice, TheOpenFailsWithTheReasonUnlessAVideoIsLeft) {
  const NoDeviceCase& c = GetParam();
  const std::string file = NoDeviceMedia(c.media);
  auto player = MakePlayer(c.sdl);
  playcore_test::TScopedEnv alsa("ALSA_CONFIG_PATH", MissingCardAlsaConfig().c_str());
  playcore_test::TScopedEnv driver("SDL_AUDIODRIVER", c.driver);
  TLogLines log;
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(1000000);
  player->SetPlayTime(1000000);
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  const bool video = c.media == ndVideo;
  EXPECT_TRUE(PumpUntil([&] { return rec.OpenFailed() > 0 || (video && rec.HasState(psPause)); }))
      << "the preview neither failed nor played its range";
  PumpFor(100);  // anything else it reports
  EXPECT_TRUE(log.Contains("Cannot open the audio device: "));
  if (video) {
    EXPECT_EQ(rec.OpenFailed(), 0);
    EXPECT_TRUE(rec.HasState(psPlay));
  } else {
    EXPECT_EQ(rec.OpenFailed(), 1);
    EXPECT_FALSE(rec.HasState(psPlay));
    const std::string error = player->LastErrMsg();
    EXPECT_EQ(error.rfind(file + ": Cannot open the audio device: ", 0), 0u) << error;
    EXPECT_GT(error.size(), (file + ": Cannot open the audio device: ").size()) << "no reason given";
  }
  player->Stop(true);
  EXPECT_EQ(player->PlayState(), psStop);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, PlayerNoDevice,
    ::testing::Values(NoDeviceCase{"SdlUnknownDriverAudio", true, "cadenzo-no-such-driver", ndAudio},
                      NoDeviceCase{"SdlUnknownDriverCover", true, "cadenzo-no-such-driver", ndCover},
                      NoDeviceCase{"SdlAlsaMissingCardAudio", true, "alsa", ndAudio},
                      NoDeviceCase{"SdlAlsaMissingCardCover", true, "alsa", ndCover},
                      NoDeviceCase{"SdlAlsaMissingCardVideo", true, "alsa", ndVideo},
                      NoDeviceCase{"WaveMissingCardAudio", false, nullptr, ndAudio},
                      NoDeviceCase{"WaveMissingCardCover", false, nullptr, ndCover}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
