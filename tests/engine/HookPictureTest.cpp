// Video and frame hooks on single pictures: what the handlers receive, how a changed bitmap
// returns into the picture, AUpdate and AStopHook, exceptions, and the input side's order.
#include "tests/engine/HookTestSupport.h"

namespace engine_test {
namespace {

class HookPictureTest : public HookFixture {
 protected:
  // Draws a white square at (16..31, 8..23) of the bitmap.
  static void WhiteSquare(platform::TBitmap* b) {
    for (int y = 8; y < 24; ++y)
      for (int x = 16; x < 32; ++x) std::memset(b->ScanLine(y) + 4 * x, 0xff, 4);
  }
};

TEST_F(HookPictureTest, OutputVideoHookDrawsIntoThePicture) {
  int calls = 0;
  job().FOnOutputVideoHook = [&](TCustomFFmpeg* s, platform::TBitmap* b, int n, int64_t pts,
                                  bool& update, bool& stop) {
    ++calls;
    EXPECT_EQ(s, &job());
    EXPECT_EQ(n, 7);
    EXPECT_EQ(pts, 280000);
    EXPECT_TRUE(update);
    EXPECT_FALSE(stop);
    ASSERT_EQ(b->Width(), TTestPicture::kW);
    ASSERT_EQ(b->Height(), TTestPicture::kH);
    WhiteSquare(b);
  };
  bool converted = false;
  job().output_video_hooks(nullptr, pic().Frame(), 280000, 7, converted);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(converted);
  EXPECT_GE(pic().Y(20, 12), 230);  // white in limited-range YUV is 235
  EXPECT_GE(pic().Y(31, 23), 230);
  // Away from the square the picture survives the trip through RGB closely.
  for (auto [x, y] : {std::pair{10, 30}, {50, 40}, {40, 10}})
    EXPECT_NEAR(pic().Y(x, y), TTestPicture::OriginalY(x, y), 3) << x << "," << y;
  EXPECT_TRUE(job().FOnOutputVideoHook);
}

TEST_F(HookPictureTest, HookThatDoesNotHandBackOrRaisesLeavesThePictureAlone) {
  struct Case {
    const char* name;
    bool raise;
    std::string logged;
  } cases[] = {{"update false", false, ""},
               {"raises", true, "Error occurs VideoHook event: drawing failed"}};
  for (const auto& c : cases) {
    TTestPicture pic;
    const auto before = pic.Bytes();
    job().FOnOutputVideoHook = [&](TCustomFFmpeg*, platform::TBitmap* b, int, int64_t,
                                    bool& update, bool&) {
      WhiteSquare(b);
      if (c.raise) throw std::runtime_error("drawing failed");
      update = false;
    };
    job().FPostHooks = 1u << phPreview;
    bool converted = true;
    job().output_video_hooks(nullptr, pic.Frame(), 0, 1, converted);
    EXPECT_EQ(pic.Bytes(), before) << c.name;
    // The bitmap was drawn on, so a preview must not take it for the picture.
    EXPECT_FALSE(converted) << c.name;
    // Neither switches the hook off.
    EXPECT_TRUE(job().FOnOutputVideoHook) << c.name;
    if (!c.logged.empty()) EXPECT_TRUE(Logged(c.logged, llError, false)) << c.name;
  }
}

TEST_F(HookPictureTest, StopHookSwitchesTheHookOffForTheRestOfTheJob) {
  int calls = 0;
  job().FOnOutputVideoHook = [&](TCustomFFmpeg*, platform::TBitmap* b, int, int64_t,
                                  bool&, bool& stop) {
    ++calls;
    WhiteSquare(b);
    stop = true;
  };
  bool converted = false;
  job().output_video_hooks(nullptr, pic().Frame(), 0, 1, converted);
  EXPECT_GE(pic().Y(20, 12), 230);  // this picture still gets the drawing
  EXPECT_FALSE(job().FOnOutputVideoHook);
  TTestPicture next;
  const auto before = next.Bytes();
  job().output_video_hooks(nullptr, next.Frame(), 0, 2, converted);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(next.Bytes(), before);
}

TEST_F(HookPictureTest, PictureThatCannotBeConvertedSwitchesTheHookOff) {
  pic().Frame()->width = 0;  // no scaler can be made for it
  job().FOnOutputVideoHook = [&](TCustomFFmpeg*, platform::TBitmap*, int, int64_t, bool&,
                                  bool&) { ADD_FAILURE() << "called"; };
  job().FOnOutputFrameHook = [&](TCustomFFmpeg*, TAVPicture*, int, int, int, int, int64_t) {
    ADD_FAILURE() << "called";
  };
  bool converted = true;
  job().output_video_hooks(nullptr, pic().Frame(), 0, 1, converted);
  EXPECT_FALSE(converted);
  EXPECT_TRUE(Logged("avpicture_get_size() returns error.", llError, false));
  // A picture that has no size is skipped; one that the converter refuses ends the hook.
  pic().Frame()->width = TTestPicture::kW;
  pic().Frame()->format = AV_PIX_FMT_NV12 + 1000;
  job().output_video_hooks(nullptr, pic().Frame(), 0, 2, converted);
  EXPECT_FALSE(converted);
}

TEST_F(HookPictureTest, FrameHooksSeeTheirPlanesAndNumbers) {
  // Output side: the job's packed copy; input side likewise, numbered by the stream.
  std::vector<std::string> seen;
  auto hook = [&](TCustomFFmpeg*, TAVPicture* p, int fmt, int n, int w, int h, int64_t pts) {
    EXPECT_EQ(fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(w, TTestPicture::kW);
    EXPECT_EQ(h, TTestPicture::kH);
    EXPECT_EQ(p->linesize[0], TTestPicture::kW);
    EXPECT_EQ(p->linesize[1], TTestPicture::kW / 2);
    EXPECT_EQ(p->data[0][30 * p->linesize[0] + 20], TTestPicture::OriginalY(20, 30));
    EXPECT_EQ(p->data[1][5 * p->linesize[1] + 7], 100);
    EXPECT_EQ(p->data[2][23 * p->linesize[2] + 31], 150);
    seen.push_back(std::to_string(n) + "@" + std::to_string(pts));
    p->data[0][0] = 7;  // handed on to the filters / the encoder
  };
  job().FOnOutputFrameHook = hook;
  bool converted = true;
  job().output_video_hooks(nullptr, pic().Frame(), 1000, 4, converted);
  EXPECT_FALSE(converted);  // no video hook made a bitmap
  EXPECT_EQ(pic().Y(0, 0), 7);

  TTestPicture in;
  job().FOnInputFrameHook = hook;
  TInputStream ist;
  for (int64_t pts : {0, 40000, 80000}) {
    ist.pts = pts;
    job().pre_process_video_frame(&ist, in.Frame());
    in.Frame()->data[0][0] = 0;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"4@1000", "1@0", "2@40000", "3@80000"}));
}

TEST_F(HookPictureTest, InputVideoHookSeesDecodedPicturesInOrderAndChangesThem) {
  std::vector<int> numbers;
  job().FOnInputVideoHook = [&](TCustomFFmpeg*, platform::TBitmap* b, int n, int64_t pts,
                                 bool&, bool&) {
    numbers.push_back(n);
    EXPECT_EQ(pts, 40000 * (n - 1));
    // The bitmap shows the decoded picture: green at (20, 30) from Y, U = 100, V = 150.
    const int green = b->ScanLine(30)[4 * 20 + 1];
    const double expected =
        1.164 * (TTestPicture::OriginalY(20, 30) - 16) - 0.391 * (100 - 128) - 0.813 * (150 - 128);
    EXPECT_NEAR(green, expected, 4);
    WhiteSquare(b);
  };
  TInputStream ist;
  for (int n = 0; n < 3; ++n) {
    TTestPicture p;
    ist.pts = 40000 * n;
    job().pre_process_video_frame(&ist, p.Frame());
    EXPECT_GE(p.Y(20, 12), 230);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace engine_test
