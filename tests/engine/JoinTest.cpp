// Join mode: segments laid out per input over one output file, the expected duration, inputs
// whose streams do not match, combinations that cannot be joined, and set-up and teardown
// that free every shared object exactly once.
#include <filesystem>
#include <fstream>

#include "OpenTestSupport.h"

namespace open_test {
namespace {

const char* kMerger = " -vn -c:a libmp3lame -b:a 256k -ar 44100";

std::string ShortMp3() {
  return Media("short.mp3", "-f lavfi -i sine=frequency=500:duration=1 -c:a libmp3lame -b:a 64k");
}
std::string SilentVideo() { return VideoOnly(); }

TEST_F(OpenTest, TwoInputsBecomeTwoSegmentsSharingOneEncoder) {
  ASSERT_EQ(OpenInput(MonoMp3()), 0);
  ASSERT_EQ(OpenInput(ShortMp3()), 1);
  const std::string out = PathOf("joined.mp3");
  ASSERT_EQ(OpenOutput(out, kMerger, true), 0) << job_.FLastErrMsg;
  // Segment 0 is what ffmpeg makes of the same inputs and options.
  std::vector<TMapping> segment0;
  for (const TMapping& m : JobMapping())
    if (m.out_file == 0) segment0.push_back(m);
  EXPECT_EQ(segment0, FFmpegMapping({MonoMp3(), ShortMp3()}, kMerger, PathOf("joined-oracle.mp3")));
  EXPECT_TRUE(job_.FJoinMode);
  EXPECT_EQ(job_.Fnb_output_streams_join, 1);
  ASSERT_EQ(job_.Foutput_files.size(), 2u);
  ASSERT_EQ(job_.Foutput_streams.size(), 2u);

  const TOutputFile* seg1 = job_.Foutput_files[1].get();
  EXPECT_EQ(seg1->join_twin, job_.Foutput_files[0].get());
  EXPECT_EQ(seg1->ctx, job_.Foutput_files[0]->ctx);
  EXPECT_EQ(seg1->ost_index, 1);
  const TOutputStream* first = job_.Foutput_streams[0].get();
  const TOutputStream* second = job_.Foutput_streams[1].get();
  EXPECT_EQ(second->join_twin, first);
  EXPECT_EQ(second->enc_ctx, first->enc_ctx);
  EXPECT_EQ(second->st, first->st);
  EXPECT_EQ(second->file_index, 1);
  // Each segment reads its own input; its filter text is a copy of its own.
  EXPECT_EQ(first->source_index, 0);
  EXPECT_EQ(second->source_index, 1);
  EXPECT_EQ(second->sync_ist, job_.Finput_streams[1].get());
  EXPECT_EQ(job_.Finput_streams[1]->discard, 0);
  ASSERT_NE(second->avfilter, nullptr);
  EXPECT_NE(second->avfilter, first->avfilter);
  EXPECT_STREQ(second->avfilter, "anull");

  EXPECT_EQ(job_.FOutputDuration,
            job_.Finput_files[0]->ctx->duration + job_.Finput_files[1]->ctx->duration);
  EXPECT_TRUE(std::filesystem::exists(out));

  // Each segment gets a graph of its own from its own input.
  for (size_t i = 0; i < job_.Foutput_streams.size(); ++i) {
    TOutputStream* ost = job_.Foutput_streams[i].get();
    TFilterGraph* fg = job_.init_simple_filtergraph(job_.Finput_streams[ost->source_index].get(), ost);
    EXPECT_EQ(job_.configure_filtergraph(fg), 0);
  }
}

TEST_F(OpenTest, JoinOfASingleInputIsAnOrdinaryConversion) {
  ASSERT_EQ(OpenInput(MonoMp3()), 0);
  ASSERT_EQ(OpenOutput(PathOf("single.mp3"), kMerger, true), 0) << job_.FLastErrMsg;
  EXPECT_FALSE(job_.FJoinMode);
  EXPECT_EQ(job_.Foutput_files.size(), 1u);
  EXPECT_EQ(job_.Foutput_streams[0]->join_twin, nullptr);
}

TEST_F(OpenTest, OnlyTheFirstInputDecidesTheStreams) {
  // ffmpeg would take the second input's audio too; a join takes the first input's streams.
  ASSERT_EQ(OpenInput(SilentVideo()), 0);
  ASSERT_EQ(OpenInput(VideoWithAudio()), 1);
  ASSERT_EQ(OpenOutput(PathOf("firstdecides.mkv"), " -c:v mpeg4", true), 0) << job_.FLastErrMsg;
  ASSERT_EQ(job_.Foutput_streams.size(), 2u);
  for (const auto& ost : job_.Foutput_streams)
    EXPECT_EQ(ost->enc_ctx->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(job_.Foutput_streams[1]->source_index, 1);  // the second input's video
  EXPECT_EQ(job_.Finput_streams[2]->discard, 1);        // its audio stays unused
}

struct TJoinMismatch {
  const char* label;
  std::string (*first)();
  std::string (*second)();
  const char* options;
};

std::string Mono() { return MonoMp3(); }
std::string AudioVideo() { return VideoWithAudio(); }

class JoinMismatchTest : public OpenTest, public ::testing::WithParamInterface<TJoinMismatch> {};

TEST_P(JoinMismatchTest, FailsAndTakesTheOutputAway) {
  const TJoinMismatch& c = GetParam();
  ASSERT_EQ(OpenInput(c.first()), 0);
  ASSERT_EQ(OpenInput(c.second()), 1);
  const std::string out = PathOf(std::string(c.label) + ".mkv");
  EXPECT_EQ(OpenOutput(out, c.options, true), -1);
  EXPECT_EQ(job_.FLastErrMsg, "Cannot join files with diffrent steams state");
  EXPECT_FALSE(job_.FJoinMode);
  EXPECT_EQ(job_.Fnb_output_streams_join, 0);
  EXPECT_TRUE(job_.Foutput_files.empty());
  EXPECT_TRUE(job_.Foutput_streams.empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(job_.Finput_streams[0]->discard, 1);  // given back
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinMismatchTest,
    ::testing::Values(TJoinMismatch{"second_without_audio", Mono, SilentVideo, " -c:a libmp3lame"},
                      TJoinMismatch{"first_has_video_too", AudioVideo, Mono,
                                    " -c:v mpeg4 -c:a pcm_s16le"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OpenTest, JoinRefusesWhatASegmentCannotRepeat) {
  const std::string cover = PathOf("join-cover.jpg");
  { std::ofstream(cover) << "bytes"; }
  ASSERT_EQ(OpenInput(MonoMp3()), 0);
  ASSERT_EQ(OpenInput(ShortMp3()), 1);
  EXPECT_EQ(OpenOutput(PathOf("att.mkv"), " -c:a pcm_s16le -attach " + cover, true), -1);
  EXPECT_NE(job_.FLastErrMsg.find("Cannot join files into an output with attachments"),
            std::string::npos)
      << job_.FLastErrMsg;
  EXPECT_EQ(OpenOutput(PathOf("fc.mp3"), " -filter_complex [0:a]anull[out] -map [out]", true), -1);
  EXPECT_NE(job_.FLastErrMsg.find("Cannot join files through a complex filtergraph"),
            std::string::npos)
      << job_.FLastErrMsg;
  EXPECT_TRUE(job_.Foutput_files.empty());
  EXPECT_TRUE(job_.Foutput_streams.empty());
}

TEST_F(OpenTest, OneJoinPerJob) {
  ASSERT_EQ(OpenInput(MonoMp3()), 0);
  ASSERT_EQ(OpenInput(ShortMp3()), 1);
  ASSERT_EQ(OpenOutput(PathOf("once.mp3"), kMerger, true), 0) << job_.FLastErrMsg;
  EXPECT_EQ(OpenOutput(PathOf("twice.mp3"), kMerger, true), -1);
  EXPECT_EQ(job_.FLastErrMsg, "Cannot join more than one output file.");
  EXPECT_EQ(OpenOutput(PathOf("plain.mp3"), kMerger, false), -1);
  EXPECT_EQ(job_.Foutput_files.size(), 2u);
}

// Run under the sanitizers: the shared encoders, dictionaries, texts and bitstream filters of
// the segments are freed once, whatever order the job lets go of them in.
TEST_F(OpenTest, ThreeInputJoinSetUpAndTornDownRepeatedly) {
  const std::string inputs[] = {MonoMp3(), ShortMp3(), MonoMp3()};
  for (int round = 0; round < 10; ++round) {
    job_test::TTestJob job;
    job.InitOptionDef();
    TOptionsContext o{};
    for (const std::string& in : inputs) {
      job.init_options(&o);
      ASSERT_GE(job.open_input_file(&o, "", in, ""), 0) << job.FLastErrMsg;
      job.uninit_options(&o);
    }
    job.init_options(&o);
    const std::string options = std::string(kMerger) + " -bsf:a null -metadata:s:a comment=x";
    ASSERT_EQ(job.open_output_file(&o, options, true, PathOf("three.mp3"), ""), 0)
        << job.FLastErrMsg;
    job.uninit_options(&o);
    ASSERT_EQ(job.Foutput_streams.size(), 3u);
    for (auto& ost : job.Foutput_streams) {
      TFilterGraph* fg = job.init_simple_filtergraph(job.Finput_streams[ost->source_index].get(), ost.get());
      ASSERT_EQ(job.configure_filtergraph(fg), 0);
    }
    if (round % 2) job.free_output_streams();  // the engine's own order, half of the time
  }
}

}  // namespace
}  // namespace open_test
