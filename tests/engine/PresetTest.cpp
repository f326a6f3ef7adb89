// Preset texts and preset files: their syntax, and where they stand between the option
// string's table rows and its bare FFmpeg options.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;

// Writes its content in binary mode, so CR, LF and any leading bytes reach the file unchanged. The
// process id in the name keeps concurrent runs apart. The destructor deletes the file.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("cadenzo-job-" + std::to_string(::getpid()) + "-" + name))
                .string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(JobTest, TableRowsBeatPresetsWhichBeatBareOptions) {
  ASSERT_EQ(Parse("-b:a 128k -maxrate 1000 -c:a mp2", "b:a=320k\nmaxrate=2000\nacodec=aac"), 0)
      << job_.FLastErrMsg;
  EXPECT_EQ(Codec("b:a"), "128k");     // table row over preset line
  // The string's bare -maxrate 1000 loses to the preset's 2000, while the string's -b:a, which has
  // a table row, beat the preset.
  EXPECT_EQ(Codec("maxrate"), "2000");  // preset line over a bare option of the string
  // The preset's codec name comes first, the string's "-c:a" after it, so the string wins
  // for every stream.
  EXPECT_EQ(Texts(o_.codec_names), (std::vector<std::string>{"a=aac", "a=mp2"}));
  // The match for audio is "mp2", showing which of the two entries above is used.
  EXPECT_STREQ(job_.match_per_type_opt(&o_, "a"), "mp2");
}

TEST_F(JobTest, PresetSeparatorsAndCommentsReadAlike) {
  // A literal "<CRLF>" token, real CRLF, surrounding spaces with blank lines, and a bare CR with
  // an upper-case key must all read as the same two settings.
  const std::string forms[] = {
      "acodec=libmp3lame<CRLF>#comment<CRLF>b=192k",
      "acodec=libmp3lame\r\n#comment\r\nb=192k",
      "  acodec=libmp3lame\n\n   # comment\n  b=192k  \n",
      "ACODEC=libmp3lame\rb=192k",
  };
  for (const std::string& presets : forms) {
    SCOPED_TRACE(presets);
    ASSERT_EQ(Parse("-vn", presets), 0) << job_.FLastErrMsg;
    EXPECT_EQ(Texts(o_.codec_names), std::vector<std::string>{"a=libmp3lame"});
    EXPECT_EQ(Codec("b"), "192k");
    // A count of one shows that comments and blank lines added nothing and that acodec went to the
    // codec names, not the dictionary.
    EXPECT_EQ(av::av_dict_count(o_.g->codec_opts), 1);
  }
}

TEST_F(JobTest, PresetsAloneApplyWithoutAnOptionString) {
  // With an empty option string the presets still apply. b goes to the codec options and
  // packetsize to the format options.
  ASSERT_EQ(Parse("", "b=96k\npacketsize=2048"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Codec("b"), "96k");
  EXPECT_EQ(Format("packetsize"), "2048");
}

TEST_F(JobTest, PresetScalerAndResamplerOptionsReachTheFile) {
  // Scaler and resampler keys go to their own option sets rather than to the codec or format
  // dictionaries.
  ASSERT_EQ(Parse("-vn", "dither_method=triangular\nsws_flags=bilinear"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Entry(o_.g->swr_opts, "dither_method"), "triangular");
  int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(o_.g->sws_opts, "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BILINEAR);
}

// Each case is a preset text and the full expected error: a key with a space before '=', an
// unknown key, a line with no '=', and an empty key. The message lines are joined by "\r\n".
TEST_F(JobTest, MalformedPresetLinesFailWithTheirText) {
  struct TCase {
    const char* presets;
    const char* error;
  } cases[] = {
      {"b=1k\nb =192k\nmaxrate=5",
       "Invalid option or argument: \"b =192k\", parsed as \"b \" = \"192k\"\r\nOption not found"},
      {"nonsense_key=1",
       "Invalid option or argument: \"nonsense_key=1\", parsed as \"nonsense_key\" = \"1\"\r\n"
       "Option not found"},
      {"novalue", "Invalid syntax: \"novalue\"\r\n"
                  "Invalid argument / Invalid data found when processing input"},
      {"=5", "Invalid syntax: \"=5\"\r\n"
             "Invalid argument / Invalid data found when processing input"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.presets);
    // Cleared so that a message left from the previous case cannot match.
    job_.FLastErrMsg.clear();
    EXPECT_LT(Parse("-vn", c.presets), 0);
    EXPECT_EQ(job_.FLastErrMsg, c.error);
    // In the first case, maxrate=5 follows the bad line and is never applied.
    EXPECT_EQ(Codec("maxrate"), "<absent>");  // parsing stopped at the bad line
  }
  // Without an option string the error text is kept all the same.
  job_.FLastErrMsg.clear();
  EXPECT_LT(Parse("", "nonsense_key=1"), 0);
  EXPECT_EQ(job_.FLastErrMsg,
            "Invalid option or argument: \"nonsense_key=1\", parsed as \"nonsense_key\" = \"1\""
            "\r\nOption not found");
}

TEST_F(JobTest, WithoutHaltingABadPresetLineIsSkipped) {
  // With halting off, bad lines are logged as errors and skipped, later lines still apply, and no
  // error message is kept.
  job_.HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-vn", "b =192k\nnovalue\nmaxrate=5"), 0);
  EXPECT_EQ(Codec("maxrate"), "5");
  EXPECT_EQ(job_.FLastErrMsg, "");
  EXPECT_TRUE(Logged(llError, "Invalid option or argument: \"b =192k\""));
  EXPECT_TRUE(Logged(llError, "Invalid syntax: \"novalue\""));
}

TEST_F(JobTest, PresetFileAppliesItsLines) {
  // A leading UTF-8 byte-order mark and CRLF endings must hide neither the comment nor the first
  // key.
  TempFile file("audio.ffpreset",
                "\xEF\xBB\xBF# a preset file\r\nacodec=mp2\r\nb=160k\r\n\r\npacketsize=2324\r\n");
  // -ar after the preset file shows that parsing goes on past it.
  ASSERT_EQ(Parse("-apre " + file.Path() + " -ar 44100"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Texts(o_.codec_names), std::vector<std::string>{"a=mp2"});
  EXPECT_EQ(Codec("b"), "160k");
  EXPECT_EQ(Format("packetsize"), "2324");
  EXPECT_TRUE(Logged(llInfo, "Parse preset file: " + file.Path()));
}

TEST_F(JobTest, PresetFileErrorsNameTheFile) {
  TempFile file("bad.ffpreset", "b=1k\nbogus_option=7\n");
  EXPECT_LT(Parse("-fpre " + file.Path()), 0);
  // Only the first line, up to the first "\r\n", is compared.
  EXPECT_EQ(job_.FLastErrMsg.substr(0, job_.FLastErrMsg.find("\r\n")),
            "cadenzo-job-" + std::to_string(::getpid()) +
                "-bad.ffpreset: Invalid option or argument: \"bogus_option=7\", parsed as "
                "\"bogus_option\" = \"7\"");

  TempFile syntax("syntax.ffpreset", "justakey\n");
  EXPECT_LT(Parse("-vpre " + syntax.Path()), 0);
  EXPECT_EQ(job_.FLastErrMsg.substr(0, job_.FLastErrMsg.find("\r\n")),
            syntax.Path() + ": Invalid syntax: \"justakey\"");
}

TEST_F(JobTest, MissingPresetFileFails) {
  const std::string path = "/nonexistent/cadenzo/none.ffpreset";
  // A missing file fails with AVERROR(EINVAL), and the message stacks three lines: the file not
  // found, the option that failed to take the value, and the generic error text.
  EXPECT_EQ(Parse("-fpre " + path), AVERROR(EINVAL));
  EXPECT_EQ(job_.FLastErrMsg,
            "Preset file \"" + path + "\" not found\r\n"
            "Failed to set value \"" + path + "\" for option \"fpre\": "
            "Invalid argument / Invalid data found when processing input\r\n"
            "Invalid argument / Invalid data found when processing input");
}

}  // namespace
