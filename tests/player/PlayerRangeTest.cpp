// The Cutter's preview: a range played from StartTime for PlayTime reaches the device as
// exactly those samples, in order, then the player pauses and rewinds to the range start.
#include "PlayerTestSupport.h"
#include "WavePlayTestSupport.h"

using namespace player_test;

namespace {

constexpr int kRate = 44100;
constexpr int64_t kStart = 10000000;
constexpr int64_t kLength = 2000000;

struct RangeCase {
  const char* name;
  bool sdl;
};

class PlayerRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PlayerRange, PlaysExactlyTheRangeThenPausesAndRewinds) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/disk.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  const std::string output = sdl ? disk : playcore_test::AlsaFileDeviceOutput();

  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(kStart);
  player->SetPlayTime(kLength);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  // The rewind plays one frame of the new place while paused; give it time to arrive.
  PumpFor(400);
  EXPECT_EQ(player->PlayState(), psPause);
  player->Stop(true);

  const std::vector<TPlayState> states = rec.States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], psPlay);
  EXPECT_EQ(states[1], psPause);

  const std::vector<int16_t> pcm = ReadPCM(output);
  const TRun sound = FindRun(pcm);
  ASSERT_GE(sound.begin, 0) << "nothing but silence reached the device";
  const int16_t* frames = pcm.data();
  auto index = [&](int64_t frame) { return FrameIndex(frames + 2 * frame); };
  EXPECT_EQ(index(sound.begin), kStart * kRate / 1000000);
  int64_t length = 1;
  while (length < sound.length && index(sound.begin + length) == index(sound.begin + length - 1) + 1)
    length++;
  EXPECT_NEAR(double(length), double(kLength * kRate / 1000000), double(3 * 2048));

  // After the range only the rewind's one frame may sound (a seek while paused plays one
  // frame so that the new place becomes known), and it is the range start again.
  const int64_t rest = sound.begin + length;
  const TRun after = FindRun(pcm, rest);
  if (after.begin >= 0) {
    EXPECT_EQ(index(after.begin), kStart * kRate / 1000000);
    EXPECT_LE(after.length, 4096);
    EXPECT_LT(FindRun(pcm, after.begin + after.length).begin, 0);
  }

  std::lock_guard<std::mutex> l(rec.lock);
  ASSERT_FALSE(rec.positions.empty());
  // The disk driver is no sound card: under load a late buffer moves the audio clock back a
  // little, so "rising" allows up to three device buffers of jitter. The rewind is the first
  // position back at the range start after the range was played.
  constexpr int64_t kJitter = 3 * 2048 * 1000000LL / kRate;
  size_t n = 0;
  int64_t highest = 0;
  for (; n < rec.positions.size(); n++) {
    const int64_t pos = rec.positions[n].second;
    if (highest >= kStart + kLength - kJitter && pos < kStart + kJitter) break;  // the rewind
    EXPECT_GE(pos, kStart - kJitter) << "position " << n;
    EXPECT_LE(pos, kStart + kLength + kJitter) << "position " << n;
    EXPECT_GE(pos, highest - kJitter) << "position " << n;
    if (n > 0) {
      EXPECT_GT(std::llabs(pos - rec.positions[n - 1].second), player->PositionInterval());
    }
    highest = std::max(highest, pos);
  }
  EXPECT_GT(n, 10u) << "positions should keep coming while the range plays";
  EXPECT_GE(highest, kStart + kLength - kJitter);
  ASSERT_LT(n, rec.positions.size()) << "no position after the rewind";
  EXPECT_NEAR(double(rec.positions[n].second), double(kStart), double(kJitter));
}

INSTANTIATE_TEST_SUITE_P(Devices, PlayerRange,
                         ::testing::Values(RangeCase{"SdlDisk", true}, RangeCase{"WaveFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
