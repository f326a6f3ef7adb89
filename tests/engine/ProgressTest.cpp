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
  std::unique_ptr<TOpenedJob> Initialised(const std::string& extraOptions = "") {
    const std::string in =
        Make("in.wav", "-f lavfi -i sine=f=440:d=2 -ac 2 -c:a pcm_s16le");
    auto j = std::make_unique<TOpenedJob>();
    EXPECT_GE(j->AddInput(in), 0) << j->job.FLastErrMsg;
    EXPECT_GE(j->SetOutput(Path("out.mp3"), " -vn -b:a 128k -c:a libmp3lame" + extraOptions), 0)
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

TEST_F(ProgressTest, LastReportTextKeyValueBlockAndEvent) {
  const std::string progress = Path("progress.txt");
  auto j = Initialised(" -progress " + progress);
  TCustomFFmpeg& job = j->job;
  const AVRational tb = job.Foutput_streams[0]->st->time_base;
  job.SetMuxEnd(0, av::av_rescale_q(75250000, AVRational{1, AV_TIME_BASE}, tb));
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
  job.SetMuxEnd(0, INT64_MAX / 50);
  job.print_report(0, false, 0, 20);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_GT(events_[1].cur, 0);
  job.SetMuxEnd(0, INT64_MIN / 50);
  job.print_report(0, true, 0, 30);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_LT(events_[2].cur, 0);
  EXPECT_TRUE(Logged("time=-"));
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
