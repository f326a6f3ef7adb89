// The player holds the libraries at the loader while it holds objects of theirs: from the
// start of an open until the file is closed again. Another component's unload is refused
// meanwhile, and once an unload has been accepted no open of the player takes the libraries
// while that unload tears its own state down.
#include <optional>
#include <stdexcept>

#include "PlayerTestSupport.h"
#include "Src/runtime/FFLoad.h"
#include "tests/common/LibraryGate.h"
#include "tests/common/Raised.h"
#include "tests/common/Watchdog.h"

using namespace player_test;

namespace {

using std::chrono::seconds;

std::string ShortVideo() {
  return SharedMedia("table.mp4",
                     "-f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                     "-t 0.6 -c:v mpeg4 -c:a aac -ac 2");
}

// An unload that another component asks for, its own state torn down by `teardown`.
std::string OtherUnload(const std::function<void()>& teardown) {
  static int other = 0;  // stands for the component that unloads
  return Raised([&] { FFLoader.Unload(PlayerLibraries, {&other}, teardown); });
}

// A player on engine delivery with its events recorded; the hang guard, armed by the test
// after its own set-up, outlives the player so that the player's end is guarded too.
struct PlayerLibraryHold : ::testing::Test {
  const std::string file = ShortVideo();
  std::optional<test_watchdog::TWatchdog> guard;
  TRecorder rec;
  std::unique_ptr<TFXPlayer> player = MakePlayer(false);
  TFXPlayer* p = player.get();
  void SetUp() override { Attach(*p, rec); }
};

TEST_F(PlayerLibraryHold, NoOpenTakesTheLibrariesWhileAnAcceptedUnloadTearsDown) {
  guard.emplace(seconds(60), "opens during another component's unload");
  bool tornDown = false, opened = true, tried = true;
  std::string openErr, tryErr;
  EXPECT_EQ(OtherUnload([&] {
              tornDown = true;
              opened = p->Open(file, false);
              openErr = p->LastErrMsg();
              tried = p->TryOpen(file, false);
              tryErr = p->LastErrMsg();
            }),
            "");
  EXPECT_TRUE(tornDown);
  EXPECT_FALSE(opened);
  EXPECT_EQ(openErr, "FFmpeg libraries not loaded.");
  EXPECT_FALSE(tried);
  EXPECT_EQ(tryErr, "FFmpeg libraries not loaded.");
  EXPECT_FALSE(FFLoader.Loaded(PlayerLibraries));
  EXPECT_EQ(p->VideoState(), nullptr);
  EXPECT_FALSE(p->FTryOpen);
  PumpFor(100);
  {
    std::lock_guard<std::mutex> l(rec.lock);
    EXPECT_EQ(rec.fileOpened, 0);
    EXPECT_EQ(rec.openFailed, 0);  // refused, not failed
  }
  // Loaded again, the player plays.
  ASSERT_TRUE(p->LoadAVLib("", false)) << p->LastErrMsg();
  ASSERT_TRUE(p->TryOpen(file, false)) << p->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }, seconds(20)));
  p->Stop(true);
}

// Refused while the player's open is under way (held in its first read of a FIFO) and while
// its file is open: the tear-down never runs and the libraries stay. Once the file is
// closed nothing of the player holds them.
TEST_F(PlayerLibraryHold, AnotherUnloadIsRefusedWhileAnOpenIsUnderWayOrAFileIsOpen) {
  const std::string fifo = WorkDir() + "/held-open.mp4";
  test_gate::TLibraryGate gate(fifo, seconds(30));
  guard.emplace(seconds(60), "another component's unload while the player opens");
  bool tornDown = false;
  auto refusedTearDown = [&] {
    tornDown = true;
    throw std::runtime_error("the unload was accepted");
  };

  ASSERT_TRUE(p->TryOpen(fifo, false)) << p->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return gate.Held() || gate.Over(); }, seconds(20)));
  ASSERT_TRUE(gate.Held()) << "the open never reached the file";
  EXPECT_EQ(OtherUnload(refusedTearDown), kHeldText) << "with an open under way";
  EXPECT_FALSE(tornDown);
  EXPECT_TRUE(FFLoader.Loaded(PlayerLibraries));
  gate.Release();
  ASSERT_TRUE(PumpUntil([&] { return rec.OpenFailed() > 0; }, seconds(20)));  // an empty file

  tornDown = false;
  ASSERT_TRUE(p->Open(file, false)) << p->LastErrMsg();
  EXPECT_EQ(OtherUnload(refusedTearDown), kHeldText) << "with a file open";
  EXPECT_FALSE(tornDown);
  EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }, seconds(20)));
  p->Stop(true);

  tornDown = false;
  EXPECT_EQ(OtherUnload([&] { tornDown = true; }), "") << "with the file closed";
  EXPECT_TRUE(tornDown);
  EXPECT_FALSE(FFLoader.Loaded(PlayerLibraries));
  ASSERT_TRUE(p->LoadAVLib("", false)) << p->LastErrMsg();
}

// What the player made with the libraries while idle (its option dictionaries, the scaler of
// its options) goes with another component's unload, while the libraries are still there to
// free it; the player makes it again once they are loaded, and plays.
TEST_F(PlayerLibraryHold, AnotherUnloadFreesTheIdlePlayersOptions) {
  guard.emplace(seconds(60), "another component's unload with the player idle");
  ASSERT_TRUE(p->opt_default("probesize", "5000000")) << p->LastErrMsg();
  ASSERT_TRUE(p->opt_default("threads", "2")) << p->LastErrMsg();
  ASSERT_NE(p->FOptions.Fformat_opts, nullptr);
  ASSERT_NE(p->FOptions.Fcodec_opts, nullptr);
  ASSERT_NE(p->FOptions.Fsws_opts, nullptr);
  EXPECT_EQ(OtherUnload([] {}), "");
  ASSERT_FALSE(FFLoader.Loaded(PlayerLibraries));
  EXPECT_EQ(p->FOptions.Fformat_opts, nullptr) << "the format options outlived their library";
  EXPECT_EQ(p->FOptions.Fswr_opts, nullptr) << "the resampler options outlived their library";
  EXPECT_EQ(p->FOptions.Fcodec_opts, nullptr) << "the codec options outlived their library";
  EXPECT_EQ(p->FOptions.Fsws_opts, nullptr) << "the scaler options outlived their library";
  ASSERT_TRUE(p->LoadAVLib("", false)) << p->LastErrMsg();
  EXPECT_NE(p->FOptions.Fsws_opts, nullptr);
  ASSERT_TRUE(p->TryOpen(file, false)) << p->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psPlay); }, seconds(20)));
  p->Stop(true);
}

}  // namespace
