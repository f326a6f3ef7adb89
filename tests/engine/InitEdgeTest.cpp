// Transcode initialisation edge cases with their exact texts: stream copy that cannot work
// with hooks or -vol, a bit rate given in kbit/s, the stream-mapping line, the encoder tag,
// and the opened-encoder list.
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

class InitEdgeTest : public EngineTest {
 protected:
  // Builds a job with one input and the given output options. Failures are EXPECTs rather than
  // ASSERTs, so the job is returned even when opening fails, and FLastErrMsg gives the reason.
  std::unique_ptr<TOpenedJob> Open(const std::string& input, const std::string& options,
                                   const std::string& out = "out.mp3") {
    auto j = std::make_unique<TOpenedJob>();
    EXPECT_GE(j->AddInput(input), 0) << j->job.FLastErrMsg;
    EXPECT_GE(j->SetOutput(Path(out), options), 0) << j->job.FLastErrMsg;
    return j;
  }
  // A one-second sine tone encoded to MP3 at 128 kbit/s, which the cases below copy or re-encode.
  std::string Mp3() { return Make("in.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame -b:a 128k"); }
};

TEST_F(InitEdgeTest, StreamCopyRefusesWhatNeedsDecodedFrames) {
  const std::string in = Mp3();
  {
    auto j = Open(in, " -vn -c:a copy");
    // An empty input-audio hook is enough: having a hook at all rules out stream copy, because a
    // copied stream yields no decoded frames to hand to it.
    j->job.FOnInputAudioHook = [](TCustomFFmpeg*, int64_t, AVFrame*, int, int, int, AVSampleFormat) {};
    std::string message;
    // StartConvert does not return the failure. It comes out through the terminate event, so the
    // message is captured there.
    j->job.FOnTerminate = [&](TCustomFFmpeg* s) { message = s->FatalMessage(); };
    j->job.StartConvert(false);
    EXPECT_EQ(message, "-acodec copy and AudioHook are incompatible (frames are not decoded)");
  }
  {
    auto j = Open(in, " -vn -c:a copy", "out2.mp3");
    // 512 differs from the job's default of 256, which is what makes -vol count as set.
    j->job.Faudio_volume = 512;
    // Calling InitTranscode directly returns false with the reason in FLastErrMsg, without
    // starting a run.
    EXPECT_FALSE(j->job.InitTranscode());
    EXPECT_EQ(j->job.FLastErrMsg, "-acodec copy and -vol are incompatible (frames are not decoded)");
  }
}

TEST_F(InitEdgeTest, StreamCopyMatchesTheTool) {
  const std::string in = Mp3();
  const TRunResult r = Convert({{in, ""}}, Path("copy.mp3"), " -vn -c:a copy");
  ASSERT_TRUE(r.finished) << r.message;
  const std::string theirs = Oracle({{in, ""}}, " -vn -c:a copy", "tool.mp3");
  EXPECT_EQ(DecodePcm(Path("copy.mp3")), DecodePcm(theirs));
  // Allows one MP3 frame of difference: 1152 samples at 44.1 kHz, about 26 ms.
  EXPECT_NEAR(Probe(Path("copy.mp3")).duration, Probe(theirs).duration, 1152.0 / 44100);
}

TEST_F(InitEdgeTest, MappingLineEncoderTagAndEncoderList) {
  // "-b:a 128" without a k asks for 128 bit/s. That logs the low-bit-rate warning, but
  // initialisation still succeeds.
  auto j = Open(Mp3(), " -vn -b:a 128 -c:a libmp3lame");
  ASSERT_TRUE(j->job.InitTranscode()) << j->job.FLastErrMsg;
  EXPECT_TRUE(Logged("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s"));
  EXPECT_TRUE(Logged("Stream mapping:"));
  const std::string decoder = j->job.Finput_streams[0]->avdec->name;
  // The mapping line shows "native" when the decoder in use is named mp3, and the decoder's own
  // name otherwise.
  EXPECT_TRUE(Logged("  Stream #0:0 -> #0:0 (mp3 (" + (decoder == "mp3" ? std::string("native") : decoder) +
                     ") -> mp3 (libmp3lame)) (Audio)"));
  const AVDictionaryEntry* e =
      av::av_dict_get(j->job.Foutput_streams[0]->st->metadata, "encoder", nullptr, 0);
  ASSERT_NE(e, nullptr);
  // The tag joins the library identity and the encoder name. With +fflags +bitexact, as in the
  // second job below, it becomes plain "Lavc libmp3lame".
  EXPECT_EQ(std::string(e->value), LIBAVCODEC_IDENT " libmp3lame");
  // After init, each list holds one entry for the single audio stream. After the run, the list
  // asked for with true is empty again.
  EXPECT_EQ(j->job.ListedCodecs(true), 1);
  EXPECT_EQ(j->job.ListedCodecs(false), 1);
  j->job.StartConvert(false);
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  EXPECT_EQ(j->job.ListedCodecs(true), 0);

  auto b = Open(Mp3(), " -vn -fflags +bitexact -c:a libmp3lame", "exact.mp3");
  ASSERT_TRUE(b->job.InitTranscode()) << b->job.FLastErrMsg;
  e = av::av_dict_get(b->job.Foutput_streams[0]->st->metadata, "encoder", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->value), "Lavc libmp3lame");
}

TEST_F(InitEdgeTest, OutputTimeLimitStopsEncodingAtThatLength) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=d=3 -c:a pcm_s16le");
  const TRunResult r = Convert({{in, ""}}, Path("short.wav"), " -vn -t 1.5 -c:a pcm_s16le");
  ASSERT_TRUE(r.finished) << r.message;
  // The sine source is mono at 44.1 kHz, so 1.5 s is 44100 × 1.5 = 66150 samples.
  EXPECT_EQ(DecodePcm(Path("short.wav")).size(), size_t(44100 * 1.5));
}

// Sizes and counts with a multiplier, as the tool reads them: the output stops where the
// tool's does.
TEST_F(InitEdgeTest, SizeAndFrameLimitsTakeMultipliers) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=d=3 -c:a pcm_s16le");
  // With k as a multiplier, 100k caps the file size and 0.05k reads as 50 audio frames. Either
  // limit must stop the output short of the three-second input, which the last check confirms.
  for (const std::string options : {" -vn -fs 100k -c:a pcm_s16le -f wav", " -vn -frames:a 0.05k -c:a pcm_s16le -f wav"}) {
    SCOPED_TRACE(options);
    const std::string ours = Path("ours.wav");
    const TRunResult r = Convert({{in, ""}}, ours, options);
    ASSERT_TRUE(r.finished) << r.message;
    const std::string theirs = Oracle({{in, ""}}, options, "tool.wav");
    EXPECT_EQ(DecodePcm(ours).size(), DecodePcm(theirs).size());
    EXPECT_LT(DecodePcm(ours).size(), DecodePcm(in).size());
  }
}

TEST_F(InitEdgeTest, VideoEncoderThatCannotOpenEndsTheJobWithoutAFile) {
  const std::string in = Make("in.mp4", "-f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4");
  // The profile cannot carry 4:4:4 pictures: the encoder refuses to open.
  auto j = Open(in, " -c:v libx264 -profile:v baseline -pix_fmt yuv444p", "out.mp4");
  std::string message;
  j->job.FOnTerminate = [&](TCustomFFmpeg* s) { message = s->FatalMessage(); };
  j->job.StartConvert(false);
  // An encoder that fails to open surfaces as a transcode_init() error in the terminate message,
  // and no output file is left behind.
  EXPECT_NE(message.find("transcode_init() error"), std::string::npos) << message;
  EXPECT_TRUE(Logged("Error while opening encoder for output stream #0:0 (Video)"));
  EXPECT_FALSE(fs::exists(Path("out.mp4")));
}

}  // namespace
}  // namespace engine_test
