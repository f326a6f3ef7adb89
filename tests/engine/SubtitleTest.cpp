// Subtitles through a whole conversion: decoded and encoded again (SRT, ASS, mov_text) or
// copied, each compared with the ffmpeg tool's output for the same option string; broken
// subtitle packets; shortened subtitles with -fix_sub_duration.
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

// Three cues: styled text, two lines, and one that starts while the first still shows.
constexpr const char* kSrt =
    "1\n00:00:00,500 --> 00:00:02,000\n<i>First</i> line\n\n"
    "2\n00:00:01,500 --> 00:00:03,250\nSecond cue\nover two lines\n\n"
    "3\n00:00:04,000 --> 00:00:05,750\nThird & last\n\n";

// The subtitle events of a file's first subtitle stream: packet times and durations as
// ffprobe gives them, then the events as the tool writes them out as SRT (texts and times).
struct TEvents {
  std::string packets;
  std::string srt;
};

TEvents Events(const std::string& path) {
  TEvents e;
  RunCommand("ffprobe -v error -select_streams s:0 -show_entries packet=pts_time,duration_time "
             "-of compact=nk=1 " + Quote(path), &e.packets);
  RunCommand("ffmpeg -v error -i " + Quote(path) + " -map 0:s:0 -f srt -", &e.srt);
  return e;
}

std::string CodecOf(const std::string& path, const char* stream) {
  std::string out;
  RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
             " -show_entries stream=codec_name -of default=nw=1:nk=1 " + Quote(path), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class SubtitleTest : public EngineTest {
 protected:
  // An MKV with a short tone and the cues above as a subtitle stream of the given codec.
  std::string MakeMkv(const std::string& name, const char* subCodec, const char* srt = kSrt) {
    const std::string srtPath = Path(name + ".srt");
    std::ofstream(srtPath) << srt;
    return Make(name + ".mkv", "-f lavfi -i sine=f=440:d=6 -i " + Quote(srtPath) +
                                   " -map 0 -map 1 -c:a flac -c:s " + subCodec);
  }
};

struct TSubCase {
  const char* name;
  const char* inCodec;  // subtitle codec of the MKV input
  const char* options;  // output options
  const char* output;
  const char* outCodec;
};

const TSubCase kCases[] = {
    {"SrtToAss", "srt", " -c:a copy -c:s ass", "out.mkv", "ass"},
    {"AssToSrt", "ass", " -c:a copy -c:s srt", "out.mkv", "subrip"},
    {"SrtToSrtWithMp3", "srt", " -c:a libmp3lame -b:a 128k -c:s srt", "out.mkv", "subrip"},
    {"SrtCopy", "srt", " -c:a copy -c:s copy", "out.mkv", "subrip"},
    {"AssCopy", "ass", " -c:a copy -c:s copy", "out.mkv", "ass"},
    {"SrtToMovText", "srt", " -c:a aac -b:a 96k -c:s mov_text", "out.mp4", "mov_text"},
    {"CutRange", "ass", " -ss 1 -t 3.5 -c:a copy -c:s ass", "out.mkv", "ass"},
};

class SubtitleCaseTest : public SubtitleTest, public ::testing::WithParamInterface<TSubCase> {};

TEST_P(SubtitleCaseTest, EventsMatchTheTool) {
  const TSubCase& c = GetParam();
  const std::string in = MakeMkv("in", c.inCodec);
  const std::string ours = Path(std::string("ours_") + c.output);
  const TRunResult r = Convert({{in, ""}}, ours, c.options);
  ASSERT_EQ(r.terminations, 1) << r.message;
  ASSERT_TRUE(r.finished) << r.message;
  ASSERT_FALSE(r.fatal) << r.message;

  const std::string theirs = Oracle({{in, ""}}, c.options, std::string("tool_") + c.output);
  EXPECT_EQ(CodecOf(ours, "s:0"), c.outCodec);
  EXPECT_EQ(CodecOf(ours, "s:0"), CodecOf(theirs, "s:0"));
  const TEvents a = Events(ours), b = Events(theirs);
  ASSERT_FALSE(b.srt.empty());
  EXPECT_EQ(a.packets, b.packets);
  EXPECT_EQ(a.srt, b.srt);
  // The texts survive the round trip (the tool could be wrong in the same way as we are).
  if (std::string(c.name) != "CutRange") {
    EXPECT_NE(a.srt.find("Second cue"), std::string::npos) << a.srt;
    EXPECT_NE(a.srt.find("Third & last"), std::string::npos) << a.srt;
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, SubtitleCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubtitleTest, FixSubDurationShortensAndDropsLikeTheTool) {
  // Cue 1 ends after cue 2 starts (shortened); cue 2 and 3 start together (2 is dropped).
  const char* srt =
      "1\n00:00:00,500 --> 00:00:03,000\nOne\n\n"
      "2\n00:00:01,500 --> 00:00:02,500\nTwo\n\n"
      "3\n00:00:01,500 --> 00:00:04,000\nThree\n\n"
      "4\n00:00:05,000 --> 00:00:05,500\nFour\n\n";
  const std::string in = MakeMkv("in", "srt", srt);
  const std::string ours = Path("ours.mkv");
  const TRunResult r = Convert({{in, "-fix_sub_duration"}}, ours, " -c:a copy -c:s srt");
  ASSERT_TRUE(r.finished) << r.message;
  const std::string theirs = Oracle({{in, "-fix_sub_duration"}}, "-c:a copy -c:s srt", "tool.mkv");
  const TEvents a = Events(ours), b = Events(theirs);
  EXPECT_EQ(a.srt, b.srt);
  EXPECT_EQ(a.packets, b.packets);
  EXPECT_NE(a.srt.find("00:00:00,500 --> 00:00:01,500"), std::string::npos) << a.srt;
  EXPECT_EQ(a.srt.find("Two"), std::string::npos) << a.srt;
}

// Makes the first subtitle sample of an MP4 one byte long, which the mov_text decoder
// refuses: the sample size table of the subtitle track is found by its small entry count.
bool BreakFirstMovTextSample(const std::string& path) {
  std::string data = ReadBytes(path);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
           (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
  };
  size_t best = std::string::npos;
  uint32_t bestCount = UINT32_MAX;
  for (size_t at = data.find("stsz"); at != std::string::npos; at = data.find("stsz", at + 4)) {
    if (at + 16 > data.size()) break;
    const uint32_t sampleSize = be32(at + 8), count = be32(at + 12);
    if (sampleSize == 0 && count > 0 && count < bestCount) {
      best = at;
      bestCount = count;
    }
  }
  if (best == std::string::npos) return false;
  for (uint32_t k = 0; k < bestCount; ++k) {
    const size_t entry = best + 16 + 4 * k;
    if (entry + 4 > data.size()) return false;
    if (be32(entry) > 2) {
      data[entry] = data[entry + 1] = data[entry + 2] = 0;
      data[entry + 3] = 1;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
      return true;
    }
  }
  return false;
}

TEST_F(SubtitleTest, BrokenSubtitlePacketIsLoggedAndTheRunGoesOn) {
  const std::string srtPath = Path("in.srt");
  std::ofstream(srtPath) << kSrt;
  const std::string in = Make("in.mp4", "-f lavfi -i sine=d=6 -i " + Quote(srtPath) +
                                            " -map 0 -map 1 -c:a aac -c:s mov_text");
  ASSERT_TRUE(BreakFirstMovTextSample(in));

  const std::string ours = Path("ours.mkv");
  const TRunResult r = Convert({{in, ""}}, ours, " -c:a copy -c:s srt");
  EXPECT_TRUE(r.finished) << r.message;
  EXPECT_FALSE(r.fatal) << r.message;
  EXPECT_TRUE(Logged("Error while decoding stream #0:1: Invalid data found when processing input"));

  std::string toolLog;
  const std::string theirs = Oracle({{in, ""}}, "-c:a copy -c:s srt", "tool.mkv", &toolLog);
  EXPECT_NE(toolLog.find("Error while decoding stream #0:1"), std::string::npos) << toolLog;
  const TEvents a = Events(ours), b = Events(theirs);
  EXPECT_EQ(a.srt, b.srt);
  EXPECT_EQ(a.srt.find("First"), std::string::npos) << a.srt;
  EXPECT_NE(a.srt.find("Second cue"), std::string::npos) << a.srt;
}

TEST_F(SubtitleTest, BrokenSubtitlePacketEndsTheRunWithXerror) {
  const std::string srtPath = Path("in.srt");
  std::ofstream(srtPath) << kSrt;
  const std::string in = Make("in.mp4", "-f lavfi -i sine=d=6 -i " + Quote(srtPath) +
                                            " -map 0 -map 1 -c:a aac -c:s mov_text");
  ASSERT_TRUE(BreakFirstMovTextSample(in));
  const TRunResult r = Convert({{in, ""}}, Path("ours.mkv"), " -xerror -c:a copy -c:s srt");
  EXPECT_EQ(r.terminations, 1);
  EXPECT_FALSE(r.finished);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.message, "Error while decoding stream #0:1: Invalid data found when processing input");
}

TEST_F(SubtitleTest, SubtitleOnlyOutputStopsAtRecordingTime) {
  // -t on the output: cues past it are not encoded, and the stream still ends properly.
  const std::string in = MakeMkv("in", "srt");
  const std::string ours = Path("ours.srt");
  const TRunResult r = Convert({{in, ""}}, ours, " -map 0:s -t 3 -c:s srt");
  ASSERT_TRUE(r.finished) << r.message;
  const std::string theirs = Oracle({{in, ""}}, "-map 0:s -t 3 -c:s srt", "tool.srt");
  EXPECT_EQ(ReadBytes(ours), ReadBytes(theirs));
  EXPECT_EQ(ReadBytes(ours).find("Third"), std::string::npos);
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// Bitmap subtitles painted on the canvas that a filter graph takes as a picture.
class Sub2VideoTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    job_ = std::make_unique<TCustomFFmpeg>();  // needs the libraries loaded
    st_.time_base = AVRational{1, 1000};
    ist_.st = &st_;
    ist_.sub2video.w = 8;
    ist_.sub2video.h = 4;
    ist_.sub2video.frame = av::av_frame_alloc();
    ist_.sub2video.last_pts = INT64_MIN;
  }
  void TearDown() override {
    ist_.st = nullptr;
    EngineTest::TearDown();
  }
  uint32_t Pixel(int x, int y) const {
    const AVFrame* f = ist_.sub2video.frame;
    return reinterpret_cast<const uint32_t*>(f->data[0] + y * f->linesize[0])[x];
  }

  std::unique_ptr<TCustomFFmpeg> job_;
  AVStream st_{};
  TInputStream ist_;
};

// A 2×2 bitmap rectangle with a two-colour palette at (x, y).
struct TRect {
  AVSubtitleRect rect{};
  uint8_t pixels[4] = {0, 1, 1, 0};
  uint32_t palette[256] = {0xff0000ffu, 0xff00ff00u};
  TRect(int x, int y, AVSubtitleType type = SUBTITLE_BITMAP) {
    rect.x = x;
    rect.y = y;
    rect.w = rect.h = 2;
    rect.type = type;
    rect.data[0] = pixels;
    rect.linesize[0] = 2;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
  }
};

TEST_F(Sub2VideoTest, SubtitlePaintsItsRectanglesAndTimesTheCanvas) {
  TRect r(3, 1);
  AVSubtitleRect* rects[] = {&r.rect};
  AVSubtitle sub{};
  sub.pts = 2000000;  // microseconds
  sub.start_display_time = 500;
  sub.end_display_time = 1500;
  sub.num_rects = 1;
  sub.rects = rects;
  job_->sub2video_update(&ist_, &sub);
  const AVFrame* f = ist_.sub2video.frame;
  ASSERT_TRUE(f->data[0]);
  EXPECT_EQ(f->format, AV_PIX_FMT_BGRA);
  EXPECT_EQ(f->pts, 2500);  // stream time base: milliseconds
  EXPECT_EQ(ist_.sub2video.last_pts, 2500);
  EXPECT_EQ(ist_.sub2video.end_pts, 3500);
  EXPECT_EQ(Pixel(3, 1), 0xff0000ffu);
  EXPECT_EQ(Pixel(4, 1), 0xff00ff00u);
  EXPECT_EQ(Pixel(3, 2), 0xff00ff00u);
  EXPECT_EQ(Pixel(4, 2), 0xff0000ffu);
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_EQ(Pixel(5, 1), 0u);

  // Without a subtitle the canvas is cleared at the end of the last one, with no end.
  job_->sub2video_update(&ist_, nullptr);
  EXPECT_EQ(ist_.sub2video.frame->pts, 3500);
  EXPECT_EQ(ist_.sub2video.end_pts, INT64_MAX);
  EXPECT_EQ(Pixel(3, 1), 0u);
}

struct TBadRect {
  const char* name;
  int x, y;
  AVSubtitleType type;
  const char* warning;
};

const TBadRect kBadRects[] = {
    {"RightEdge", 7, 0, SUBTITLE_BITMAP, "sub2video: rectangle overflowing"},
    {"BelowBottom", 0, 3, SUBTITLE_BITMAP, "sub2video: rectangle overflowing"},
    {"NegativeX", -1, 0, SUBTITLE_BITMAP, "sub2video: rectangle overflowing"},
    {"Text", 0, 0, SUBTITLE_ASS, "sub2video: non-bitmap subtitle"},
};

class Sub2VideoBadRectTest : public Sub2VideoTest, public ::testing::WithParamInterface<TBadRect> {};

TEST_P(Sub2VideoBadRectTest, IsLeftOutWithAWarning) {
  const TBadRect& c = GetParam();
  TRect r(c.x, c.y, c.type);
  AVSubtitleRect* rects[] = {&r.rect};
  AVSubtitle sub{};
  sub.pts = 0;
  sub.end_display_time = 1000;
  sub.num_rects = 1;
  sub.rects = rects;
  job_->sub2video_update(&ist_, &sub);
  EXPECT_TRUE(Logged(c.warning, llWarning, false));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(Pixel(x, y), 0u) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Cases, Sub2VideoBadRectTest, ::testing::ValuesIn(kBadRects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
