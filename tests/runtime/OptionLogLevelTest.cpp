// -loglevel and -v acting on the process-wide logger.
#include <gtest/gtest.h>

#include <string>

#include "OptionTestSupport.h"
#include "Src/runtime/FFOptions.h"

namespace {

using OptionLogLevelTest = option_test::FFmpegTest;

TEST_F(OptionLogLevelTest, NamesInAnyCaseAndNumbersSetTheLevel) {
  struct {
    const char* arg;
    // Numbers are FFmpeg's AV_LOG values, so "24" is warning and "-8" quiet; "56", above debug's
    // 48, still gives llDebug, and "repeat+error" takes its level from the part after the flag.
    TLogLevel level;
  } cases[] = {{"quiet", llQuiet},  {"panic", llPanic}, {"fatal", llFatal},   {"error", llError},
               {"warning", llWarning}, {"info", llInfo}, {"Verbose", llVerbose},
               {"DEBUG", llDebug},  {"24", llWarning},  {"-8", llQuiet},      {"56", llDebug},
               {"repeat+error", llError}};
  for (const auto& c : cases) {
    // Each case starts from a level other than the one it expects (llDebug before "info", llInfo
    // before the rest), so the check passes only if the option really set the level.
    FFLogger().SetLogLevel(c.level == llInfo ? llDebug : llInfo);
    EXPECT_EQ(opt_loglevel(nullptr, "loglevel", c.arg), 0) << c.arg;
    EXPECT_EQ(FFLogger().LogLevel(), c.level) << c.arg;
  }
}

TEST_F(OptionLogLevelTest, RepeatTurnsFoldingOff) {
  FFLogger().SetLogFlags(0);
  // A bare level turns on the skipping of repeated messages in the logger and in FFmpeg's own
  // av_log flags alike.
  EXPECT_EQ(opt_loglevel(nullptr, "loglevel", "info"), 0);
  EXPECT_EQ(FFLogger().LogFlags() & AV_LOG_SKIP_REPEATED, AV_LOG_SKIP_REPEATED);
  EXPECT_EQ(av::av_log_get_flags() & AV_LOG_SKIP_REPEATED, AV_LOG_SKIP_REPEATED);

  FFLogger().SetLogLevel(llWarning);
  // "repeat" alone clears that flag and sets no level.
  EXPECT_EQ(opt_loglevel(nullptr, "loglevel", "repeat"), 0);
  EXPECT_EQ(FFLogger().LogFlags() & AV_LOG_SKIP_REPEATED, 0);
  EXPECT_EQ(FFLogger().LogLevel(), llWarning);  // no level given
}

TEST_F(OptionLogLevelTest, InvalidTextNamesTheEightLevels) {
  CaptureLog(llError);
  const std::string expected =
      "Invalid loglevel \"loud\". Possible levels are numbers or:\r\n"
      "\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n\"error\"\r\n\"warning\"\r\n\"info\"\r\n"
      "\"verbose\"\r\n\"debug\"\r\n";
  const TLogLevel before = FFLogger().LogLevel();
  // The refusal lists the eight names in lower case, each on its own CRLF-ended line, and leaves
  // the level as it was.
  EXPECT_EQ(opt_loglevel(nullptr, "loglevel", "loud"), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, expected);
  EXPECT_EQ(FFLogger().LogLevel(), before);
  EXPECT_TRUE(Logged(llError, "Invalid loglevel \"loud\". Possible levels are numbers or:"));

  // An empty text, a number with trailing letters and a name with a suffix all fail the same way.
  for (const char* bad : {"", "12x", "info2"})
    EXPECT_EQ(opt_loglevel(nullptr, "loglevel", bad), AVERROR(EINVAL)) << bad;
}

TEST_F(OptionLogLevelTest, ParseLoglevelFindsTheOptionAnywhereInTheString) {
  // The empty entry ends the table; "-vn" comes first so that a name merely starting with "v" is
  // shown not to count as -v.
  const TOptionDef table[] = {{"vn", OPT_BOOL, {}, "", ""},
                              {"ar", HAS_ARG | OPT_INT, {}, "", ""},
                              {"loglevel", HAS_ARG, {}, "", ""},
                              {"v", HAS_ARG, {}, "", ""},
                              {}};
  FFLogger().SetLogLevel(llInfo);
  TCommandLineArgs a("-vn -ar 8000 -v error");
  EXPECT_EQ(parse_loglevel(a.argc(), a.argv(), table), 0);
  EXPECT_EQ(FFLogger().LogLevel(), llError);

  TCommandLineArgs b("-loglevel verbose -v error");
  EXPECT_EQ(parse_loglevel(b.argc(), b.argv(), table), 0);
  EXPECT_EQ(FFLogger().LogLevel(), llVerbose);  // -loglevel is looked for first

  TCommandLineArgs none("-vn -ar 8000");
  // With neither option present the result is -1 and the level stays where the previous call left
  // it.
  EXPECT_EQ(parse_loglevel(none.argc(), none.argv(), table), -1);
  EXPECT_EQ(FFLogger().LogLevel(), llVerbose);
}

}  // namespace
