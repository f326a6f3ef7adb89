// The main road of a conversion: an audio input opened and probed, its stream chosen for the
// output, the encoder named by the window's option string, the output file created, and the
// simple filter graph between them.
#include <filesystem>

#include "OpenTestSupport.h"

namespace open_test {
namespace {

TEST_F(OpenTest, MainWindowMp3PresetMapsLikeFfmpegAndCreatesTheFile) {
  const std::string in = StereoWav();
  const std::string out = PathOf("main.mp3");
  const std::string options = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";
  ASSERT_EQ(OpenInput(in), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenOutput(out, options), 0) << job_.FLastErrMsg;

  EXPECT_EQ(JobMapping(), FFmpegMapping({in}, options, PathOf("main-oracle.mp3")));
  ASSERT_EQ(job_.Foutput_streams.size(), 1u);
  const TOutputStream* ost = job_.Foutput_streams[0].get();
  EXPECT_EQ(Entry(ost->encoder_opts, "b"), "192k");
  EXPECT_EQ(ost->enc_ctx->sample_rate, 44100);
  EXPECT_EQ(ost->enc_ctx->ch_layout.nb_channels, 2);
  EXPECT_STREQ(ost->avfilter, "anull");
  EXPECT_EQ(job_.Finput_streams[0]->discard, 0);
  EXPECT_EQ(job_.Finput_streams[0]->st->discard, AVDISCARD_NONE);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_TRUE(job_.Foutput_files[0]->created_file);
  // The input's length, the output's length unknown (no -t).
  EXPECT_NEAR(job_.FInputDuration, 2000000, 50000);
}

TEST_F(OpenTest, SimpleAudioGraphRestrictsToTheEncodersFormats) {
  ASSERT_EQ(OpenInput(StereoWav()), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenOutput(PathOf("graph.mp3"), " -vn -ar 44100 -c:a libmp3lame"), 0)
      << job_.FLastErrMsg;
  TFilterGraph* fg = job_.init_simple_filtergraph(job_.Finput_streams[0].get(),
                                                  job_.Foutput_streams[0].get());
  ASSERT_EQ(job_.configure_filtergraph(fg), 0);
  EXPECT_EQ(fg->reconfiguration, 1);

  const AVFilterContext* src = FilterNamed(fg->graph, "graph 0 input from stream 0:0");
  ASSERT_NE(src, nullptr);
  EXPECT_STREQ(src->filter->name, "abuffer");
  EXPECT_EQ(OptionOf(src, "sample_rate"), "44100");
  const AVFilterContext* fmt = FilterNamed(fg->graph, "audio format for output stream 0:0");
  ASSERT_NE(fmt, nullptr);
  EXPECT_STREQ(fmt->filter->name, "aformat");
  // What reaches the sink is what the encoder takes: one of its sample formats (aformat parses
  // its list in place, so the list is read from the negotiated link), the rate asked for, and
  // the input's stereo layout.
  const AVFilterLink* link = fmt->outputs[0];
  const AVSampleFormat negotiated = static_cast<AVSampleFormat>(link->format);
  EXPECT_TRUE(negotiated == AV_SAMPLE_FMT_S32P || negotiated == AV_SAMPLE_FMT_FLTP ||
              negotiated == AV_SAMPLE_FMT_S16P)
      << av::av_get_sample_fmt_name(negotiated);
  EXPECT_EQ(link->sample_rate, 44100);
  EXPECT_EQ(link->ch_layout.nb_channels, 2);
  const AVFilterContext* sink = FilterNamed(fg->graph, "output stream 0:0");
  ASSERT_NE(sink, nullptr);
  EXPECT_STREQ(sink->filter->name, "abuffersink");
  EXPECT_EQ(fg->outputs[0]->filter, sink);
  EXPECT_EQ(fg->inputs[0]->filter, src);
  // No -ss and no -t: no trims.
  for (const std::string& name : Filters(fg->graph)) EXPECT_NE(name, "atrim");
}

}  // namespace
}  // namespace open_test
