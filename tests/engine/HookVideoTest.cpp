// Hooks in real video conversions: the output video hook's drawing reaches the encoded video.
#include "tests/engine/HookTestSupport.h"

namespace engine_test {
namespace {

class HookVideoTest : public EngineTest {};

TEST_F(HookVideoTest, WhiteSquareReachesTheEncodedVideo) {
  // The ffmpeg arguments ask for one second at 25 frames per second, which is where the 25 input
  // and output frames expected below come from.
  const std::string in = Make("in.mp4", "-f lavfi -i testsrc=s=160x120:r=25:d=1 -c:v mpeg4 -q:v 2");
  TOpenedJob j;
  ASSERT_GE(j.AddInput(in), 0) << j.job.FLastErrMsg;
  ASSERT_GE(j.SetOutput(Path("out.mkv"), "-an -c:v ffv1"), 0) << j.job.FLastErrMsg;
  std::vector<int> numbers;
  // Paints a white square over columns 40 to 79 and rows 20 to 59, four bytes per pixel, and
  // leaves update alone so the drawing is handed back for encoding.
  j.job.FOnOutputVideoHook = [&](TCustomFFmpeg*, platform::TBitmap* b, int n, int64_t, bool&, bool&) {
    numbers.push_back(n);
    for (int y = 20; y < 60; ++y)
      for (int x = 40; x < 80; ++x) std::memset(b->ScanLine(y) + 4 * x, 0xff, 4);
  };
  int inputs = 0;
  j.job.FOnInputFrameHook = [&](TCustomFFmpeg*, TAVPicture*, int, int n, int, int, int64_t) {
    EXPECT_EQ(n, ++inputs);
  };
  bool finished = false;
  j.job.FOnTerminate = [&](TCustomFFmpeg* s) { finished = s->Finished(); };
  // The checks below run right after this call, so they rely on the conversion having ended and
  // FOnTerminate having run.
  j.job.StartConvert(false);
  EXPECT_TRUE(finished);
  EXPECT_EQ(inputs, 25);
  ASSERT_EQ(numbers.size(), 25u);
  EXPECT_EQ(numbers.front(), 1);
  std::string gray;
  // Decodes output frame 5 as 8-bit gray, one byte per pixel, so 160 × 120 bytes come back.
  ASSERT_EQ(RunCommand("ffmpeg -v error -i " + Quote(Path("out.mkv")) +
                           " -vf 'select=eq(n\\,5)' -frames:v 1 -f rawvideo -pix_fmt gray -", &gray), 0);
  ASSERT_EQ(gray.size(), 160u * 120u);
  // Pixel (60, 40) lies inside the square and must read near white; pixel (10, 100) lies outside
  // it.
  EXPECT_GE(static_cast<uint8_t>(gray[40 * 160 + 60]), 230);
  EXPECT_LT(static_cast<uint8_t>(gray[100 * 160 + 10]), 230);
}

}  // namespace
}  // namespace engine_test
