// What the player starts of SDL for a playback: the audio subsystem only, and nothing with
// DisableAudio. SDL's timer subsystem runs a thread that wakes every few milliseconds; the
// player uses no SDL timer, so it is not started.
#include <dlfcn.h>
#include <SDL/SDL.h>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

struct StartupCase {
  const char* name;
  bool disableAudio;
  uint32_t started;  // SDL subsystems running while the file plays
};

class PlayerSDLStartup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(PlayerSDLStartup, StartsOnlyWhatThePlaybackUses) {
  const StartupCase& c = GetParam();
  const std::string video = MakeMedia("startup.mkv",
                                      "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 "
                                      "-t 2 -c:v ffv1 -c:a pcm_s16le -ac 2");
  TDiskAudio audio(WorkDir() + "/startup.raw");
  auto player = MakePlayer(true);
  TRecorder rec;
  Attach(*player, rec);
  player->SetDisableAudio(c.disableAudio);
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }));
  // The SDL the player loaded, asked directly.
  void* sdl = dlopen("libSDL-1.2.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sdl, nullptr);
  auto wasInit = reinterpret_cast<uint32_t (*)(uint32_t)>(dlsym(sdl, "SDL_WasInit"));
  ASSERT_NE(wasInit, nullptr);
  EXPECT_EQ(wasInit(SDL_INIT_EVERYTHING), c.started);
  player->Stop(true);
  dlclose(sdl);
}

INSTANTIATE_TEST_SUITE_P(Audio, PlayerSDLStartup,
                         ::testing::Values(StartupCase{"WithAudio", false, SDL_INIT_AUDIO},
                                           StartupCase{"DisableAudio", true, 0u}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
