// Output stream rules of the initialisation, each side by side with the ffmpeg tool given the
// same option string: -disposition, the session description of RTP outputs, the time base and
// aspect of copied video, and the pass-2 log reader's failures.
#include <climits>

#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

// Compares the engine with the command-line tool. Each case writes our file and the tool's file
// from the same input, so that probes of the two can be set side by side.
class OutputStreamRulesTest : public EngineTest {
 protected:
  // Converts with our engine and with the tool; both must succeed.
  void Both(const std::string& in, const std::string& options, const std::string& ours,
            const std::string& theirs) {
    // The single input has no options of its own. The ASSERT stops the case before the tool runs,
    // so a failure of ours is reported with its own message.
    const TRunResult r = Convert({{in, ""}}, Path(ours), options);
    ASSERT_TRUE(r.finished) << r.message;
    Oracle({{in, ""}}, options, theirs);
  }
  std::string ProbeText(const std::string& path, const std::string& entries) {
    std::string out;
    // The nw=1 writer gives bare key=value lines without section headers. A non-zero exit is
    // recorded as a failure, but the captured text, perhaps empty, is still returned.
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries " + entries + " -of default=nw=1 " +
                             Quote(path),
                         &out),
              0);
    return out;
  }
};

TEST_F(OutputStreamRulesTest, DispositionFlagsReadBackAsTheToolWritesThem) {
  // Two audio streams, so that both a:0 and a:1 resolve.
  const std::string in = Make("in.mkv",
                              "-f lavfi -i sine=d=0.5 -f lavfi -i sine=f=880:d=0.5 -map 0 -map 1 "
                              "-c:a pcm_s16le");
  // Covers a single flag, flags joined with '+', '+' and bare names across two streams, and "0",
  // which clears every flag of the stream.
  const char* cases[] = {
      "-disposition:a:0 forced",
      "-disposition:a:1 hearing_impaired+visual_impaired+captions",
      "-disposition:a:0 +comment -disposition:a:1 original+descriptions",
      "-disposition:a:0 0",
  };
  const std::string before = ProbeText(in, "stream_disposition");
  int n = 0;
  for (const char* disposition : cases) {
    SCOPED_TRACE(disposition);
    // Mapping everything and copying the audio keeps the streams as they are, so only the
    // disposition can differ between runs.
    const std::string options = std::string(" -map 0 -c:a copy ") + disposition;
    const std::string ours = "ours" + std::to_string(n) + ".mkv";
    // n is incremented only here, after the first name was built, so both file names of one case
    // share the same number.
    const std::string theirs = "tool" + std::to_string(n++) + ".mkv";
    Both(in, options, ours, theirs);
    const std::string a = ProbeText(Path(ours), "stream_disposition");
    EXPECT_EQ(a, ProbeText(Path(theirs), "stream_disposition"));
    // Without this check, an option our engine ignored would still pass whenever the tool's output
    // also kept the source's flags.
    EXPECT_NE(a, before);  // the option changed what the streams would have had
  }
}

TEST_F(OutputStreamRulesTest, AnUnknownDispositionNameFailsTheInitialisation) {
  TOpenedJob j;
  ASSERT_GE(j.AddInput(Make("in.wav", "-f lavfi -i sine=d=0.5 -c:a pcm_s16le")), 0);
  // An unknown flag inside the '+' list is accepted when the output is set; it only fails later,
  // in the initialisation.
  ASSERT_GE(j.SetOutput(Path("out.mkv"), " -c:a copy -disposition:a:0 forced+loud"), 0)
      << j.job.FLastErrMsg;
  EXPECT_FALSE(j.job.InitTranscode());
  // rfind at position 0 tests that the message starts with this prefix.
  EXPECT_EQ(j.job.FLastErrMsg.rfind("transcode_init() error", 0), 0u) << j.job.FLastErrMsg;
}

// The tool's description, as it writes it, without the origin line (session values).
std::string WithoutOrigin(const std::string& sdp) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    nl = nl == std::string::npos ? sdp.size() : nl + 1;
    if (sdp.compare(pos, 2, "o=")) out += sdp.substr(pos, nl - pos);
    pos = nl;
  }
  return out;
}

TEST_F(OutputStreamRulesTest, SessionDescriptionOfRtpOutputsEqualsTheTools) {
  const std::string video = Make("v.mkv", "-f lavfi -i testsrc=d=0.4:s=160x120:r=25 -c:v ffv1");
  const std::string audio = Make("a.wav", "-f lavfi -i sine=d=0.4 -c:a pcm_s16le");
  const struct {
    std::string input, options;
  } cases[] = {
      {video, "-c:v mpeg4 -b:v 200k -threads 1 -f rtp"},
      {audio, "-c:a pcm_mulaw -ar 8000 -f rtp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string ours = Path("ours" + std::to_string(n) + ".sdp");
    const std::string theirs = Path("tool" + std::to_string(n++) + ".sdp");
    // n has already been incremented, so the two cases use ports 23002 and 23004. Stepping by two
    // leaves the port after each one unused by the next case.
    const std::string url = "rtp://127.0.0.1:" + std::to_string(23000 + 2 * n);
    const TRunResult r = Convert({{c.input, ""}}, url, " " + c.options + " -sdp_file " + ours);
    ASSERT_TRUE(r.finished) << r.message;
    std::string log;
    EXPECT_EQ(RunCommand("ffmpeg -v error -y -threads 1 -i " + Quote(c.input) + " " + c.options +
                             " -sdp_file " + Quote(theirs) + " " + url,
                         &log, true),
              0)
        << log;
    const std::string mine = ReadBytes(ours);
    // Checks that the file begins with "v=0".
    EXPECT_EQ(mine.rfind("v=0", 0), 0u) << mine;
    EXPECT_EQ(WithoutOrigin(mine), WithoutOrigin(ReadBytes(theirs)));
  }

  // Without a file the description goes to the log; a file that cannot be made is named.
  const std::string url = "rtp://127.0.0.1:23010";
  // Without -sdp_file the description is written to the log after an "SDP:" line.
  TRunResult r = Convert({{audio, ""}}, url, " -c:a pcm_mulaw -ar 8000 -f rtp");
  ASSERT_TRUE(r.finished) << r.message;
  EXPECT_TRUE(Logged("SDP:\nv=0"));
  const std::string bad = Path("no-such-folder/x.sdp");
  // The folder does not exist, so the file cannot be created and its path must appear in the
  // error.
  r = Convert({{audio, ""}}, url, " -c:a pcm_mulaw -ar 8000 -f rtp -sdp_file " + bad);
  EXPECT_TRUE(Logged("Failed to open sdp file \"" + bad + "\"", llError, false));
}

// The size of the file's index: AVI's idx1 and OpenDML ix## chunks, MP4's moov box.
int64_t IndexSize(const std::string& path) {
  const std::string b = ReadBytes(path);
  // Each char goes through uint8_t first, so bytes above 0x7F are not sign-extended into the
  // higher bits.
  auto le32 = [&b](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  };
  auto be32 = [&b](size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
  };
  int64_t total = 0;
  if (b.compare(0, 4, "RIFF") == 0) {
    // Chunks inside RIFF and LIST bodies, walked in order; lists are entered.
    size_t at = 12;
    while (at + 8 <= b.size()) {
      const std::string id = b.substr(at, 4);
      const uint32_t size = le32(at + 4);
      if (id == "RIFF" || id == "LIST") {
        at += 12;
        continue;
      }
      // Each counted index chunk includes its 8-byte header, so an idx1 of size 3200 adds 3208.
      if (id == "idx1" || id.compare(0, 2, "ix") == 0) total += 8 + size;
      at += 8 + size + (size & 1);
    }
  } else {
    size_t at = 0;
    while (at + 8 <= b.size()) {
      const uint32_t size = be32(at);
      if (b.compare(at + 4, 4, "moov") == 0) total += size;
      if (size < 8) break;
      at += size;
    }
  }
  return total;
}

TEST_F(OutputStreamRulesTest, CopiedVideoGetsTheToolsTimeBaseAndIndex) {
  // 200 pictures at 25/s, in the MP4 time base the tool gives them.
  const std::string in = Make("in.mp4", "-f lavfi -i testsrc=d=8:s=160x120:r=25 -c:v mpeg4 -g 25");
  const struct {
    const char* name;
    const char* options;
  } cases[] = {
      {"auto.avi", ""},
      {"demuxer.avi", "-copytb 1"},
      {"decoder.avi", "-copytb 0"},
      {"rate.avi", "-copytb 2"},
      {"auto.mp4", ""},
      {"decoder.mp4", "-copytb 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.options);
    const std::string options = std::string(" -c:v copy ") + c.options;
    Both(in, options, std::string("ours-") + c.name, std::string("tool-") + c.name);
    const std::string ours = Path(std::string("ours-") + c.name);
    const std::string theirs = Path(std::string("tool-") + c.name);
    EXPECT_EQ(ProbeText(ours, "stream=time_base,r_frame_rate,nb_frames"),
              ProbeText(theirs, "stream=time_base,r_frame_rate,nb_frames"));
    const double mine = double(IndexSize(ours)), tool = double(IndexSize(theirs));
    // Prints both sizes so a near miss shows its numbers.
    std::printf("%s %s: index %.0f bytes, the tool's %.0f\n", c.name, c.options, mine, tool);
    EXPECT_GT(tool, 0);
    // Our index may differ from the tool's by at most one percent of the tool's size.
    EXPECT_NEAR(mine, tool, 0.01 * tool);
  }
}

TEST_F(OutputStreamRulesTest, AspectOfCopiedVideoIsOverriddenWithAWarning) {
  const std::string in = Make("in.mp4", "-f lavfi -i testsrc=d=1:s=160x120:r=25 -c:v mpeg4");
  const std::string entries = "stream=sample_aspect_ratio,display_aspect_ratio";
  for (const char* name : {"out.mp4", "out.mkv"}) {
    SCOPED_TRACE(name);
    Both(in, " -c:v copy -aspect 16:9", name, std::string("tool-") + name);
    const std::string ours = ProbeText(Path(name), entries);
    EXPECT_EQ(ours, ProbeText(Path(std::string("tool-") + name), entries));
    // Besides matching the tool, the display aspect must really be 16:9, so that a case where both
    // sides ignored -aspect does not pass.
    EXPECT_NE(ours.find("display_aspect_ratio=16:9"), std::string::npos) << ours;
  }
  EXPECT_TRUE(Logged("Overriding aspect ratio with stream copy may produce invalid files",
                     llWarning, false));
}

TEST_F(OutputStreamRulesTest, PassTwoLogThatCannotBeReadEndsTheInitialisation) {
  const std::string in = Make("in.mkv", "-f lavfi -i testsrc=d=0.2:s=64x48:r=25 -c:v ffv1");
  const std::string prefix = Path("log");
  const std::string logname = prefix + "-0.log";
  // A log too large for the allocation limit that -max_alloc sets for the whole process.
  struct LimitReset {
    ~LimitReset() { av::av_max_alloc(INT_MAX); }
  } reset;
  const struct {
    bool large_log;
    const char* extra;
    int code;
    std::string text;
  } cases[] = {
      {false, "", -1, "Error reading log file \"" + logname + "\" for pass-2 encoding"},
      {true, " -max_alloc 1000000", AVERROR(ENOMEM),
       "Could not allocate file buffer: Error reading log file \"" + logname +
           "\" for pass-2 encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts with no log. In the first case the file is absent, which gives -1 and the
    // plain message.
    fs::remove(logname);
    // Two million bytes exceed the limit of one million set by -max_alloc, so reading the buffer
    // fails with ENOMEM and the message gains the allocation prefix.
    if (c.large_log) std::ofstream(logname) << std::string(2000000, '#');
    TOpenedJob j;
    ASSERT_GE(j.AddInput(in), 0);
    ASSERT_GE(j.SetOutput(Path("out.avi"),
                          " -c:v mpeg4 -pass 2 -passlogfile " + prefix + c.extra),
              0)
        << j.job.FLastErrMsg;
    // transcode_init is called directly to see its return code, which the boolean InitTranscode
    // does not give.
    EXPECT_EQ(j.job.transcode_init(), c.code);
    EXPECT_EQ(j.job.FLastErrMsg, c.text);
    EXPECT_TRUE(Logged(c.text, llFatal, false));
    j.job.transcode_cleanup();
    // Resets the limit before the next case, since this case's -max_alloc would otherwise still
    // apply to it.
    av::av_max_alloc(INT_MAX);
  }
}

}  // namespace
}  // namespace engine_test
