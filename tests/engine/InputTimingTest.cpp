// Predicted input timestamps of pictures that carry no timestamps or durations of their own:
// the demuxer's parser tells how long each picture lasts, as the ffmpeg tool reads it.
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

class InputTimingTest : public EngineTest {
 protected:
  // Converts `file` read with the input options and returns the predicted dts of each of its
  // `pictures` pictures, which must be the tool's for the same reading.
  std::vector<std::string> ExpectTheToolsPredictions(const std::string& file, const std::string& inputOptions,
                                                     size_t pictures);
};

// The next_dts values of the "demuxer ->" lines of a -debug_ts log.
std::vector<std::string> PredictedDts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("demuxer -> ", 0) != 0) continue;
    const size_t at = l.find("next_dts:");
    if (at != std::string::npos) out.push_back(l.substr(at + 9, l.find(' ', at) - at - 9));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find_first_of("\r\n", pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> InputTimingTest::ExpectTheToolsPredictions(const std::string& file,
                                                                    const std::string& inputOptions,
                                                                    size_t pictures) {
  const TRunResult r = Convert({{file, inputOptions}}, Path("out.nut"), " -c:v mpeg4 -debug_ts -f null");
  EXPECT_TRUE(r.finished) << r.message;
  std::string log;
  EXPECT_EQ(RunCommand("ffmpeg -hide_banner -nostats -debug_ts -threads 1 " + inputOptions + " -i " + Quote(file) +
                           " -c:v mpeg4 -f null -",
                       &log, true),
            0);
  const std::vector<std::string> ours = PredictedDts(LogLines());
  const std::vector<std::string> theirs = PredictedDts(Lines(log));
  EXPECT_EQ(ours.size(), pictures);
  EXPECT_EQ(ours, theirs);
  return theirs;
}

TEST_F(InputTimingTest, RepeatedPicturesLastAsLongAsTheParserSays) {
  // MPEG-2 pictures, every other one asking to be shown twice (repeat_first_field in a
  // progressive sequence), read without filled-in durations. A small probe keeps the parser in
  // step with the pictures handed out; a large one leaves it at the last picture of the file.
  const std::string plain = Make("plain.m2v", "-f lavfi -i testsrc=d=12:s=64x48:r=25 -c:v mpeg2video -bf 0");
  std::string bytes = ReadBytes(plain);
  const std::string extension("\0\0\1\xb5", 4);
  int pictures = 0;
  for (size_t i = bytes.find(extension); i != std::string::npos && i + 8 < bytes.size();
       i = bytes.find(extension, i + 4))
    if ((uint8_t(bytes[i + 4]) >> 4) == 8 && pictures++ % 2 == 0)  // picture coding extension
      bytes[i + 7] = char(bytes[i + 7] | 0x02);
  ASSERT_EQ(pictures, 300);
  const std::string repeated = Path("repeated.m2v");
  std::ofstream(repeated, std::ios::binary) << bytes;

  const std::vector<std::string> theirs =
      ExpectTheToolsPredictions(repeated, "-fflags +nofillin -probesize 5000", 300);
  ASSERT_EQ(theirs.size(), 300u);
  // Repeated pictures last two frames: the parser's repeat count took part.
  std::map<long, int> steps;
  for (size_t i = 2; i < theirs.size(); ++i)
    ++steps[std::atol(theirs[i].c_str()) - std::atol(theirs[i - 1].c_str())];
  EXPECT_GT(steps[40000], 50);
  EXPECT_GT(steps[80000], 50);
}

// At 30000/1001 a picture lasts 33,366 2/3 µs: the prediction takes whole microseconds the way
// the tool divides, or it drifts from the tool's by a microsecond every few pictures.
TEST_F(InputTimingTest, PicturesAtAnNtscRateAdvanceAsTheToolsPrediction) {
  const std::string ntsc =
      Make("ntsc.m2v", "-f lavfi -i testsrc=d=4:s=64x48:r=30000/1001 -c:v mpeg2video -bf 0");
  ExpectTheToolsPredictions(ntsc, "-fflags +nofillin -probesize 5000", 120);
}

}  // namespace
}  // namespace engine_test
