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
  for (const std::string& line : test_shell::SplitLines(out))
    if (!line.empty() && line != "N/A") pts.push_back(std::atof(line.c_str()));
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

// ---- the decisions themselves ----

struct TDecisionCase {
  const char* name;
  int method;
  double ahead;      // exact time - sync_opts
  double duration;
  bool last_droped;
  int64_t frame_number;
  int64_t max_frames;
  int64_t nb, nb0;
  int dup_added;
  bool previous_dropped;
  int64_t sync_opts_after;  // from sync_opts = 0
};

const TDecisionCase kDecisions[] = {
    // 3.6 ticks ahead at duration 1: delta 4.6 gives 5 pictures, 3 of them copies.
    {"CfrAheadAfterEncoded", videosync::kCfr, 3.6, 1, false, 5, INT64_MAX, 5, 3, 4, false, 0},
    {"CfrAheadAfterDropped", videosync::kCfr, 3.6, 1, true, 5, INT64_MAX, 5, 3, 3, false, 0},
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    {"CfrHalfRoundsDownToEven", videosync::kCfr, 1.5, 1, false, 5, INT64_MAX, 2, 1, 1, false, 0},
    {"CfrHalfRoundsUpToEven", videosync::kCfr, 2.5, 1, false, 5, INT64_MAX, 4, 2, 3, false, 0},
    {"CfrBehindDrops", videosync::kCfr, -2.2, 1, false, 5, INT64_MAX, 0, 0, 0, false, 0},
    {"CfrDropAfterDropIsCounted", videosync::kCfr, 0, 1, true, 5, INT64_MAX, 1, 0, 0, true, 0},
    // The one picture left under -frames is the copy of the previous frame.
    {"CfrFramesLimit", videosync::kCfr, 3.6, 1, false, 9, 10, 1, 1, 1, false, 0},
    {"VfrDropAtMinus0_6", videosync::kVfr, -1.6, 1, false, 5, INT64_MAX, 0, 0, 0, false, 0},
    {"VfrKeepAtMinus0_59", videosync::kVfr, -1.59, 1, false, 5, INT64_MAX, 1, 0, 0, false, 0},
    {"VfrAheadMovesTheTick", videosync::kVfr, 2.3, 1, false, 5, INT64_MAX, 1, 0, 0, false, 2},
    {"PassthroughTakesTheTime", videosync::kPassthrough, -3.4, 1, false, 5, INT64_MAX, 1, 0, 0, false, -3},
    {"VscfrLateStartIsNotFilled", videosync::kVscfr, 5, 1, false, 0, INT64_MAX, 1, 0, 0, false, 5},
    {"VscfrLaterGapIsFilled", videosync::kVscfr, 5, 1, false, 3, INT64_MAX, 6, 4, 5, false, 0},
};

class VideoDecisionTest : public ::testing::TestWithParam<TDecisionCase> {};

TEST_P(VideoDecisionTest, PicturesPerFrame) {
  const TDecisionCase& c = GetParam();
  videosync::TDecisionIn in;
  in.method = c.method;
  in.sync_opts = 0;
  in.sync_ipts = c.ahead;
  in.duration = c.duration;
  in.last_droped = c.last_droped;
  in.frame_number = c.frame_number;
  in.max_frames = c.max_frames;
  const videosync::TDecision d = videosync::Decide(in);
  EXPECT_EQ(d.nb, c.nb);
  EXPECT_EQ(d.nb0, c.nb0);
  EXPECT_EQ(d.dup_added, c.dup_added);
  EXPECT_EQ(d.previous_dropped, c.previous_dropped);
  EXPECT_EQ(d.sync_opts, c.sync_opts_after);
  EXPECT_FALSE(d.too_large);
}

INSTANTIATE_TEST_SUITE_P(Table, VideoDecisionTest, ::testing::ValuesIn(kDecisions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoDecision, ClippingAndItsMessages) {
  videosync::TDecisionIn in;
  in.method = videosync::kCfr;
  in.sync_opts = 10;
  in.sync_ipts = 9.7;  // starts 0.3 before the tick: clipped onto it
  in.duration = 1;
  in.frame_number = 1;
  videosync::TDecision d = videosync::Decide(in);
  EXPECT_EQ(d.nb, 1);
  EXPECT_NEAR(d.sync_ipts, 10.0, 1e-9);
  ASSERT_EQ(d.log.size(), 1u);
  EXPECT_EQ(d.log[0].level, llDebug);
  EXPECT_EQ(d.log[0].text, "Cliping frame in rate conversion by 0.300000");

  in.sync_ipts = 9.2;  // 0.8 before: too far for a silent clip
  d = videosync::Decide(in);
  ASSERT_FALSE(d.log.empty());
  EXPECT_EQ(d.log[0].level, llWarning);
  EXPECT_EQ(d.log[0].text, "Past duration 0.800000 too large");

  in.method = videosync::kVscfr;
  in.frame_number = 0;
  in.sync_opts = 0;
  in.sync_ipts = 5;
  d = videosync::Decide(in);
  ASSERT_FALSE(d.log.empty());
  EXPECT_EQ(d.log[0].text, "Not duplicating 5 initial frames");
}

TEST(VideoDecision, DuplicationBeyondTheErrorThresholdSkipsTheFrame) {
  videosync::TDecisionIn in;
  in.method = videosync::kCfr;
  in.sync_opts = 0;
  in.sync_ipts = 400;
  in.duration = 1;
  in.frame_number = 1;
  in.dts_error_threshold = 10;  // 300 pictures at most
  const videosync::TDecision d = videosync::Decide(in);
  EXPECT_TRUE(d.too_large);
  EXPECT_EQ(d.dup_added, 0);
  ASSERT_FALSE(d.log.empty());
  EXPECT_EQ(d.log.back().level, llError);
  EXPECT_EQ(d.log.back().text, "400 frame duplication too large, skipping");
}

class VideoMethodTest : public EngineTest {};

TEST_F(VideoMethodTest, AutomaticChoiceFollowsTheMuxer) {
  struct {
    const char* muxer;
    int option;
    int input_streams;
    bool copy_ts;
    int expected;
  } const cases[] = {
      {"avi", videosync::kAuto, 2, false, videosync::kVfr},
      {"avi", videosync::kAuto, 1, false, videosync::kVfr},
      {"matroska", videosync::kAuto, 2, false, videosync::kVfr},
      {"null", videosync::kAuto, 2, false, videosync::kPassthrough},
      {"mp4", videosync::kAuto, 2, false, videosync::kCfr},
      {"mp4", videosync::kAuto, 1, false, videosync::kVscfr},
      {"mp4", videosync::kCfr, 1, false, videosync::kCfr},
      {"mp4", videosync::kCfr, 2, true, videosync::kVscfr},
      {"avi", videosync::kPassthrough, 2, false, videosync::kPassthrough},
  };
  for (const auto& c : cases) {
    const AVOutputFormat* f = av::av_guess_format(c.muxer, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << c.muxer;
    EXPECT_EQ(videosync::ChooseMethod(c.option, f, true, c.input_streams, 0, c.copy_ts), c.expected)
        << c.muxer << " option " << c.option << " streams " << c.input_streams;
  }
  const AVOutputFormat* mp4 = av::av_guess_format("mp4", nullptr, nullptr);
  EXPECT_EQ(videosync::ChooseMethod(videosync::kAuto, mp4, true, 1, 500000, false), videosync::kCfr)
      << "an input offset keeps cfr";
  EXPECT_EQ(videosync::ChooseMethod(videosync::kAuto, mp4, false, 0, 0, false), videosync::kCfr);
}

// ---- whole conversions against the tool ----

// The tool's per-frame decisions on a variable-rate input, under each sync method. The input
// runs at 30 frames/s with jittered times and a gap where every seventh frame is missing.
struct TSyncRun {
  const char* name;
  const char* options;
  const char* output;
};

const TSyncRun kSyncRuns[] = {
    {"CfrAt25", "-an -c:v mpeg4 -q:v 2 -vsync cfr -r 25", "out.mkv"},
    {"VfrAt25", "-an -c:v mpeg4 -q:v 2 -vsync vfr -r 25", "out.mkv"},
    {"AutoMkv", "-an -c:v mpeg4 -q:v 2", "out.mkv"},
    {"AutoMp4At25", "-an -c:v mpeg4 -q:v 2 -r 25", "out.mp4"},
    {"AutoAvi", "-an -c:v mpeg4 -q:v 2 -r 25", "out.avi"},
};

class VideoSyncRunTest : public VideoOutTest, public ::testing::WithParamInterface<TSyncRun> {};

TEST_P(VideoSyncRunTest, SameDropsAndDuplicatesAsTheTool) {
  const TSyncRun& c = GetParam();
  const std::string in =
      Make("vfr.mkv",
           "-f lavfi -i testsrc=d=2:s=160x120:r=30 -vf "
           "\"select='not(eq(mod(n\\,7)\\,3))',setpts='PTS+0.006*sin(N)/TB'\" "
           "-vsync vfr -c:v mpeg4 -q:v 2");
  const std::string ours = Path(std::string("ours_") + c.output);
  ExpectConverts({{in, ""}}, ours, c.options);
  std::string toolLog;
  const std::string theirs = Oracle({{in, ""}}, c.options, std::string("tool_") + c.output, &toolLog);

  const std::vector<double> a = VideoPts(ours), b = VideoPts(theirs);
  ASSERT_GT(a.size(), 30u);
  // The tool also repeats the last frame while it flushes; up to there both agree.
  ASSERT_LE(a.size(), b.size());
  EXPECT_LE(b.size() - a.size(), 2u) << "the tool wrote " << b.size() << ", we " << a.size();
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << "frame " << i;

  // Same source picture in every output picture: dropped or repeated pictures would shift.
  const std::string pa = DecodeGrey(ours), pb = DecodeGrey(theirs);
  const size_t picture = 160 * 120;
  ASSERT_EQ(pa.size(), a.size() * picture);
  for (size_t f = 0; f < a.size(); ++f) {
    double sum = 0;
    for (size_t i = 0; i < picture; ++i)
      sum += std::abs(int(uint8_t(pa[f * picture + i])) - int(uint8_t(pb[f * picture + i])));
    EXPECT_LT(sum / picture, 1.0) << "picture " << f;
  }
  std::printf("%s: %zu pictures, the tool %zu\n", c.name, a.size(), b.size());
}

INSTANTIATE_TEST_SUITE_P(Methods, VideoSyncRunTest, ::testing::ValuesIn(kSyncRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The key frames (times in seconds) of the first video stream.
std::vector<double> KeyFrameTimes(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                 Quote(path),
             &out);
  std::vector<double> keys;
  for (const std::string& line : test_shell::SplitLines(out)) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos)
      keys.push_back(std::atof(line.c_str()));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST_F(VideoOutTest, ForcedKeyFramesFallWhereTheToolPutsThem) {
  const std::string in = TestSrc("in.mp4");
  struct {
    const char* value;
    size_t keys;
  } const cases[] = {
      {"1.2,0.4", 3},  // out of order on purpose: the times are sorted
      {"expr:gte(t,n_forced*0.6)", 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string opts = std::string("-an -c:v mpeg4 -g 1000 -force_key_frames ");
    const std::string ours = Path("ours" + std::to_string(n) + ".mkv");
    ExpectConverts({{in, ""}}, ours, opts + c.value);
    const std::string theirs =
        Oracle({{in, ""}}, opts + Quote(c.value), "tool" + std::to_string(n) + ".mkv");
    const std::vector<double> a = KeyFrameTimes(ours);
    EXPECT_EQ(a.size(), c.keys) << c.value;
    EXPECT_EQ(a, KeyFrameTimes(theirs)) << c.value;
    ++n;
  }
}

TEST_F(VideoOutTest, AStoppingJobEncodesAtMostElevenPicturesOfOneFrame) {
  const std::string in = TestSrc("in.mp4", 1);
  TOpenedJob j;
  ASSERT_GE(j.AddInput(in), 0) << j.job.FLastErrMsg;
  ASSERT_GE(j.SetOutput(Path("out.mkv"), "-an -c:v mpeg4 -vsync cfr"), 0) << j.job.FLastErrMsg;
  ASSERT_TRUE(j.job.InitTranscode()) << j.job.FLastErrMsg;
  TOutputStream* ost = j.job.Foutput_streams[0].get();
  AVFrame* f = av::av_frame_alloc();
  ASSERT_NE(f, nullptr);
  f->width = ost->enc_ctx->width;
  f->height = ost->enc_ctx->height;
  f->format = ost->enc_ctx->pix_fmt;
  ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
  ASSERT_GE(av::av_frame_get_buffer(f, 0), 0);
  for (int p = 0; p < 3; ++p)
    std::memset(f->data[p], 128, size_t(f->linesize[p]) * (p ? (f->height + 1) / 2 : f->height));

  // 100 ticks ahead asks for 101 pictures; a job being stopped gives 11.
  j.job.FBroken = true;
  j.job.do_video_out(j.job.GetOutputFiles(0), ost, f, 100.0);
  EXPECT_EQ(ost->frame_number, 11);
  EXPECT_EQ(ost->frames_encoded, 11);
  EXPECT_EQ(j.job.Fnb_frames_dup, 100);
  EXPECT_TRUE(Logged("break in do_video_out()"));
  av::av_frame_free(&f);
}

TEST_F(VideoOutTest, FramesOptionLimitsThePictures) {
  const std::string in = TestSrc("in.mp4");
  const std::string ours = Path("ten.mkv");
  ExpectConverts({{in, ""}}, ours, "-an -c:v mpeg4 -frames:v 10");
  EXPECT_EQ(VideoPts(ours).size(), 10u);
}

TEST_F(VideoOutTest, VstatsWritesOneLinePerPicture) {
  const std::string in = TestSrc("in.mp4", 1);
  const std::string stats = Path("stats.log");
  ExpectConverts({{in, ""}}, Path("out.mkv"), "-an -c:v mpeg4 -q:v 4 -vstats_file " + stats);
  std::ifstream f(stats);
  ASSERT_TRUE(f.good());
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    int frame = 0, fsize = 0;
    float q = 0, time = 0, br = 0, avg = 0, ssize = 0;
    char type = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "frame= %d q= %f f_size= %d s_size= %fkB time= %f br= %fkbits/s "
                          "avg_br= %fkbits/s type= %c",
                          &frame, &q, &fsize, &ssize, &time, &br, &avg, &type),
              8)
        << line;
    EXPECT_EQ(frame, n) << line;
    EXPECT_NEAR(q, 4.0, 0.01) << line;
    EXPECT_GT(fsize, 0);
    EXPECT_TRUE(type == 'I' || type == 'P') << line;
    if (n == 1) {
      EXPECT_EQ(type, 'I');
    }
  }
  EXPECT_EQ(n, 25);
}

// Each -vstats line against the tool's for the same input and options. Ours is written once
// its packet is in the muxer, so its frame number and s_size take that packet in, and its time
// is the muxer's end then: the packet's decoding time, at most one tick of the stream's time
// base on (the end the 5.1 muxer keeps for a video packet). The tool writes its line before
// the packet goes to the muxer, with the packet's own decoding time: its line k counts one
// packet less, and its next line's s_size is ours. The rest of a line is the same picture's: size,
// bit rate, and the encoder's quality, PSNR and type (the same library build as the tool's);
// an encoder that gives no statistics (libtheora) is told as quality 0 and an I picture, and
// one that gives no error sums (x264) tells no PSNR. With the engine's own end mark a B-frame
// stream's times ran pictures ahead. 30000/1001 pictures a second put the times between
// milliseconds, where the container's time base shows.
struct TVstatsCase {
  const char* name;
  const char* options;
  const char* output;
  double tick;  // the stream's time base in the container
};

void PrintTo(const TVstatsCase& c, std::ostream* os) { *os << c.name; }

class VstatsLinesTest : public VideoOutTest, public ::testing::WithParamInterface<TVstatsCase> {};

struct TVstatsLine {
  int frame = -1;
  double q = 0;
  bool psnr = false;
  double psnrValue = 0;
  int fsize = 0;
  double ssize = 0, time = 0, br = 0;
  char type = 0;
};

std::vector<TVstatsLine> VstatsLines(const std::string& log) {
  std::vector<TVstatsLine> out;
  for (const std::string& line : test_shell::SplitLines(log)) {
    const size_t at = line.find("frame=");
    if (at == std::string::npos) continue;
    TVstatsLine l;
    const char* text = line.c_str() + at;
    int used = 0;
    EXPECT_EQ(std::sscanf(text, "frame= %d q= %lf %n", &l.frame, &l.q, &used), 2) << line;
    text += used;
    if (std::sscanf(text, "PSNR= %lf %n", &l.psnrValue, &used) == 1) {
      l.psnr = true;
      text += used;
    }
    double avg = 0;
    EXPECT_EQ(std::sscanf(text, "f_size= %d s_size= %lfkB time= %lf br= %lfkbits/s avg_br= %lfkbits/s type= %c",
                          &l.fsize, &l.ssize, &l.time, &l.br, &avg, &l.type),
              6)
        << line;
    out.push_back(l);
  }
  return out;
}

TEST_P(VstatsLinesTest, EveryLineTellsItsPacketOnceTheMuxerHasIt) {
  const TVstatsCase& c = GetParam();
  const bool statistics = std::string(c.name).find("Theora") == std::string::npos;
  const std::string in = Make("in.mp4", "-f lavfi -i testsrc=d=1:s=160x120:r=30000/1001 -c:v mpeg4 -q:v 3");
  const std::string options = std::string("-an ") + c.options + " -vstats_file ";
  ExpectConverts({{in, ""}}, Path(std::string("ours.") + c.output), options + Path("ours.log"));
  Oracle({{in, ""}}, options + Path("tool.log"), std::string("tool.") + c.output);
  const std::vector<TVstatsLine> ours = VstatsLines(ReadBytes(Path("ours.log")));
  const std::vector<TVstatsLine> theirs = VstatsLines(ReadBytes(Path("tool.log")));
  ASSERT_EQ(theirs.size(), 30u);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t k = 0; k < ours.size(); ++k) {
    SCOPED_TRACE("line " + std::to_string(k + 1));
    const TVstatsLine &o = ours[k], &t = theirs[k];
    EXPECT_EQ(o.frame, int(k) + 1);
    EXPECT_EQ(o.frame, t.frame + 1);
    EXPECT_EQ(o.fsize, t.fsize);
    EXPECT_DOUBLE_EQ(o.br, t.br);
    if (k + 1 < ours.size()) EXPECT_DOUBLE_EQ(o.ssize, theirs[k + 1].ssize);
    // Both are rounded to the millisecond, each on its own side of the tick.
    EXPECT_GE(o.time, t.time - 1e-9) << "the tool's " << t.time;
    EXPECT_LE(o.time, std::max(0.01, t.time + c.tick) + 0.001 + 1e-9) << "the tool's " << t.time;
    if (statistics) {
      EXPECT_DOUBLE_EQ(o.q, t.q);
      EXPECT_EQ(o.type, t.type);
      EXPECT_EQ(o.psnr, t.psnr);
      if (o.psnr && t.psnr) EXPECT_DOUBLE_EQ(o.psnrValue, t.psnrValue);
    } else {
      EXPECT_EQ(o.q, 0.0);
      EXPECT_EQ(o.type, 'I');
      EXPECT_FALSE(o.psnr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodecBFramesContainer, VstatsLinesTest,
    ::testing::Values(TVstatsCase{"Mpeg4Mkv", "-c:v mpeg4 -q:v 4", "mkv", 0.001},
                      TVstatsCase{"Mpeg4BFramesMkv", "-c:v mpeg4 -q:v 4 -bf 2", "mkv", 0.001},
                      TVstatsCase{"Mpeg4Mp4", "-c:v mpeg4 -q:v 4", "mp4", 1.0 / 30000},
                      TVstatsCase{"Mpeg4BFramesMp4", "-c:v mpeg4 -q:v 4 -bf 2 -flags +psnr", "mp4", 1.0 / 30000},
                      TVstatsCase{"X264Mkv", "-c:v libx264 -threads 1 -bf 0 -flags +psnr", "mkv", 0.001},
                      TVstatsCase{"X264BFramesMkv", "-c:v libx264 -threads 1 -bf 2 -x264-params b-adapt=0", "mkv", 0.001},
                      TVstatsCase{"X264Mp4", "-c:v libx264 -threads 1 -bf 0", "mp4", 1.0 / 30000},
                      TVstatsCase{"X264BFramesMp4", "-c:v libx264 -threads 1 -bf 2 -x264-params b-adapt=0", "mp4", 1.0 / 30000},
                      TVstatsCase{"TheoraWithoutStatisticsMkv", "-c:v libtheora -flags +psnr", "mkv", 0.001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoOutTest, AudioAndVideoStartWhereTheToolsStart) {
  const std::string in = Make("av.mp4",
                              "-f lavfi -i testsrc=d=2:s=160x120:r=25 -f lavfi -i sine=f=440:d=2 "
                              "-c:v mpeg4 -c:a aac -shortest");
  const std::string opts = "-c:v mpeg4 -q:v 3 -c:a libmp3lame -b:a 128k";
  const std::string ours = Path("ours.mkv");
  ExpectConverts({{in, ""}}, ours, opts);
  const std::string theirs = Oracle({{in, ""}}, opts, "tool.mkv");
  for (const char* stream : {"v:0", "a:0"}) {
    const std::vector<double> a = VideoPts(ours, stream), b = VideoPts(theirs, stream);
    ASSERT_FALSE(a.empty()) << stream;
    ASSERT_FALSE(b.empty()) << stream;
    EXPECT_DOUBLE_EQ(a.front(), b.front()) << stream;
    EXPECT_NEAR(double(a.size()), double(b.size()), 2) << stream;
  }
}

TEST_F(VideoOutTest, TruncatedH264InputEndsCleanly) {
  const std::string whole = Make("whole.mp4",
                                 "-f lavfi -i testsrc=d=3:s=160x120:r=25 -c:v libx264 "
                                 "-pix_fmt yuv420p -movflags +faststart");
  const std::string bytes = ReadBytes(whole);
  ASSERT_GT(bytes.size(), 4000u);
  const std::string cut = Path("cut.mp4");
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size() * 6 / 10));
  }
  auto opened = std::make_unique<TOpenedJob>();
  ASSERT_GE(opened->AddInput(cut), 0) << opened->job.FLastErrMsg;
  ASSERT_GE(opened->SetOutput(Path("out.mkv"), "-an -c:v mpeg4"), 0) << opened->job.FLastErrMsg;
  int terminations = 0;
  opened->job.FOnTerminate = [&](TCustomFFmpeg*) { ++terminations; };
  opened->job.StartConvert(false);
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(opened->job.FatalException()) << opened->job.FatalMessage();
  // What could be read is converted; the missing part is reported, not hidden.
  const bool reported = !opened->job.Finished() || !opened->job.RunErrorText().empty() ||
                        Logged("truncat") || Logged("Invalid data") || Logged("error");
  EXPECT_TRUE(reported);
  const size_t pictures = VideoPts(Path("out.mkv")).size();
  EXPECT_GT(pictures, 0u);
  EXPECT_LT(pictures, 75u);
}

std::string PixFmt(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 " + Quote(path), &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// MJPEG at the default compliance level takes only full-range formats: the same one as the
// tool for each input format, where a limited-range one would fail to open the encoder.
TEST_F(VideoOutTest, MjpegPicksTheToolsFullRangeFormat) {
  for (const std::string pix : {"yuv420p", "yuv422p", "rgb24"}) {
    SCOPED_TRACE(pix);
    const std::string in = Make("in_" + pix + ".mkv", "-f lavfi -i testsrc=d=0.4:s=64x48:r=10 -pix_fmt " + pix + " -c:v ffv1");
    const std::string ours = Path("ours_" + pix + ".avi");
    ExpectConverts({{in, ""}}, ours, "-an -c:v mjpeg");
    const std::string theirs = Oracle({{in, ""}}, "-an -c:v mjpeg", "tool_" + pix + ".avi");
    EXPECT_EQ(PixFmt(ours), PixFmt(theirs));
    EXPECT_EQ(PixFmt(ours).substr(0, 4), "yuvj");
    EXPECT_EQ(VideoPts(ours).size(), 4u);
  }
}

// Passthrough on H.264 with B-frames: the pictures the decoder hands out only when flushed get
// the times of the flush calls, as in the tool, instead of all sharing the last one (which the
// encoder refuses). The explicit method, and the automatic one of the null muxer. A raw stream
// has no timestamps of its own, and a decoder on one thread gives its flushed pictures no
// packet time either: only the recorded flush calls time them, or the frame-rate methods drop
// them as pictures without a time.
struct TPassCase {
  const char* name;
  const char* input;         // the container the tool makes the input in
  const char* inputOptions;
  const char* options;
  const char* output;
};

class PassthroughH264Test : public VideoOutTest, public ::testing::WithParamInterface<TPassCase> {};

TEST_P(PassthroughH264Test, EncodesEveryPictureLikeTheTool) {
  const TPassCase& c = GetParam();
  const std::string in =
      Make(c.input, "-f lavfi -i testsrc=d=2:s=160x120:r=25 -c:v libx264 -pix_fmt yuv420p -bf 3");
  auto opened = std::make_unique<TOpenedJob>();
  ASSERT_GE(opened->AddInput(in, c.inputOptions), 0) << opened->job.FLastErrMsg;
  const std::string ours = Path(std::string("ours_") + c.output);
  ASSERT_GE(opened->SetOutput(ours, c.options), 0) << opened->job.FLastErrMsg;
  int pictures = -1;
  opened->job.FOnProgress = [&](TCustomFFmpeg*, int file, int frame, int, float, float, int64_t, int64_t, int64_t) {
    if (file == -1) pictures = frame;
  };
  opened->job.StartConvert(false);
  ASSERT_TRUE(opened->job.Finished()) << opened->job.FatalMessage();
  EXPECT_FALSE(opened->job.FatalException());
  EXPECT_FALSE(Logged("Invalid pts"));

  std::string log;
  const std::string theirs = Oracle({{in, c.inputOptions}}, c.options, std::string("tool_") + c.output, &log);
  const size_t at = log.rfind("frame=");
  ASSERT_NE(at, std::string::npos) << log;
  const int toolPictures = std::atoi(log.c_str() + at + 6);
  EXPECT_EQ(toolPictures, 50);
  EXPECT_EQ(pictures, toolPictures);
  if (std::string(c.output).find(".mkv") != std::string::npos) EXPECT_EQ(VideoPts(ours), VideoPts(theirs));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PassthroughH264Test,
    ::testing::Values(TPassCase{"VsyncZeroToMkv", "in.mp4", "", "-an -vsync 0 -c:v mpeg4 -q:v 3", "out.mkv"},
                      TPassCase{"NullMuxer", "in.mp4", "", "-an -c:v mpeg4 -f null", "out.null"},
                      TPassCase{"RawOneThreadToMkv", "in.h264", "-threads 1", "-an -c:v mpeg4 -q:v 3", "out.mkv"},
                      TPassCase{"RawOneThreadVfrToMkv", "in.h264", "-threads 1", "-an -vsync 2 -c:v mpeg4 -q:v 3",
                                "out.mkv"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
