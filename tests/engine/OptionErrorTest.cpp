// Option errors: the job's error text for each kind of failure, what HaltOnInvalidOption
// changes, and the handlers that fail the job outright.
#include <gtest/gtest.h>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;

// The text the job adds for an AVERROR(EINVAL) result; most expected messages below end with it,
// once inside the Failed line and once more on a line of its own.
const std::string kEinval = "Invalid argument / Invalid data found when processing input";

// Builds the line the job adds when a handler rejects its argument, e.g. Failed("3", "vsync")
// gives Failed to set value "3" for option "vsync": followed by kEinval. Flags that take no
// argument, like -report and -sameq, show the value "1".
std::string Failed(const std::string& arg, const std::string& opt) {
  return "Failed to set value \"" + arg + "\" for option \"" + opt + "\": " + kEinval;
}

// Each case parses one option string for an output file and checks the return code and the whole
// error text. Its lines are joined with \r\n: the handler's own message, then the Failed line,
// then kEinval. An unknown name returns OPTION_NOT_FOUND instead, and -itsoffset and a stray word
// have no Failed line.
TEST_F(JobTest, ErrorTextsOfFailingOptions) {
  struct TCase {
    const char* options;
    int flags;
    int result;
    std::string error;
  } cases[] = {
      {"-vn -foo 1", OPT_OUTPUT, OPTION_NOT_FOUND,
       "Unrecognized option \"foo\".\r\nOption not found"},
      {"-report", OPT_OUTPUT, AVERROR(EINVAL),
       "options \"report\" not supported\r\n" + Failed("1", "report") + "\r\n" + kEinval},
      {"-vsync 3", OPT_OUTPUT, AVERROR(EINVAL),
       "The value for \"vsync\" was \"3\" which is invalid\r\n" + Failed("3", "vsync") + "\r\n" +
           kEinval},
      {"-vsync auto", OPT_OUTPUT, AVERROR(EINVAL),
       "The value for \"vsync\" was \"auto\" which is invalid\r\n" + Failed("auto", "vsync") +
           "\r\n" + kEinval},
      {"-streamid 1024:5", OPT_OUTPUT, AVERROR(EINVAL),
       "The value for \"streamid\" was \"1024\" which is not within 0 - 1023\r\n" +
           Failed("1024:5", "streamid") + "\r\n" + kEinval},
      {"-streamid 1:-3", OPT_OUTPUT, AVERROR(EINVAL),
       "The value for \"streamid\" was \"-3\" which is not within 0 - 2147483647\r\n" +
           Failed("1:-3", "streamid") + "\r\n" + kEinval},
      {"-streamid 7", OPT_OUTPUT, AVERROR(EINVAL),
       "Invalid value \"7\" for option \"streamid\", required syntax is \"index:value\"\r\n" +
           Failed("7", "streamid") + "\r\n" + kEinval},
      {"-itsoffset 1", OPT_OUTPUT, AVERROR(EINVAL),
       "Option itsoffset (shift the input timestamps) cannot be applied to output file out.mp3 "
       "-- you are trying to apply an input option to an output file or vice versa. Move this "
       "option before the file it belongs to.\r\n" + kEinval},
      {"-target pal-foo", OPT_OUTPUT, AVERROR(EINVAL),
       "Unknown target: foo\r\n" + Failed("pal-foo", "target") + "\r\n" + kEinval},
      {"-sameq", OPT_OUTPUT, AVERROR(EINVAL),
       "Option \"sameq\" was removed. If you are looking for an option to preserve the quality "
       "(which is not what -sameq was for), use -qscale 0 or an equivalent quality factor "
       "option.\r\n" + Failed("1", "sameq") + "\r\n" + kEinval},
      {"-channel_layout nolayout", OPT_OUTPUT, AVERROR(EINVAL),
       "Unknown channel layout: nolayout\r\n" + Failed("nolayout", "channel_layout") + "\r\n" +
           kEinval},
      {"-max_alloc 12x", OPT_OUTPUT, AVERROR(EINVAL),
       "Invalid max_alloc \"12x\".\r\n" + Failed("12x", "max_alloc") + "\r\n" + kEinval},
      {"stray", OPT_OUTPUT, AVERROR(EINVAL), "Failed to parse options on stray\r\n" + kEinval},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options);
    // Cleared for each case so text left by the previous case cannot end up in the comparison
    // below.
    job_.FLastErrMsg.clear();
    EXPECT_EQ(Parse(c.options, "", c.flags), c.result);
    EXPECT_EQ(job_.FLastErrMsg, c.error);
  }
  job_.FLastErrMsg.clear();
  // Only the start of the loglevel error and its Failed line are checked, so whatever the handler
  // puts between them is not fixed by this test.
  EXPECT_EQ(Parse("-loglevel loud"), AVERROR(EINVAL));
  EXPECT_EQ(job_.FLastErrMsg.rfind("Invalid loglevel \"loud\".", 0), 0u) << job_.FLastErrMsg;
  EXPECT_NE(job_.FLastErrMsg.find(Failed("loud", "loglevel")), std::string::npos);
}

TEST_F(JobTest, WithoutHaltingErrorsAreLoggedAndParsingGoesOn) {
  // With halting off, a rejected option is logged at error level instead of being stored in
  // FLastErrMsg, and Parse returns 0.
  job_.HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-foo 1 -vn"), 0);
  // -vn comes after the unknown -foo and is still applied, so parsing goes on past the failure.
  EXPECT_EQ(o_.video_disable, 1);
  EXPECT_EQ(job_.FLastErrMsg, "");
  EXPECT_TRUE(Logged(llError, "Unrecognized option \"foo\"."));

  // A failing step still ends that file's parsing: the global -report stops the presets and
  // the per-file options from being applied.
  ASSERT_EQ(Parse("-report -vn", "b=1k"), 0);
  // Both -vn and the preset b=1k stay unset, even though the call returns 0.
  EXPECT_EQ(o_.video_disable, 0);
  EXPECT_EQ(Codec("b"), "<absent>");
  EXPECT_EQ(job_.FLastErrMsg, "");
}

TEST_F(JobTest, InputOptionOnAnInputIsFine) {
  // -itsoffset is rejected for an output file in the first test but accepted with OPT_INPUT; its 1
  // second is stored in microseconds, 1000000.
  ASSERT_EQ(Parse("-itsoffset 1 -re", "", OPT_INPUT), 0) << job_.FLastErrMsg;
  EXPECT_EQ(o_.input_ts_offset, 1000000);
  EXPECT_EQ(o_.rate_emu, 1);
}

// These handlers throw FFmpegException instead of returning an error code. The map cases reject
// every file index, even 0. -target without a norm prefix or a frame rate cannot pick a norm,
// whether the family is known (dvd) or not (foo).
TEST_F(JobTest, HandlersNeedingInputsFailTheJobWithoutThem) {
  struct TCase {
    const char* options;
    const char* error;
  } cases[] = {
      {"-map 3:a", "Invalid input file index: 3."},
      {"-map -0:a:1", "Invalid input file index: 0."},
      {"-map 0:a,2:a", "Invalid sync file index: 2."},
      {"-map []", "Invalid output link label: []."},
      {"-map_channel 0.0.1", "mapchan: invalid input file index: 0"},
      {"-map_channel 1.2", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
      {"-target dvd",
       "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
       "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
       "or set a framerate with \"-r xxx\"."},
      {"-target foo",
       "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
       "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
       "or set a framerate with \"-r xxx\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options);
    // Raised whatever HaltOnInvalidOption says.
    for (bool halt : {true, false}) {
      job_.HaltOnInvalidOption = halt;
      job_.FLastErrMsg.clear();
      try {
        // The return value is ignored, because reaching the next line already means no exception
        // was raised.
        Parse(c.options);
        ADD_FAILURE() << "no exception";
      } catch (const FFmpegException& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        // The exception text and FLastErrMsg must hold the same message.
        EXPECT_EQ(job_.FLastErrMsg, c.error);
      }
    }
    // Checked once, after both runs, so the fatal log entry is required but not counted per run.
    EXPECT_TRUE(Logged(llFatal, c.error));
  }
}

TEST_F(JobTest, ANumberThatIsNoNumberPassesAsAnException) {
  // Malformed numbers leave the parser as exceptions rather than error codes: EConvertError for
  // -ar and the program's time options, and std::runtime_error for -ss. A trailing unit, nan, an
  // out-of-range 1e300 and a missing argument all throw.
  EXPECT_THROW(Parse("-ar fast"), EConvertError);
  EXPECT_THROW(Parse("-ss soon"), std::runtime_error);
  for (const char* bad : {"-TimeStart 1.5s", "-TimeLength nan", "-TimeStart 1e300", "-TimeLength"})
    EXPECT_THROW(Parse(bad), EConvertError) << bad;
}

TEST_F(JobTest, ProcessWideSettingsAcceptGoodValues) {
  ASSERT_EQ(Parse("-max_alloc 2147483647"), 0) << job_.FLastErrMsg;
  // Saved to show that the failed -cpuflags leaves the process-wide flags untouched, and to
  // compare against after the reset.
  const int before = av::av_get_cpu_flags();
  job_.FLastErrMsg.clear();
  EXPECT_LT(Parse("-cpuflags nonsense"), 0);
  // Only the first line is compared; the text after the first \r\n is not checked.
  EXPECT_EQ(job_.FLastErrMsg.substr(0, job_.FLastErrMsg.find("\r\n")),
            "Failed to parse cpu flags \"nonsense\": " + kEinval);
  EXPECT_EQ(av::av_get_cpu_flags(), before);
  ASSERT_EQ(Parse("-cpuflags -sse4.2"), 0) << job_.FLastErrMsg;
  // A leading minus clears one flag from the current set instead of replacing the whole set.
  EXPECT_EQ(av::av_get_cpu_flags() & AV_CPU_FLAG_SSE42, 0);
  // -1 puts FFmpeg back on its detected CPU flags, so later tests in the process run with the
  // usual set.
  av::av_force_cpu_flags(-1);
  EXPECT_EQ(av::av_get_cpu_flags(), before);
}

TEST_F(JobTest, ProgressUrlOpensOrFailsWithItsText) {
  // Lies under a directory that does not exist, so opening it fails with ENOENT's text.
  const std::string bad = "/nonexistent/cadenzo/progress.txt";
  EXPECT_LT(Parse("-progress " + bad), 0);
  EXPECT_EQ(job_.FLastErrMsg.substr(0, job_.FLastErrMsg.find("\r\n")),
            "Failed to open progress URL \"" + bad + "\": No such file or directory");
  // A failed open leaves no progress context behind.
  EXPECT_EQ(job_.Fprogress_avio, nullptr);

  // TempDir ends with a path separator, so plain concatenation names a file inside it.
  const std::string good = ::testing::TempDir() + "cadenzo-job-progress.txt";
  ASSERT_EQ(Parse("-progress " + good), 0) << job_.FLastErrMsg;
  EXPECT_NE(job_.Fprogress_avio, nullptr);
  // Opening the same URL a second time must also succeed while the first context is still open.
  ASSERT_EQ(Parse("-progress " + good), 0);  // the first one is closed, not leaked
  // Removed so the file does not outlive the test.
  std::remove(good.c_str());
}

TEST_F(JobTest, FilterComplexScriptReadsItsFileOrAddsNothing) {
  // An unreadable script returns EINVAL and adds no graph.
  EXPECT_EQ(Parse("-filter_complex_script /nonexistent/cadenzo/graph.txt"), AVERROR(EINVAL));
  EXPECT_TRUE(job_.Ffiltergraphs.empty());

  const std::string path = ::testing::TempDir() + "cadenzo-job-graph.txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Written without a trailing newline so that graph_desc can be compared with this exact text.
  std::fputs("[0:a]volume=0.5[out]", f);
  std::fclose(f);
  ASSERT_EQ(Parse("-filter_complex_script " + path), 0) << job_.FLastErrMsg;
  ASSERT_EQ(job_.Ffiltergraphs.size(), 1u);
  EXPECT_STREQ(job_.Ffiltergraphs[0]->graph_desc, "[0:a]volume=0.5[out]");
  std::remove(path.c_str());
}

}  // namespace
