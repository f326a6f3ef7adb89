// Filter graphs: the trims for -ss, -t and -to, the filters -async, -vol and -map_channel put in,
// video scaling and formats, complex graphs bound to inputs and outputs, and graphs that are
// refused with their texts.
#include <fstream>

#include "OpenTestSupport.h"

namespace open_test {
namespace {

// Tests the filter graphs the job builds, reading their filters back by instance name and their
// options through av_opt_get_int. Simple-graph cases go through SimpleGraph, which opens one input
// and one output, then builds and configures the graph for one output stream and keeps it in fg_
// so that Named and IntOption can look inside it. Complex-graph cases stop after OpenOutput and
// check how the job ties graph inputs and outputs to its streams. Refused graphs must throw
// FFmpegException with their exact text and leave no output file or stream behind.
class FilterGraphTest : public OpenTest {
 protected:
  // Opens `input` and an output with `options`, then builds and configures the simple graph of
  // output stream `index`; its result.
  int SimpleGraph(const std::string& input, const std::string& in_options,
                  const std::string& out, const std::string& options, size_t index = 0) {
    EXPECT_EQ(OpenInput(input, in_options), 0) << job_.FLastErrMsg;
    EXPECT_EQ(OpenOutput(PathOf(out), options), 0) << job_.FLastErrMsg;
    // A missing stream at `index` gives AVERROR(EINVAL) instead of indexing out of range; the
    // EXPECTs above only record a failed open, so this guard is what keeps the run going.
    if (job_.Foutput_streams.size() <= index) return AVERROR(EINVAL);
    TOutputStream* ost = job_.Foutput_streams[index].get();
    // The input stream comes from ost->source_index, so this only works for outputs mapped
    // straight from an input; fg_ is kept for Named and IntOption.
    fg_ = job_.init_simple_filtergraph(job_.Finput_streams[ost->source_index].get(), ost);
    return job_.configure_filtergraph(fg_);
  }
  int64_t IntOption(const char* filter, const char* key) {
    const AVFilterContext* f = FilterNamed(fg_->graph, filter);
    // The two distinct negative returns tell a missing filter apart from an option that could not
    // be read.
    if (!f) return -12345;
    int64_t value = 0;
    if (av::av_opt_get_int(const_cast<AVFilterContext*>(f), key, AV_OPT_SEARCH_CHILDREN, &value) < 0)
      return -54321;
    return value;
  }
  const AVFilterContext* Named(const char* name) { return FilterNamed(fg_->graph, name); }

  TFilterGraph* fg_ = nullptr;
};

TEST_F(FilterGraphTest, InputSeekWithAccurateSeekingTrimsFromZero) {
  ASSERT_EQ(SimpleGraph(StereoWav(), " -ss 0.5", "iss.mp3", ""), 0);
  const AVFilterContext* trim = Named("trim for input stream 0:0");
  ASSERT_NE(trim, nullptr);
  EXPECT_STREQ(trim->filter->name, "atrim");
  // With accurate seeking the input trim is still added, but its start is 0; the output side gets
  // no trim at all.
  EXPECT_EQ(IntOption("trim for input stream 0:0", "starti"), 0);
  EXPECT_EQ(Named("trim for output stream 0:0"), nullptr);
}

TEST_F(FilterGraphTest, NoSeekNoInputTrim) {
  ASSERT_EQ(SimpleGraph(StereoWav(), "", "noss.mp3", ""), 0);
  EXPECT_EQ(Named("trim for input stream 0:0"), nullptr);
}

TEST_F(FilterGraphTest, OutputLengthTrimsWithADurationOnly) {
  ASSERT_EQ(SimpleGraph(StereoWav(), "", "ot.mp3", " -t 1"), 0);
  // -t 1 becomes durationi 1000000, which is one second in microseconds.
  EXPECT_EQ(IntOption("trim for output stream 0:0", "durationi"), 1000000);
  EXPECT_EQ(IntOption("trim for output stream 0:0", "starti"), INT64_MAX);  // not set
}

TEST_F(FilterGraphTest, AsyncStartsAtZeroOnlyOnTheFirstConfiguration) {
  ASSERT_EQ(SimpleGraph(StereoWav(), " -async 1", "async.mp3", ""), 0);
  EXPECT_TRUE(Logged(llInfo, "-async is forwarded to lavfi similarly to -af aresample=async=1:first_pts=0."));
  EXPECT_NE(Named("graph 0 aresample for input stream 0:0"), nullptr);
  // Configuring the same graph again logs the aresample line without first_pts=0.
  ASSERT_EQ(job_.configure_filtergraph(fg_), 0);
  EXPECT_TRUE(Logged(llInfo, "-async is forwarded to lavfi similarly to -af aresample=async=1."));
}

TEST_F(FilterGraphTest, VolumeAndChannelMapBecomeFilters) {
  ASSERT_EQ(SimpleGraph(StereoWav(), " -vol 512", "vol.mp3",
                        " -map_channel 0.0.1 -map_channel 0.0.0"),
            0);
  // -vol 512 is logged as volume=2.000000, i.e. 512 / 256.
  EXPECT_TRUE(Logged(llInfo, "-vol is forwarded to lavfi similarly to -af volume=2.000000."));
  EXPECT_NE(Named("graph 0 volume for input stream 0:0"), nullptr);
  // Mapping channel 1 first and channel 0 second swaps the stereo pair, which is logged as a pan
  // filter over the two-channel mask 0x3.
  EXPECT_TRUE(Logged(llInfo, "-map_channel is forwarded to lavfi similarly to -af pan=0x3|c0=c1|c1=c0."));
  ASSERT_NE(Named("pan"), nullptr);
  EXPECT_STREQ(Named("pan")->filter->name, "pan");
}

TEST_F(FilterGraphTest, SimpleGraphWithTwoOutputsIsRefused) {
  // asplit has two outputs, so the simple graph is refused with EINVAL and the quoted description
  // is logged.
  EXPECT_EQ(SimpleGraph(StereoWav(), "", "split.mp3", " -af asplit"), AVERROR(EINVAL));
  EXPECT_TRUE(Logged(llError, "Simple filtergraph \"asplit\" does not have exactly one input and output."));
}

TEST_F(FilterGraphTest, VideoGetsScalerAndPixelFormatForTheEncoder) {
  ASSERT_EQ(SimpleGraph(VideoWithAudio(), "", "scaled.mkv", " -an -c:v mpeg4 -s 80x60"), 0);
  const AVFilterContext* src = Named("graph 0 input from stream 0:0");
  ASSERT_NE(src, nullptr);
  EXPECT_STREQ(src->filter->name, "buffer");
  const AVFilterContext* scaler = Named("scaler for output stream 0:0");
  ASSERT_NE(scaler, nullptr);
  EXPECT_STREQ(scaler->filter->name, "scale");
  const AVFilterContext* format = Named("pixel format for output stream 0:0");
  ASSERT_NE(format, nullptr);
  EXPECT_STREQ(format->filter->name, "format");
  const AVFilterContext* sink = Named("output stream 0:0");
  ASSERT_NE(sink, nullptr);
  // The sink's input link carries the size asked for with -s.
  EXPECT_EQ(sink->inputs[0]->w, 80);
  EXPECT_EQ(sink->inputs[0]->h, 60);
  EXPECT_EQ(sink->inputs[0]->format, AV_PIX_FMT_YUV420P);  // mpeg4's only format
}

TEST_F(FilterGraphTest, ComplexGraphFeedsAMappedOutputStream) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("complex.mp3"), " -filter_complex [0:a]volume=0.5[out] -map [out]"), 0)
      << job_.FLastErrMsg;
  ASSERT_EQ(job_.Ffiltergraphs.size(), 1u);
  TFilterGraph* fg = job_.Ffiltergraphs[0].get();
  ASSERT_EQ(job_.Foutput_streams.size(), 1u);
  TOutputStream* ost = job_.Foutput_streams[0].get();
  // An output fed from a graph has no source input stream, shown by a source_index of -1.
  EXPECT_EQ(ost->source_index, -1);
  ASSERT_EQ(fg->outputs.size(), 1u);
  // The stream and the graph output point at each other, and out_tmp is cleared once they are
  // bound.
  EXPECT_EQ(ost->filter, fg->outputs[0].get());
  EXPECT_EQ(fg->outputs[0]->ost, ost);
  EXPECT_EQ(fg->outputs[0]->out_tmp, nullptr);
  ASSERT_EQ(fg->inputs.size(), 1u);
  EXPECT_EQ(fg->inputs[0]->ist, job_.Finput_streams[0].get());
  // The input must be decoded for the graph and must not be discarded.
  EXPECT_TRUE(job_.Finput_streams[0]->decoding_needed & 2);
  EXPECT_EQ(job_.Finput_streams[0]->discard, 0);
  // What transcoding will do with it: the whole graph configures.
  EXPECT_EQ(av::avfilter_graph_config(fg->graph, nullptr), 0);
}

TEST_F(FilterGraphTest, UnlabelledComplexOutputTakesTheFilesAudio) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("unlabelled.mp3"), " -filter_complex volume=2"), 0) << job_.FLastErrMsg;
  // Only the graph's output: the automatic choice does not add the input's audio again.
  ASSERT_EQ(job_.Foutput_streams.size(), 1u);
  // The automatic stream choice adds nothing beside the graph's unlabelled output.
  EXPECT_EQ(job_.Foutput_streams[0]->source_index, -1);
}

// label names both the case and its output file; text is the exception message, compared as a
// whole.
struct TBadGraph {
  const char* label;
  const char* options;
  const char* text;
};

class BadGraphTest : public OpenTest, public ::testing::WithParamInterface<TBadGraph> {};

TEST_P(BadGraphTest, RaisesItsText) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  const std::string out = PathOf(std::string(GetParam().label) + ".mp3");
  try {
    // OpenOutput must throw here; if it returns instead, the case fails and shows the job's last
    // error.
    OpenOutput(out, GetParam().options);
    FAIL() << "no exception; " << job_.FLastErrMsg;
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), GetParam().text);
  }
  // After the refusal neither the output file nor its streams are kept.
  EXPECT_TRUE(job_.Foutput_files.empty());
  EXPECT_TRUE(job_.Foutput_streams.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadGraphTest,
    ::testing::Values(
        TBadGraph{"bad_file_index", " -filter_complex [5:a]anull[out] -map [out]",
                  "Invalid file index 5 in filtergraph description [5:a]anull[out]."},
        TBadGraph{"no_such_stream", " -filter_complex [0:v]null[out] -map [out]",
                  "Stream specifier \"v\" in filtergraph description [0:v]null[out] matches no "
                  "streams."},
        TBadGraph{"copy_from_graph", " -filter_complex [0:a]anull[out] -map [out] -c:a copy",
                  "Streamcopy requested for output stream 0:0, which is fed from a complex "
                  "filtergraph. Filtering and streamcopy cannot be used together."},
        TBadGraph{"simple_and_complex", " -filter_complex [0:a]anull[out] -map [out] -af volume=2",
                  "Filtergraph \"volume=2\" was specified through the -vf/-af/-filter option for "
                  "output stream 0:0, which is fed from a complex filtergraph.\r\n-vf/-af/-filter "
                  "and -filter_complex cannot be used together for the same stream."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilterGraphTest, SubtitlesFeedingAVideoPadGetADefaultCanvas) {
  const std::string srt = PathOf("subs.srt");
  // A single cue of 0.8 s is enough to give the mkv a subtitle stream.
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n";
  const std::string mkv = Media("subs.mkv", "-i " + Quote(srt) + " -c:s srt");
  ASSERT_EQ(OpenInput(mkv), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenOutput(PathOf("canvas.mkv"), " -filter_complex [0:s]null[v] -map [v] -c:v mpeg4"), 0)
      << job_.FLastErrMsg;
  const TInputStream* ist = job_.Finput_streams[0].get();
  // With no video to take a size from, the subtitle stream feeding a video pad gets a 720x576
  // canvas in BGRA.
  EXPECT_EQ(ist->sub2video.w, 720);
  EXPECT_EQ(ist->sub2video.h, 576);
  EXPECT_EQ(ist->resample_pix_fmt, AV_PIX_FMT_BGRA);
}

}  // namespace
}  // namespace open_test
