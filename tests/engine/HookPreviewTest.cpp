// Post hooks: the preview window through a registered previewer and the preview bitmap event,
// the preview interval, closing the window, and SetPostHooks racing the previews.
#include <condition_variable>
#include <thread>

#include "tests/engine/HookTestSupport.h"

namespace engine_test {
namespace {

constexpr TPostHooks kPreview = 1u << phPreview;
constexpr TPostHooks kBitmap = 1u << phBitmap;

class HookPreviewTest : public HookFixture {
 protected:
  void Post(int n, bool converted = false) {
    NextClockTick();
    job().post_hooks(pic().Frame(), converted, 40000 * n, n);
  }
};

TEST_F(HookPreviewTest, PicturesCloserThanTheIntervalShowOnce) {
  TPreviewerRegistration reg;
  job().SetPostHooks(kPreview);
  job().FPreviewInterval = int64_t(1) << 60;
  Post(1);
  Post(2);
  Post(3);
  ASSERT_EQ(reg.record->Paints(), 1u);
  EXPECT_EQ(reg.record->frames[0], 1);
  EXPECT_EQ(reg.record->pts[0], 40000);
  // With no interval each picture shows.
  job().FPreviewInterval = 0;
  Post(4);
  Post(5);
  EXPECT_EQ(reg.record->frames, (std::vector<int>{1, 4, 5}));
  EXPECT_EQ(reg.record->created, 1);
  // The previewer got the picture: green from the gradient at (40, 10).
  const auto& b = reg.record->bitmaps.back();
  ASSERT_EQ(b.Width(), TTestPicture::kW);
  const double green =
      1.164 * (TTestPicture::OriginalY(40, 10) - 16) - 0.391 * (100 - 128) - 0.813 * (150 - 128);
  EXPECT_NEAR(b.ScanLine(10)[4 * 40 + 1], green, 4);
}

TEST_F(HookPreviewTest, ClosingTheWindowStopsPreviewAndFreesThePreviewer) {
  TPreviewerRegistration reg;
  reg.record->closeAfter = 2;
  job().SetPostHooks(kPreview | kBitmap);  // no bitmap event assigned: the window serves
  job().FPreviewInterval = 0;
  Post(1);
  Post(2);
  EXPECT_EQ(job().FPostHooks.load(), kBitmap);
  EXPECT_EQ(reg.record->destroyed, 1);
  Post(3);
  Post(4);
  EXPECT_EQ(reg.record->frames, (std::vector<int>{1, 2}));
  EXPECT_EQ(reg.record->created, 1);
}

TEST_F(HookPreviewTest, WithoutARegisteredPreviewerPreviewDoesNothing) {
  job().SetPostHooks(kPreview);
  job().FPreviewInterval = 0;
  Post(1);
  Post(2);
  EXPECT_EQ(job().FPostHooks.load(), kPreview);
}

TEST_F(HookPreviewTest, RemovingPreviewClosesTheWindow) {
  TPreviewerRegistration reg;
  job().SetPostHooks(kPreview);
  job().FPreviewInterval = 0;
  Post(1);
  EXPECT_EQ(reg.record->destroyed, 0);
  job().SetPostHooks(0);
  EXPECT_EQ(reg.record->destroyed, 1);
  Post(2);
  EXPECT_EQ(reg.record->Paints(), 1u);
}

TEST_F(HookPreviewTest, BitmapEventComesFirstAndItsExceptionEndsTheJob) {
  TPreviewerRegistration reg;
  job().SetPostHooks(kPreview | kBitmap);
  job().FPreviewInterval = 0;
  std::vector<int> frames;
  job().FOnPreviewBitmap = [&](TCustomFFmpeg* s, platform::TBitmap* b, int n, int64_t pts) {
    EXPECT_EQ(s, &job());
    EXPECT_EQ(b->Width(), TTestPicture::kW);
    EXPECT_EQ(pts, 40000 * n);
    frames.push_back(n);
    if (n == 2) throw FFmpegException("preview handler failed");
  };
  Post(1);
  EXPECT_THROW(Post(2), FFmpegException);
  EXPECT_EQ(frames, (std::vector<int>{1, 2}));
  EXPECT_EQ(reg.record->Paints(), 0u);
}

TEST_F(HookPreviewTest, PreviewAfterAHookThatDidNotHandBackShowsThePictureItself) {
  TPreviewerRegistration reg;
  job().SetPostHooks(kPreview);
  job().FPreviewInterval = 0;
  Post(1);  // takes the "changed" mark of SetPostHooks
  const int original = reg.record->bitmaps.back().ScanLine(12)[4 * 20 + 1];
  job().FOnOutputVideoHook = [](TCustomFFmpeg*, platform::TBitmap* b, int, int64_t,
                                bool& update, bool&) {
    std::memset(b->ScanLine(12) + 4 * 20, 0xff, 4);
    update = false;
  };
  bool converted = true;
  job().output_video_hooks(nullptr, pic().Frame(), 80000, 2, converted);
  Post(2, converted);
  EXPECT_EQ(reg.record->bitmaps.back().ScanLine(12)[4 * 20 + 1], original);
  // A hook that hands its drawing back: the preview shows the drawing.
  job().FOnOutputVideoHook = [](TCustomFFmpeg*, platform::TBitmap* b, int, int64_t, bool&,
                                bool&) { std::memset(b->ScanLine(12) + 4 * 20, 0xff, 4); };
  job().output_video_hooks(nullptr, pic().Frame(), 120000, 3, converted);
  EXPECT_TRUE(converted);
  Post(3, converted);
  EXPECT_EQ(reg.record->bitmaps.back().ScanLine(12)[4 * 20 + 1], 0xff);
}

// The main thread changes the post hooks while the worker's preview waits for the main
// thread, a thousand times, closing the window every other time: neither may end up waiting
// for the other. A hang fails through the watchdog.
TEST_F(HookPreviewTest, SetPostHooksWhileAPreviewWaitsForTheMainThreadNeverDeadLocks) {
  TPreviewerRegistration reg;
  reg.record->syncToMain = true;
  reg.record->keepBitmaps = false;
  job().FPreviewInterval = 0;
  job().SetPostHooks(kPreview);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, std::chrono::minutes(2), [&] { return done; })) {
      std::fprintf(stderr, "dead-lock: SetPostHooks and the previews wait for each other\n");
      std::_Exit(1);
    }
  });
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int n = 1; !stop; ++n) job().post_hooks(pic().Frame(), false, 0, n);
  });
  constexpr int kCalls = 1000;
  for (int i = 0; i < kCalls; ++i) {
    // A paint has been asked for and waits for this thread.
    while (reg.record->requested.load() <= i) std::this_thread::yield();
    if (i % 2 == 0) job().SetPostHooks(0);
    job().SetPostHooks(kPreview);
    if (!platform::WaitDraining([&] { return reg.record->Paints() > size_t(i); }, 60000)) {
      ADD_FAILURE() << "paint " << i << " never came";
      break;
    }
  }
  stop = true;
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    worker.join();
    joined = true;
  });
  EXPECT_TRUE(platform::WaitDraining([&] { return joined.load(); }));
  joiner.join();
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  // Every window closed by SetPostHooks was freed, after its last paint.
  EXPECT_EQ(reg.record->created, kCalls / 2 + 1);
  EXPECT_EQ(reg.record->destroyed, kCalls / 2);
}

}  // namespace
}  // namespace engine_test
