// The wave device over ALSA's file plugin: defaults, refusals, exact delivery of the given
// samples with every buffer refilled, pause and resume, and closing during playback.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "SDLTestSupport.h"
#include "Src/player/WavePlay.h"
#include "WavePlayTestSupport.h"

using namespace playcore_test;

namespace {

// Stereo 16-bit frames whose samples count up from 1 for the first `Buffers` buffers, then
// silence. Slow turns make the callback outlast several device buffers.
struct TCountingSource {
  int Buffers = 0;
  std::vector<int> SlowCalls;  // 0-based call numbers that take 150 ms
  std::atomic<int> Calls{0};
  int Frame = 0;  // refill thread only

  static int16_t Value(int frame) { return static_cast<int16_t>(frame % 30000 + 1); }
  static void Fill(void* self, uint8_t* stream, int len) {
    auto* s = static_cast<TCountingSource*>(self);
    const int call = s->Calls.load();
    for (int slow : s->SlowCalls)
      if (slow == call) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (call < s->Buffers) {
      auto* out = reinterpret_cast<int16_t*>(stream);
      for (int i = 0; i + 1 < len / 2; i += 2, ++s->Frame) {
        out[i] = Value(s->Frame);
        out[i + 1] = static_cast<int16_t>(-Value(s->Frame));
      }
    }
    s->Calls++;
  }
};

TFF_AudioSpec Spec(int freq, int channels, TCountingSource* source) {
  TFF_AudioSpec s{};
  s.freq = freq;
  s.channels = static_cast<uint8_t>(channels);
  s.callback = &TCountingSource::Fill;
  s.userdata = source;
  return s;
}

// Checks the device's output: exactly `leadFrames` silent frames, then between `minFrames`
// and `maxFrames` counting frames without gap or repeat, then nothing but silence.
void ExpectCountingRun(int leadFrames, int minFrames, int maxFrames) {
  const std::vector<uint8_t> bytes = ReadFileBytes(AlsaFileDeviceOutput());
  ASSERT_EQ(bytes.size() % 4, 0u);
  const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data());
  const int count = static_cast<int>(bytes.size() / 4);
  int first = 0;
  while (first < count && pcm[2 * first] == 0) ++first;
  EXPECT_EQ(first, leadFrames);
  int k = 0;
  while (first + k < count && pcm[2 * (first + k)] != 0) {
    ASSERT_EQ(pcm[2 * (first + k)], TCountingSource::Value(k)) << "frame " << k;
    ASSERT_EQ(pcm[2 * (first + k) + 1], -TCountingSource::Value(k)) << "frame " << k;
    ++k;
  }
  EXPECT_GE(k, minFrames) << "the device took fewer frames than were given";
  EXPECT_LE(k, maxFrames);
  for (int i = first + k; i < count; ++i) ASSERT_EQ(pcm[2 * i] | pcm[2 * i + 1], 0) << i;
}

class WavePlayTest : public ::testing::Test {
 protected:
  void SetUp() override { AlsaFileDeviceOutput(); }
};

TEST_F(WavePlayTest, OpenFillsTheDefaults) {
  TWavePlayer player;
  TFF_AudioSpec desired{}, obtained{};
  ASSERT_TRUE(player.Open(&desired, &obtained)) << player.LastErrMsg();
  for (const TFF_AudioSpec* s : {&desired, &obtained}) {
    EXPECT_EQ(s->freq, 22050);
    EXPECT_EQ(s->format, 0x8010);
    EXPECT_EQ(s->channels, 2);
    EXPECT_EQ(s->silence, 0);
    EXPECT_EQ(s->samples, 1024);
    EXPECT_EQ(s->size, 4096u);
  }
  player.Close();
  player.Close();
}

TEST(WavePlayDefaults, SamplesPerBufferFollowTheRate) {
  const std::pair<int, int> cases[] = {{22050, 1024}, {44100, 2048}, {48000, 4096},
                                       {8000, 512},   {1000, 64},    {999, 1},  {0, 1}};
  for (auto [freq, samples] : cases) EXPECT_EQ(TWavePlayer::DefaultSamples(freq), samples) << freq;
}

TEST_F(WavePlayTest, ChannelCounts) {
  for (int ch : {1, 2, 3, 4, 5, 6, 7, 8}) {
    TWavePlayer player;
    TFF_AudioSpec s = Spec(44100, ch, nullptr);
    const bool ok = player.Open(&s, &s);
    if (ch == 1 || ch == 2 || ch == 4 || ch == 6) {
      EXPECT_TRUE(ok) << ch << ": " << player.LastErrMsg();
      EXPECT_EQ(s.size, 2u * ch * 2048u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(player.LastErrMsg(), std::to_string(ch) + " channels not support.");
    }
  }
}

// Plays `buffers` counting buffers, with the given slow callback turns, and checks that the
// device received exactly them after its four silent lead buffers.
void PlayCountingRun(int buffers, std::vector<int> slowCalls) {
  TCountingSource source;
  source.Buffers = buffers;
  source.SlowCalls = std::move(slowCalls);
  TWavePlayer player;
  TFF_AudioSpec s = Spec(44100, 2, &source);
  ASSERT_TRUE(player.Open(&s, &s)) << player.LastErrMsg();
  player.Resume();
  // The refill after the last counting buffer starts only once that buffer was written.
  EXPECT_TRUE(WaitUntil([&] { return source.Calls >= buffers + 1; }));
  player.Close();
  EXPECT_EQ(player.BuffersFilled(), static_cast<uint64_t>(source.Calls.load()));
  EXPECT_EQ(player.PlayErrMsg(), "");
  ExpectCountingRun(4 * s.samples, buffers * s.samples, buffers * s.samples);
}

TEST_F(WavePlayTest, DeliversExactlyTheSamplesGiven) { PlayCountingRun(8, {}); }

// A callback that outlasts several device buffers is the moment when finished-buffer
// notifications used to fold into one and playback starved; every buffer must still come.
TEST_F(WavePlayTest, SlowRefillsLoseNoBuffer) { PlayCountingRun(10, {1, 2, 6}); }

TEST_F(WavePlayTest, PauseHoldsTheRefillsAndResumeContinues) {
  TCountingSource source;
  source.Buffers = 1000;
  TWavePlayer player;
  TFF_AudioSpec s = Spec(44100, 2, &source);
  player.Resume();  // before Open: nothing
  player.Pause();
  ASSERT_TRUE(player.Open(&s, &s)) << player.LastErrMsg();
  // Opened paused: nothing is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(source.Calls, 0);
  player.Resume();
  EXPECT_TRUE(WaitUntil([&] { return source.Calls >= 3; }));
  player.Pause();
  player.Pause();
  const int atPause = source.Calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six buffers' time
  EXPECT_LE(source.Calls, atPause + 1);  // at most the refill that was under way
  const int held = source.Calls;
  player.Resume();
  EXPECT_TRUE(WaitUntil([&] { return source.Calls >= held + 3; }));
  player.Close();
  // Nothing lost across the pause; the buffer being written when Close came may be cut.
  const int given = source.Calls;
  ExpectCountingRun(4 * s.samples, (given - 1) * s.samples, given * s.samples);
}

// The callback's data is freed right after Close: a refill still running would touch it.
TEST_F(WavePlayTest, CloseDuringPlaybackLeavesTheCallbackDone) {
  std::mt19937 rng(17);
  TWavePlayer player;
  for (int round = 0; round < 12; ++round) {
    auto source = std::make_unique<TCountingSource>();
    source->Buffers = 1000;
    source->SlowCalls = {2};
    TFF_AudioSpec s = Spec(44100, 2, source.get());
    s.samples = 256;
    ASSERT_TRUE(player.Open(&s, &s)) << player.LastErrMsg();
    player.Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    player.Close();
    const int calls = source->Calls;
    source.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(player.BuffersFilled(), static_cast<uint64_t>(calls));
  }
}

TEST_F(WavePlayTest, NeverOpenedPlayerEndsItsThread) {
  auto player = std::make_unique<TWavePlayer>();
  player->Close();
  player.reset();  // joins the refill thread; a thread left running would hang or leak here
}

}  // namespace
