// Switching audio streams back and forth during playback, with seeks and pauses in between:
// every switch returns, and once it has returned only the chosen stream's tone is heard (a
// packet of the old stream handed to the new decoder would sound the old tone after it).
#include <condition_variable>
#include <cstdio>
#include <random>
#include <thread>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

// The buffers handed to the device, each tagged with the switch that was in force when it was
// decoded (-1 while a switch runs).
struct TTaggedTap {
  std::mutex lock;
  std::vector<std::pair<int, std::vector<int16_t>>> buffers;
  std::atomic<int> tag{0};
  int rate = 0;

  void Attach(TFXPlayer& player) {
    player.SetAudioHook(true);
    player.OnAudioHook = [this](TFFBaseComponent*, int64_t, uint8_t* data, int size, int sampleRate, int channels) {
      if (channels != 2) return;
      const auto* s = reinterpret_cast<const int16_t*>(data);
      std::lock_guard<std::mutex> l(lock);
      rate = sampleRate;
      buffers.emplace_back(tag.load(), std::vector<int16_t>(s, s + size / 2));
    };
  }
  size_t CountTagged(int t) {
    std::lock_guard<std::mutex> l(lock);
    size_t n = 0;
    for (const auto& b : buffers) n += b.first == t;
    return n;
  }
};

// The count is run by hand (CADENZO_PLAYER_SWITCH_CYCLES); CI runs fewer.
int SwitchCycles() {
  const char* env = getenv("CADENZO_PLAYER_SWITCH_CYCLES");
  return env ? atoi(env) : 30;
}

TEST(PlayerStreamSwitch, BackAndForthDuringPlaybackLeavesOnlyTheChosenTone) {
  const double tones[2] = {440.0, 1000.0};
  const std::string file = MakeMedia(
      "switch-tones.mkv",
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -f lavfi -i sine=frequency=1000:sample_rate=44100 "
      "-t 8 -map 0 -map 1 -ac 2 -c:a pcm_s16le");
  TWatchdog watchdog(std::chrono::seconds(60));
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TTaggedTap tap;
  tap.Attach(*player);
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  watchdog.Beat("open");
  ASSERT_TRUE(PumpUntil([&] { return tap.CountTagged(0) >= 4; }));

  std::mt19937 gen(4321);
  int stream = 0;
  const int cycles = SwitchCycles();
  for (int i = 1; i <= cycles; i++) {
    PumpFor(int(gen() % 50));
    switch (gen() % 5) {
      case 0: player->Seek(int64_t(gen() % 5000000), TSeekFlags{}, gen() % 2 == 0); break;
      case 1: player->Pause(); break;
      case 2: player->Resume(); break;
      default: break;
    }
    watchdog.Beat("control");
    stream = 1 - stream;
    tap.tag = -1;
    player->SetAudioStreamIndex(stream);
    tap.tag = i;
    watchdog.Beat("switch");
    ASSERT_EQ(player->AudioStreamIndex(), stream) << "switch " << i;
    // Now and then the new stream plays for a while before the next switch.
    if (gen() % 4 == 0) {
      player->Resume();
      ASSERT_TRUE(PumpUntil([&] { return tap.CountTagged(i) >= 2; })) << "switch " << i;
    }
    // Keep clear of the end, which would pause and rewind.
    if (i % 8 == 0) player->Seek(int64_t(500000), TSeekFlags{}, false);
  }
  player->Resume();
  ASSERT_TRUE(PumpUntil([&] { return tap.CountTagged(cycles) >= 20; }));
  watchdog.Beat("stop");
  player->Stop(true);

  ASSERT_EQ(tap.rate, 44100);
  std::lock_guard<std::mutex> l(tap.lock);
  int checked = 0;
  for (const auto& [tag, samples] : tap.buffers) {
    if (tag < 0 || samples.size() < 2 * 256) continue;
    // Switch t chose stream t % 2 (stream 0 was on before the first).
    const double expected = tones[tag % 2];
    const double heard = ToneFrequency(samples, tap.rate);
    ASSERT_NEAR(heard, expected, 60.0) << "a buffer decoded after switch " << tag << " sounds another tone";
    checked++;
  }
  EXPECT_GE(checked, 24);
  EXPECT_EQ(player->VideoState(), nullptr);
}

// A switch asked from inside the owner's handlers: the file-open handler runs while the open
// waits for it (on the main thread, or on the read thread itself when events are not moved to
// the main thread), and a state handler on the event thread waits for the read thread.
TEST(PlayerStreamSwitch, FromInsideHandlersOnEveryThread) {
  const std::string file = MakeMedia(
      "switch-handlers.mkv",
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -f lavfi -i sine=frequency=1000:sample_rate=44100 "
      "-t 3 -map 0 -map 1 -ac 2 -c:a pcm_s16le");
  struct {
    const char* name;
    bool mainThread;  // TriggerEventInMainThread
    bool inFileOpen;  // else in OnState(psPlay)
  } cases[] = {
      {"file open on the main thread", true, true},
      {"file open on the read thread", false, true},
      {"state on the event thread", false, false},
  };
  TWatchdog watchdog(std::chrono::seconds(60));
  for (const auto& c : cases) {
    watchdog.Beat(c.name);
    auto player = MakePlayer(false);
    player->SetTriggerEventInMainThread(c.mainThread);
    TTaggedTap tap;
    tap.Attach(*player);
    std::atomic<int> switched{0};
    TFXPlayer* p = player.get();
    auto doSwitch = [&tap, &switched, p] {
      if (switched.exchange(1)) return;
      tap.tag = -1;
      p->SetAudioStreamIndex(1);
      tap.tag = p->AudioStreamIndex() == 1 ? 1 : -2;
    };
    if (c.inFileOpen)
      player->OnFileOpen = [doSwitch](TFFBaseComponent*, int64_t, int, int, int&, int&) { doSwitch(); };
    else
      player->OnState = [doSwitch](TFFBaseComponent*, TPlayState s) {
        if (s == psPlay) doSwitch();
      };
    ASSERT_TRUE(player->TryOpen(file, false)) << c.name << ": " << player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return tap.CountTagged(1) >= 20; })) << c.name << ", tag " << tap.tag.load();
    watchdog.Beat(c.name);
    player->Stop(true);
    player.reset();

    std::lock_guard<std::mutex> l(tap.lock);
    int checked = 0;
    for (const auto& [tag, samples] : tap.buffers) {
      if (tag != 1 || samples.size() < 2 * 256) continue;
      ASSERT_NEAR(ToneFrequency(samples, tap.rate), 1000.0, 60.0) << c.name;
      checked++;
    }
    EXPECT_GE(checked, 15) << c.name;
  }
}

}  // namespace
