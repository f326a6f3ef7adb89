// What reaches the device: volume scales the samples, a tempo change keeps the pitch and
// shortens the time, and a seek during playback continues from the new place at once.
#include <cmath>
#include <cstdlib>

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
