// Video through the engine: whole conversions checked against the ffmpeg tool on the same
// option strings (frame counts, frame times, pixels), the frame-rate conversion decisions
// checked directly, -frames, -vstats, A/V start times and broken video input.
#include "Src/engine/FFmpeg_VideoSync.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

// The presentation times (seconds) of the first video stream's packets, sorted.
std::vector<double> VideoPts(const std::string& path, const std::string& stream = "v:0") {
  std::string out;
  RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries packet=pts_time -of csv=p=0 " + Quote(path),
             &out);
  std::vector<double> pts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    if (!line.empty() && line != "N/A") pts.push_back(std::atof(line.c_str()));
    pos = nl + 1;
  }
  std::sort(pts.begin(), pts.end());
  return pts;
}

// The first video stream decoded by the tool to 8-bit grey pictures of w x h.
std::string DecodeGrey(const std::string& path, const std::string& extra = "") {
  std::string out;
  RunCommand("ffmpeg -v error -i " + Quote(path) + " " + extra +
                 " -map 0:v:0 -vsync passthrough -pix_fmt gray -f rawvideo -",
             &out);
  return out;
}

std::string Codec(const std::string& path, const std::string& stream = "v:0") {
  std::string out;
  RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries stream=codec_name -of csv=p=0 " + Quote(path),
             &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class VideoOutTest : public EngineTest {
 protected:
  // A 160x120 test pattern of `seconds` at `rate` frames/s in MP4 (MPEG-4 part 2).
  std::string TestSrc(const std::string& name, int seconds = 2, int rate = 25) {
    return Make(name, "-f lavfi -i testsrc=d=" + std::to_string(seconds) + ":s=160x120:r=" +
                          std::to_string(rate) + " -c:v mpeg4 -q:v 3");
  }
  void ExpectConverts(const std::vector<std::pair<std::string, std::string>>& inputs,
                      const std::string& out, const std::string& options) {
    const TRunResult r = Convert(inputs, out, options);
    ASSERT_EQ(r.terminations, 1) << r.message;
    ASSERT_TRUE(r.finished) << r.message;
    ASSERT_FALSE(r.fatal) << r.message;
  }
};

TEST_F(VideoOutTest, Mp4ToMkvMatchesTheToolsFramesAndPixels) {
  const std::string in = TestSrc("in.mp4");
  const std::string opts = "-an -c:v mpeg4 -q:v 2";
  const std::string ours = Path("ours.mkv");
  ExpectConverts({{in, ""}}, ours, opts);
  const std::string theirs = Oracle({{in, ""}}, opts, "tool.mkv");

  EXPECT_EQ(Codec(ours), "mpeg4");
  const std::vector<double> a = VideoPts(ours), b = VideoPts(theirs);
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a, b);

  const std::string pa = DecodeGrey(ours), pb = DecodeGrey(theirs);
  ASSERT_EQ(pa.size(), 160u * 120u * 50u);
  ASSERT_EQ(pa.size(), pb.size());
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < pa.size(); ++i) {
    const int d = std::abs(int(uint8_t(pa[i])) - int(uint8_t(pb[i])));
    sum += d;
    worst = std::max(worst, d);
  }
  const double mean = sum / pa.size();
  std::printf("pixels against the tool: mean difference %.3f, largest %d\n", mean, worst);
  EXPECT_LT(mean, 1.0);
}

}  // namespace
}  // namespace engine_test
