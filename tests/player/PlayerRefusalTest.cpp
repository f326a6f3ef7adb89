// Every refusal of an open reports its text through LastErrMsg and returns False at once;
// an audio driver that cannot start reports SDL's reason.
#include "PlayerTestSupport.h"

#include "Src/runtime/FFLoad.h"

using namespace player_test;

namespace {

struct RefusalCase {
  const char* name;
  bool sdl;
  TAudioDriver driver;
  const char* text;
};

class PlayerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PlayerRefusal, RefusesWithItsText) {
  const RefusalCase& c = GetParam();
  const std::string wav = MakeIndexWav("short.wav", 1);
  auto player = MakePlayer(c.sdl);
  player->SetAudioDriver(c.driver);
  TRecorder rec;
  Attach(*player, rec);
  EXPECT_FALSE(player->TryOpen(wav, false));
  EXPECT_EQ(player->LastErrMsg(), c.text);
  EXPECT_EQ(player->PlayState(), psStop);
  EXPECT_TRUE(player->Paused());
  EXPECT_EQ(player->QueueSize(), -1);
  PumpFor(50);
  EXPECT_TRUE(rec.States().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PlayerRefusal,
    ::testing::Values(RefusalCase{"CoreAudio", true, adCoreAudio, "CoreAudio is not available under Windows!"},
                      RefusalCase{"DirectSoundWithoutSDL", false, adDirectSound, "SDL not loaded."},
                      RefusalCase{"WaveOutWithoutSDL", false, adWaveOut, "SDL not loaded."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerRefusals, OpenWhileAnotherOpenIsInProgress) {
  const std::string wav = MakeIndexWav("short.wav", 1);
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(wav, true)) << player->LastErrMsg();
  // Nobody serves the main thread, so the open cannot complete its file-open event yet.
  EXPECT_FALSE(player->TryOpen(wav, true));
  EXPECT_EQ(player->LastErrMsg(), "Current trying open is not completed.");
  // Opened paused: the playback reports its pause, never a play.
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); }));
  EXPECT_FALSE(rec.HasState(psPlay));
  player->Stop(true);
  EXPECT_EQ(player->PlayState(), psStop);
}

TEST(PlayerRefusals, LibrariesNotLoaded) {
  TFXPlayer player;
  FFLoader.Unload(PlayerLibraries);
  EXPECT_FALSE(player.TryOpen(MakeIndexWav("short.wav", 1), false));
  EXPECT_EQ(player.LastErrMsg(), "FFmpeg libraries not loaded.");
  EXPECT_FALSE(player.opt_default("probesize", "32"));
  EXPECT_EQ(player.LastErrMsg(), "FFmpeg libraries not loaded.");
  EXPECT_TRUE(player.LoadAVLib("", false)) << player.LastErrMsg();
}

// A conversion run holds the process's libraries; the preview's unload is refused then, and
// the refusal leaves the playback as it was.
TEST(PlayerRefusals, UnloadDuringAConversionRunLeavesThePlaybackAlone) {
  const std::string wav = MakeIndexWav("long.wav", 20);
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }));
  struct THold {
    THold() { FFLoader.AcquireUse(); }
    ~THold() { FFLoader.ReleaseUse(); }
  };
  {
    THold run;
    try {
      player->UnloadAVLib();
      ADD_FAILURE() << "the unload was not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot UnloadAVLib while working.");
    }
  }
  PumpFor(200);
  EXPECT_EQ(player->PlayState(), psPlay);
  EXPECT_FALSE(rec.HasState(psStop));
  EXPECT_TRUE(player->AVLibLoaded());
  player->Stop(true);
  EXPECT_EQ(player->PlayState(), psStop);
}

TEST(PlayerRefusals, SecondSDLHolderIsRefused) {
  auto first = MakePlayer(true);
  TFXPlayer second;
  EXPECT_FALSE(second.LoadAVLib("", true));
  EXPECT_NE(second.LastErrMsg().find("alreay loaded in another instance."), std::string::npos)
      << second.LastErrMsg();
}

TEST(PlayerRefusals, NoAudioDriverOpens) {
  // A driver this SDL does not have: SDL starts, but no audio device opens, so a file
  // without pictures cannot be played and the open fails through its event, with the reason.
  playcore_test::TScopedEnv driver("SDL_AUDIODRIVER", "nosuchdriver");
  TLogLines log;
  auto player = MakePlayer(true);
  TRecorder rec;
  Attach(*player, rec);
  const std::string wav = MakeIndexWav("short.wav", 1);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.OpenFailed() == 1; }));
  EXPECT_EQ(player->LastErrMsg(), wav + ": Cannot open the audio device: No available audio device");
  PumpUntil([&] { return log.Contains("No more combinations to try, audio open failed"); },
            std::chrono::seconds(5));
  EXPECT_TRUE(log.Contains("No more combinations to try, audio open failed"));
  EXPECT_EQ(player->PlayState(), psStop);
  EXPECT_TRUE(rec.States().empty());
}

}  // namespace
