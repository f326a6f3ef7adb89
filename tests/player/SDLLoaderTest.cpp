// The SDL loader against the real libSDL-1.2: binding, the one-holder-per-file rule, the
// audio-driver variable, and audio through SDL's "disk" and "dummy" drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "SDLTestSupport.h"
#include "Src/runtime/libsdl.h"

using namespace playcore_test;

namespace {

// Loaded with an empty folder in most tests; the loader then reports exactly this name as LibFile.
constexpr const char* kSDL = "libSDL-1.2.so.0";

// Searches the usual 64-bit library folders and returns the resolved real file rather than a
// symlink, so links made to it point at the library itself; returns empty when none exists.
std::string RealSDLPath() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
    std::filesystem::path p = std::filesystem::path(dir) / kSDL;
    if (std::filesystem::exists(p)) return std::filesystem::canonical(p).string();
  }
  return {};
}

// A second name for the same SDL file, as a different file name in a temporary folder.
std::string LinkSDL(const TTempDir& dir, const std::string& name) {
  // Returns empty when no library is installed, so the caller's assertion fails. Only the bare
  // name is returned, because callers pass the folder separately.
  const std::string real = RealSDLPath();
  if (real.empty()) return {};
  // Throws if the link already exists; each test makes a fresh TTempDir, so the names don't clash.
  std::filesystem::create_symlink(real, dir.File(name));
  return name;
}

TEST(SDLLoaderTest, LoadsAndBindsTheRealLibrary) {
  TSDLLoader loader;
  ASSERT_TRUE(loader.Load("", kSDL)) << loader.LastErrMsg();
  EXPECT_TRUE(loader.Loaded());
  // A load without a folder keeps the bare name as LibFile.
  EXPECT_EQ(loader.LibFile(), kSDL);
  EXPECT_EQ(loader.SDLVersion().major, 1);
  EXPECT_EQ(loader.SDLVersion().minor, 2);
  ASSERT_NE(loader.SDL_LockMutex, nullptr);
  ASSERT_NE(loader.SDL_getenv, nullptr);
  // The renamed fields reach the right exports: a mutex made by SDL locks and unlocks.
  SDL_mutex* m = loader.SDL_CreateMutex();
  ASSERT_NE(m, nullptr);
  // In SDL 1.2, locking and unlocking return 0 on success.
  EXPECT_EQ(loader.SDL_LockMutex(m), 0);
  EXPECT_EQ(loader.SDL_UnlockMutex(m), 0);
  loader.SDL_DestroyMutex(m);
  // After Unload the function fields are null and the version is zero, which the checks below rely
  // on.
  loader.Unload();
  EXPECT_FALSE(loader.Loaded());
  EXPECT_EQ(loader.SDL_Init, nullptr);
  EXPECT_EQ(loader.SDL_putenv, nullptr);
  EXPECT_EQ(loader.SDLVersion().major, 0);
}

TEST(SDLLoaderTest, OneLoaderPerFile) {
  TSDLLoader first, second;
  ASSERT_TRUE(first.Load("", kSDL)) << first.LastErrMsg();
  EXPECT_TRUE(first.Load("", kSDL));  // the same file again: nothing to do
  // The message is compared exactly, so changing its wording breaks this test.
  EXPECT_FALSE(second.Load("", kSDL));
  EXPECT_EQ(second.LastErrMsg(), "libSDL-1.2.so.0 alreay loaded in another instance.");
  EXPECT_FALSE(second.Loaded());
  first.Unload();
  // Unload releases the hold, so the second loader may now take the file.
  EXPECT_TRUE(second.Load("", kSDL)) << second.LastErrMsg();
}

TEST(SDLLoaderTest, FileNamesCompareWithoutCase) {
  TTempDir dir;
  ASSERT_FALSE(LinkSDL(dir, "libSDLcase.so").empty()) << "no libSDL-1.2 installed";
  TSDLLoader first, second;
  ASSERT_TRUE(first.Load(dir.Path(), "libSDLcase.so")) << first.LastErrMsg();
  // The folder has a trailing slash and the name a different case, yet the loader treats the file
  // as the one first holds. The message joins the path with a single slash and keeps this call's
  // upper case.
  EXPECT_FALSE(second.Load(dir.Path() + "/", "LIBSDLCASE.SO"));
  EXPECT_EQ(second.LastErrMsg(), dir.File("LIBSDLCASE.SO") + " alreay loaded in another instance.");
}

TEST(SDLLoaderTest, LoadingAnotherFileReleasesTheFirst) {
  TTempDir dir;
  ASSERT_FALSE(LinkSDL(dir, "libSDLother.so.0").empty()) << "no libSDL-1.2 installed";
  TSDLLoader first, second;
  ASSERT_TRUE(first.Load("", kSDL));
  // Loading a second file into first drops its hold on kSDL, which the last line proves by letting
  // second load it.
  ASSERT_TRUE(first.Load(dir.Path(), "libSDLother.so.0")) << first.LastErrMsg();
  EXPECT_EQ(first.LibFile(), dir.File("libSDLother.so.0"));
  EXPECT_TRUE(second.Load("", kSDL)) << second.LastErrMsg();
}

TEST(SDLLoaderTest, MissingFileAndMissingFunction) {
  TTempDir dir;
  TSDLLoader loader;
  // The message begins with the full path and " error: ", followed by text the check leaves open.
  EXPECT_FALSE(loader.Load(dir.Path(), "libSDL-none.so.0"));
  EXPECT_EQ(loader.LastErrMsg().rfind("Load library " + dir.File("libSDL-none.so.0") + " error: ", 0), 0u)
      << loader.LastErrMsg();

  // A library with the first three functions only: binding stops at the fourth.
  ASSERT_TRUE(BuildSharedLibrary(
      "void SDL_Linked_Version(void) {}\nint SDL_Init(unsigned f) { return 0; }\n"
      "void SDL_Quit(void) {}\n",
      dir.File("libSDLpart.so")));
  // The partial library exports SDL_Linked_Version, SDL_Init and SDL_Quit, so binding fails at
  // SDL_GetError; the message names that function and the file without its folder.
  EXPECT_FALSE(loader.Load(dir.Path(), "libSDLpart.so"));
  EXPECT_EQ(loader.LastErrMsg().rfind("Load function SDL_GetError@libSDLpart.so error: ", 0), 0u)
      << loader.LastErrMsg();
  EXPECT_FALSE(loader.Loaded());
  // A failed bind leaves no function field set.
  EXPECT_EQ(loader.SDL_Init, nullptr);
  // A failed load holds nothing: another loader may take the same file afterwards.
  TSDLLoader other;
  // other gets the same bind error rather than the "already loaded" message, which shows that
  // loader kept no hold.
  EXPECT_FALSE(other.Load(dir.Path(), "libSDLpart.so"));
  EXPECT_EQ(other.LastErrMsg().rfind("Load function", 0), 0u) << other.LastErrMsg();
}

// What the program does to SDL_AUDIODRIVER, starting from what the environment held.
struct TDriverCase {
  const char* before;           // null: unset
  std::vector<const char*> calls;  // SetAudioDriver arguments in order
  const char* outsider;         // set by someone else after the calls (null: nobody)
  const char* after;            // expected value after a final SetAudioDriver(nullptr)
};

class SDLDriverEnvTest : public ::testing::TestWithParam<TDriverCase> {};

// Each case starts from before, applies the calls, optionally lets an outsider overwrite the
// variable, then resets with nullptr. The loader is expected to restore its starting value only
// while the variable still holds a value the loader set.
TEST_P(SDLDriverEnvTest, TakesBackOnlyWhatItSet) {
  const TDriverCase& c = GetParam();
  TScopedEnv env("SDL_AUDIODRIVER", c.before);
  TSDLLoader loader;
  ASSERT_TRUE(loader.Load("", kSDL)) << loader.LastErrMsg();
  for (const char* name : c.calls) {
    ASSERT_TRUE(loader.SetAudioDriver(name));
    const char* now = std::getenv("SDL_AUDIODRIVER");
    // The value a nullptr call leaves depends on earlier calls, so only named drivers are checked
    // here.
    if (name) {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, name);
    }
  }
  // The last argument 1 makes the outsider's value replace the loader's.
  if (c.outsider) ::setenv("SDL_AUDIODRIVER", c.outsider, 1);
  ASSERT_TRUE(loader.SetAudioDriver(nullptr));
  const char* now = std::getenv("SDL_AUDIODRIVER");
  if (c.after) {
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after);
  } else {
    EXPECT_EQ(now, nullptr) << now;
  }
}

// Cases two and three: a loader that never set the variable leaves "disk" alone. Case five: two
// settings in a row still go back to unset, not to the first setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, SDLDriverEnvTest,
    ::testing::Values(TDriverCase{nullptr, {kSDLDriverDirectSound}, nullptr, nullptr},
                      TDriverCase{"disk", {}, nullptr, "disk"},
                      TDriverCase{"disk", {nullptr}, nullptr, "disk"},
                      TDriverCase{"disk", {kSDLDriverWaveOut}, nullptr, "disk"},
                      TDriverCase{nullptr, {kSDLDriverWaveOut, kSDLDriverDirectSound}, nullptr, nullptr},
                      TDriverCase{nullptr, {kSDLDriverDirectSound}, "dummy", "dummy"}));

TEST(SDLLoaderTest, SetAudioDriverNeedsALoadedSDL) {
  TSDLLoader loader;
  // Refused because no Load was done.
  EXPECT_FALSE(loader.SetAudioDriver(kSDLDriverWaveOut));
}

TEST(SDLLoaderTest, CoreAudioDriverOpensNoAudio) {
  TScopedEnv env("SDL_AUDIODRIVER", nullptr);
  TSDLLoader loader;
  ASSERT_TRUE(loader.Load("", kSDL));
  ASSERT_TRUE(loader.SetAudioDriver(kSDLDriverCoreAudio));
  // SDL 1.2 starts without an audio driver; opening audio is what fails.
  loader.SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER);
  char name[64] = {};
  // No driver was started, so SDL reports no name.
  EXPECT_EQ(loader.SDL_AudioDriverName(name, sizeof name), nullptr);
  SDL_AudioSpec want{};
  want.freq = 22050;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.callback = [](void*, Uint8*, int) {};
  EXPECT_NE(loader.SDL_OpenAudio(&want, nullptr), 0);
  EXPECT_STRNE(loader.SDL_GetError(), "");
  loader.SDL_Quit();
  // Resets the loader's own setting before TScopedEnv puts back its saved value on scope exit.
  loader.SetAudioDriver(nullptr);
}

// The audio callback writes frames whose samples count up from 1 (never 0, so that the
// silence SDL writes while paused can be told apart).
struct TCounterSource {
  // Atomic because the test's wait reads it while SDL's audio thread increments it.
  std::atomic<int> Calls{0};
  int Frame = 0;  // audio thread only
  // Ranges from 1 to 30000, so it is never 0 and stays within int16 when negated.
  static int16_t Value(int frame) { return static_cast<int16_t>(frame % 30000 + 1); }
  static void Fill(void* self, Uint8* stream, int len) {
    auto* s = static_cast<TCounterSource*>(self);
    auto* out = reinterpret_cast<int16_t*>(stream);
    // len is in bytes, giving len/2 samples at two per frame; for example, 4096 bytes fill 1024
    // frames. The right sample is the negated left one.
    for (int i = 0; i + 1 < len / 2; i += 2, ++s->Frame) {
      out[i] = Value(s->Frame);
      out[i + 1] = static_cast<int16_t>(-Value(s->Frame));
    }
    s->Calls++;
  }
};

TEST(SDLLoaderTest, DiskDriverWritesExactlyTheSamplesGiven) {
  TTempDir dir;
  const std::string out = dir.File("disk.raw");
  TScopedEnv drv("SDL_AUDIODRIVER", "disk");
  TScopedEnv file("SDL_DISKAUDIOFILE", out.c_str());
  TScopedEnv delay("SDL_DISKAUDIODELAY", "23");  // 1,024 frames at 44.1 kHz
  TSDLLoader loader;
  ASSERT_TRUE(loader.Load("", kSDL));
  ASSERT_EQ(loader.SDL_Init(SDL_INIT_AUDIO), 0) << loader.SDL_GetError();
  EXPECT_STREQ(loader.SDL_AudioDriverName(static_cast<char*>(alloca(64)), 64), "disk");

  TCounterSource source;
  SDL_AudioSpec want{};
  want.freq = 44100;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.callback = &TCounterSource::Fill;
  want.userdata = &source;
  SDL_AudioSpec got{};
  ASSERT_EQ(loader.SDL_OpenAudio(&want, &got), 0) << loader.SDL_GetError();
  ASSERT_EQ(got.format, AUDIO_S16LSB);
  ASSERT_EQ(got.channels, 2);
  loader.SDL_PauseAudio(0);
  // At least 12 callbacks give enough buffers to compare; more may run before CloseAudio.
  EXPECT_TRUE(WaitUntil([&] { return source.Calls >= 12; }));
  loader.SDL_CloseAudio();  // joins SDL's audio thread: every buffer given has been written
  loader.SDL_Quit();

  const std::vector<uint8_t> bytes = ReadFileBytes(out);
  ASSERT_EQ(bytes.size() % 4, 0u);
  const auto* frames = reinterpret_cast<const int16_t*>(bytes.data());
  // Leading and trailing all-zero frames are trimmed as SDL's silence. The counter never yields 0,
  // so no frame the callback gave is trimmed.
  size_t count = bytes.size() / 4, first = 0, last = count;
  while (first < count && frames[2 * first] == 0 && frames[2 * first + 1] == 0) ++first;
  while (last > first && frames[2 * (last - 1)] == 0 && frames[2 * (last - 1) + 1] == 0) --last;
  // Every frame the callback gave, and no other, must lie between the trimmed ends.
  ASSERT_EQ(last - first, static_cast<size_t>(source.Frame));
  // Each call filled exactly got.samples frames; for example, 12 calls at 1024 give 12288 frames.
  EXPECT_EQ(source.Frame, source.Calls * got.samples);
  // Frames must arrive in the order they were made, starting at Value(0), which is 1.
  for (size_t i = first; i < last; ++i) {
    const int k = static_cast<int>(i - first);
    ASSERT_EQ(frames[2 * i], TCounterSource::Value(k)) << "frame " << k;
    ASSERT_EQ(frames[2 * i + 1], -TCounterSource::Value(k)) << "frame " << k;
  }
}

// Checks only that the callback runs under the dummy driver; no output is read.
TEST(SDLLoaderTest, DummyDriverRunsTheCallback) {
  TScopedEnv drv("SDL_AUDIODRIVER", "dummy");
  TSDLLoader loader;
  ASSERT_TRUE(loader.Load("", kSDL));
  ASSERT_EQ(loader.SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER), 0) << loader.SDL_GetError();
  TCounterSource source;
  SDL_AudioSpec want{};
  want.freq = 22050;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 512;
  want.callback = &TCounterSource::Fill;
  want.userdata = &source;
  ASSERT_EQ(loader.SDL_OpenAudio(&want, nullptr), 0) << loader.SDL_GetError();
  loader.SDL_PauseAudio(0);
  EXPECT_TRUE(WaitUntil([&] { return source.Calls >= 3; }));
  loader.SDL_CloseAudio();
  loader.SDL_Quit();
}

}  // namespace
