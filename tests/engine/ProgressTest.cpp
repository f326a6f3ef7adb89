// Progress reports: the event's values, the status line, the -progress block, the final
// statistics, and positions at the edges of the 64-bit range.
#include <climits>

#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

struct TEvent {
  int file = 0, frame = 0, fps = 0;
  float quality = 0, bitrate = 0;
  int64_t size = 0, cur = 0, total = 0;
};

class ProgressTest : public EngineTest {
 protected:
  // A job initialised up to its written header; the loop is not run.
  std::unique_ptr<TOpenedJob> Initialised(const std::string& extraOptions = "",
                                          const std::string& out = "out.mp3") {
    const std::string in =
        Make("in.wav", "-f lavfi -i sine=f=440:d=2 -ac 2 -c:a pcm_s16le");
    auto j = std::make_unique<TOpenedJob>();
    EXPECT_GE(j->AddInput(in), 0) << j->job.FLastErrMsg;
    EXPECT_GE(j->SetOutput(Path(out), " -vn -b:a 128k -c:a libmp3lame" + extraOptions), 0)
        << j->job.FLastErrMsg;
    j->job.FOnProgress = [this](TCustomFFmpeg*, int file, int frame, int fps, float q, float br,
                                int64_t size, int64_t cur, int64_t total) {
      events_.push_back({file, frame, fps, q, br, size, cur, total});
    };
    EXPECT_TRUE(j->job.InitTranscode()) << j->job.FLastErrMsg;
    return j;
  }
  std::vector<TEvent> events_;
};

// Hands the muxer of output stream 0 one MP3 frame that starts at `dts` (stream time base),
// so that the muxer's end of the stream moves to dts plus one frame.
void MuxFrameAt(TCustomFFmpeg& job, int64_t dts) {
  AVPacket* pkt = av::av_packet_alloc();
  ASSERT_NE(pkt, nullptr);
  ASSERT_GE(av::av_new_packet(pkt, 4), 0);
  std::memset(pkt->data, 0, 4);
  pkt->pts = pkt->dts = dts;
  pkt->stream_index = 0;
  EXPECT_GE(av::av_interleaved_write_frame(job.GetOutputFiles(0), pkt), 0);
  av::av_packet_free(&pkt);
}

// The frame start that puts the muxer's end of output stream 0 at `us` microseconds.
int64_t FrameStartEndingAt(TCustomFFmpeg& job, int64_t us) {
  const AVStream* st = job.Foutput_streams[0]->st;
  const int64_t frame = av::av_rescale_q(st->codecpar->frame_size,
                                         AVRational{1, st->codecpar->sample_rate}, st->time_base);
  return av::av_rescale_q(us, AVRational{1, AV_TIME_BASE}, st->time_base) - frame;
}

TEST_F(ProgressTest, LastReportTextKeyValueBlockAndEvent) {
  const std::string progress = Path("progress.txt");
  auto j = Initialised(" -progress " + progress);
  TCustomFFmpeg& job = j->job;
  MuxFrameAt(job, FrameStartEndingAt(job, 75250000));
  job.print_report(0, true, 0, 0);

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].file, -1);
  EXPECT_EQ(events_[0].frame, -1);  // audio only: no frame count, no rate
  EXPECT_EQ(events_[0].fps, -1);
  EXPECT_EQ(events_[0].quality, -1);
  EXPECT_EQ(events_[0].cur, 75250000);
  EXPECT_GT(events_[0].total, 1900000);
  EXPECT_TRUE(Logged("time=00:01:15.250 "));
  bool lineStartsWithSize = false;
  for (const auto& l : LogLines()) lineStartsWithSize |= l.rfind("size=", 0) == 0 && l.find("time=00:01:15.250") != std::string::npos;
  EXPECT_TRUE(lineStartsWithSize);

  const std::string block = ReadBytes(progress);
  EXPECT_NE(block.find("out_time_ms=75250000\n"), std::string::npos) << block;
  EXPECT_NE(block.find("out_time=00:01:15.250000\n"), std::string::npos) << block;
  EXPECT_NE(block.find("dup_frames=0\ndrop_frames=0\nprogress=end\n"), std::string::npos) << block;
  EXPECT_EQ(job.Fprogress_avio, nullptr);  // closed by the last report
  EXPECT_TRUE(Logged("Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)"));
  EXPECT_TRUE(Logged("0 frames successfully decoded, 0 decoding errors"));
}

TEST_F(ProgressTest, PositionsAtTheEdgesOfTheRangeStayDefined) {
  auto j = Initialised();
  TCustomFFmpeg& job = j->job;
  job.FReportInterval = 1;
  // The first call only arms the interval; the next reports. Nothing written yet: the
  // position reads as zero.
  job.print_report(0, false, 0, 0);
  EXPECT_TRUE(events_.empty());
  job.print_report(0, false, 0, 10);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].file, 0);
  EXPECT_EQ(events_[0].cur, 0);
  EXPECT_LT(events_[0].bitrate, 0);
  // Far from zero either way (the largest positions the stream's time base can still give
  // in microseconds): the magnitude is taken without overflow, the text carries the sign.
  // The muxer takes rising positions only: the far negative one goes to a second job.
  MuxFrameAt(job, INT64_MAX / 50);
  job.print_report(0, false, 0, 20);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_GT(events_[1].cur, 0);
  auto k = Initialised("", "out2.mp3");
  MuxFrameAt(k->job, INT64_MIN / 50);
  k->job.print_report(0, true, 0, 30);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_LT(events_[2].cur, 0);
  EXPECT_TRUE(Logged("time=-"));
}

// The part of a status line from "q=" up to "size=" (quality, histogram and PSNR).
std::string QualityPart(const std::string& line) {
  const size_t from = line.find("q="), to = line.find("size=");
  return from == std::string::npos || to == std::string::npos ? "" : line.substr(from, to - from);
}

// The value of a key in the last -progress block of a file.
std::string LastValue(const std::string& block, const std::string& key) {
  const size_t at = block.rfind("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return block.substr(from, block.find('\n', from) - from);
}

TEST_F(ProgressTest, VideoQualityHistogramAndPsnrEqualTheTools) {
  const std::string in = Make("in.mkv", "-f lavfi -i testsrc=d=2:s=160x120:r=25 -c:v ffv1");
  const std::string options = " -c:v mpeg4 -flags +psnr -qphist -threads 1";
  const TRunResult r =
      Convert({{in, ""}}, Path("ours.avi"), options + " -nostats -progress " + Path("ours.txt"));
  ASSERT_TRUE(r.finished) << r.message;
  std::string log;
  Oracle({{in, ""}}, options + " -nostats", "tool.avi", &log);
  Oracle({{in, ""}}, options + " -nostats -progress " + Path("tool.txt"), "tool2.avi");

  std::string last;
  for (const auto& l : LogLines())
    if (l.find(" L") != std::string::npos && l.find("PSNR=") != std::string::npos) last = l;
  const size_t at = log.rfind("frame=");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string tool = log.substr(at, log.find('\n', at) - at);
  ASSERT_NE(QualityPart(tool), "") << tool;
  EXPECT_EQ(QualityPart(last), QualityPart(tool)) << last << "\n" << tool;

  const std::string ours = ReadBytes(Path("ours.txt")), theirs = ReadBytes(Path("tool.txt"));
  for (const char* key : {"stream_0_0_q", "stream_0_0_psnr_y", "stream_0_0_psnr_u",
                          "stream_0_0_psnr_v", "stream_0_0_psnr_all"}) {
    EXPECT_NE(LastValue(theirs, key), "") << key;
    EXPECT_EQ(LastValue(ours, key), LastValue(theirs, key)) << key;
  }
}

TEST_F(ProgressTest, FinalTimeIsTheMuxersEndAsTheToolReportsIt) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=d=20 -c:a pcm_s16le");
  const char* cases[][2] = {
      {"out.mp3", "-c:a libmp3lame"},
      {"out.m4a", "-c:a aac"},
      {"out.aac", "-c:a aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const std::string mine = Path(std::string("ours-") + c[0] + ".txt");
    const std::string tool = Path(std::string("tool-") + c[0] + ".txt");
    const std::string options = std::string(" ") + c[1] + " -threads 1 -progress ";
    const TRunResult r = Convert({{in, ""}}, Path(std::string("ours-") + c[0]), options + mine);
    ASSERT_TRUE(r.finished) << r.message;
    Oracle({{in, ""}}, options + tool, std::string("tool-") + c[0]);
    const std::string theirs = LastValue(ReadBytes(tool), "out_time_ms");
    EXPECT_NE(theirs, "20000000");  // the muxer counts whole frames past the 20 s
    EXPECT_EQ(LastValue(ReadBytes(mine), "out_time_ms"), theirs);
  }
}

TEST_F(ProgressTest, StoppedJoinReportsWhatWasWritten) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const char* name : {"a.wav", "b.wav", "c.wav"})
    inputs.push_back({Make(name, "-f lavfi -i sine=d=3 -c:a pcm_s16le"), ""});
  const std::string out = Path("out.mp3");
  TOpenedJob j;
  for (auto& [file, opts] : inputs) ASSERT_GE(j.AddInput(file, opts), 0);
  ASSERT_GE(j.SetOutput(out, " -vn -c:a libmp3lame -b:a 128k", true), 0) << j.job.FLastErrMsg;
  j.job.FReportInterval = 1;
  j.job.FOnProgress = [&](TCustomFFmpeg* s, int file, int frame, int fps, float q, float br,
                          int64_t size, int64_t cur, int64_t total) {
    events_.push_back({file, frame, fps, q, br, size, cur, total});
    if (file == 1 && cur > 4500000) s->Stop(false);
  };
  j.job.StartConvert(false);
  EXPECT_FALSE(j.job.Finished());
  ASSERT_GE(events_.size(), 2u);
  // The second segment's reports go on from where the first ended.
  int64_t first_of_second = -1;
  for (const auto& e : events_)
    if (e.file == 1 && first_of_second < 0) first_of_second = e.cur;
  EXPECT_GT(first_of_second, 2900000);
  const TEvent& last = events_.back();
  EXPECT_EQ(last.file, -1);
  const TProbe p = Probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_GT(last.cur, 4500000);
  EXPECT_NEAR(last.cur / 1e6, p.duration, 0.06);
}

TEST_F(ProgressTest, DestroyingNeverThrowsEvenWhenCleanupFails) {
  auto j = std::make_unique<TOpenedJob>();
  ASSERT_GE(j->AddInput(Make("in.wav", "-f lavfi -i sine=d=1 -c:a pcm_s16le")), 0);
  // Clean-up asserts that the libraries are loaded; the destructor must swallow that.
  FFLoader.Unload(avDevice);
  EXPECT_NO_THROW(j.reset());
  std::string error;
  ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
  EXPECT_TRUE(Logged("Assertion failure"));
}

}  // namespace
}  // namespace engine_test
