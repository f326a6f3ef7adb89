// Handlers with behaviour of their own: the program's start and length options, -target's
// option sets, -timestamp's creation time, and the lookups the opening code uses.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;
using Strings = std::vector<std::string>;

// Each row parses the program's option and then FFmpeg's equivalent, and requires the same start
// and recording times from both. 0.0000004 seconds is less than one microsecond, so it ends up the
// same as -t 0.
TEST_F(JobTest, TimeStartAndTimeLengthMatchSsAndT) {
  struct TCase {
    const char* ours;
    const char* theirs;
    int flags;
  } cases[] = {
      {"-TimeStart 10", "-ss 10", OPT_OUTPUT},     {"-TimeStart 10", "-ss 10", OPT_INPUT},
      {"-timestart 1.5", "-ss 1.5", OPT_INPUT},    {"-TimeLength 5", "-t 5", OPT_OUTPUT},
      {"-timelength 12.25", "-t 12.25", OPT_OUTPUT}, {"-TimeLength 0.0000004", "-t 0", OPT_OUTPUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours);
    ASSERT_EQ(Parse(c.ours, "", c.flags), 0) << job_.FLastErrMsg;
    // Both values are copied before the second Parse, because that call writes into the same o_.
    const int64_t start = o_.start_time, length = o_.recording_time;
    ASSERT_EQ(Parse(c.theirs, "", c.flags), 0) << job_.FLastErrMsg;
    EXPECT_EQ(start, o_.start_time);
    EXPECT_EQ(length, o_.recording_time);
  }
  ASSERT_EQ(Parse("-TimeStart 1.5 -TimeLength 2"), 0);
  // 1.5 seconds gives 1500000 microseconds and 2 seconds gives 2000000.
  EXPECT_EQ(o_.start_time, 1500000);
  EXPECT_EQ(o_.recording_time, 2000000);
  // Only the CamelCase and all-lowercase spellings are known; an all-caps name is not found.
  EXPECT_EQ(Parse("-TIMESTART 1"), OPTION_NOT_FOUND);
}

TEST_F(JobTest, TimeLengthTakesTheLocaleDecimalSeparatorToo) {
  // Copied into a std::string because the pointer that setlocale returns can be overwritten by the
  // next setlocale call.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // Two spellings are tried, because installed German locales may carry either name.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE.utf8"))
    GTEST_SKIP() << "no German locale installed";
  const int comma = Parse("-TimeLength 12,5");
  const int64_t withComma = o_.recording_time;
  const int dot = Parse("-TimeLength 12.5");
  const int64_t withDot = o_.recording_time;
  // Restored before the expectations run, so a failing check cannot leave later tests under the
  // German locale.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(comma, 0);
  // Under a comma-decimal locale, 12,5 and 12.5 both become 12.5 seconds, which is 12500000
  // microseconds.
  EXPECT_EQ(withComma, 12500000);
  EXPECT_EQ(dot, 0);
  EXPECT_EQ(withDot, 12500000);
}

TEST_F(JobTest, TargetPalDvdExpandsIntoItsOptionSet) {
  // pal-dvd fills codec names, format, frame size, rate, pixel format and sample rate as rows. Bit
  // rates, buffer size and GOP size go into the codec options, and packetsize and muxrate into the
  // format options.
  ASSERT_EQ(Parse("-target pal-dvd"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Texts(o_.codec_names), (Strings{"v=mpeg2video", "a=ac3"}));
  EXPECT_STREQ(o_.format, "dvd");
  EXPECT_EQ(Texts(o_.frame_sizes), Strings{"=720x576"});
  EXPECT_EQ(Texts(o_.frame_rates), Strings{"=25"});
  EXPECT_EQ(Texts(o_.frame_pix_fmts), Strings{"=yuv420p"});
  EXPECT_EQ(Ints(o_.audio_sample_rate), Strings{"=48000"});
  // The dvd set gives no channel count.
  EXPECT_EQ(o_.audio_channels.nb_opt, 0);
  const std::pair<const char*, const char*> codec[] = {
      {"g", "15"},          {"b:v", "6000000"},   {"maxrate", "9000000"},
      {"minrate", "0"},     {"bufsize", "1835008"}, {"b:a", "448000"}};
  for (const auto& [k, v] : codec) EXPECT_EQ(Codec(k), v) << k;
  EXPECT_EQ(Format("packetsize"), "2048");
  EXPECT_EQ(Format("muxrate"), "10080000");
  EXPECT_FLOAT_EQ(o_.mux_preload, 0.0f);
}

TEST_F(JobTest, TargetNormsAndFamilies) {
  // ntsc-vcd gives stereo audio, a frame rate of 30000/1001, GOP 18 and a mux preload of 0.44.
  ASSERT_EQ(Parse("-target ntsc-vcd"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Texts(o_.codec_names), (Strings{"v=mpeg1video", "a=mp2"}));
  EXPECT_EQ(Texts(o_.frame_sizes), Strings{"=352x240"});
  EXPECT_EQ(Texts(o_.frame_rates), Strings{"=30000/1001"});
  EXPECT_EQ(Ints(o_.audio_channels), Strings{"=2"});
  EXPECT_EQ(Codec("g"), "18");
  EXPECT_EQ(Format("muxrate"), "1411200");
  EXPECT_FLOAT_EQ(o_.mux_preload, 0.44f);

  // The film norm gives 24000/1001 frames per second, and svcd uses 480x480 frames.
  ASSERT_EQ(Parse("-target film-svcd"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Texts(o_.frame_rates), Strings{"=24000/1001"});
  EXPECT_EQ(Texts(o_.frame_sizes), Strings{"=480x480"});
  EXPECT_EQ(Codec("maxrate"), "2516000");

  struct TDv {
    const char* target;
    const char* size;
    const char* pix_fmt;
  } dv[] = {{"pal-dv", "720x576", "yuv420p"},
            {"ntsc-dv", "720x480", "yuv411p"},
            {"pal-dv50", "720x576", "yuv422p"}};
  // The dv targets set only the format, frame size and pixel format; they add no codec names and
  // no codec options.
  for (const TDv& d : dv) {
    SCOPED_TRACE(d.target);
    ASSERT_EQ(Parse(std::string("-target ") + d.target), 0) << job_.FLastErrMsg;
    EXPECT_STREQ(o_.format, "dv");
    EXPECT_EQ(Texts(o_.frame_sizes), Strings{std::string("=") + d.size});
    EXPECT_EQ(Texts(o_.frame_pix_fmts), Strings{std::string("=") + d.pix_fmt});
    EXPECT_EQ(o_.codec_names.nb_opt, 0);
    EXPECT_EQ(o_.g->codec_opts, nullptr);
  }
}

TEST_F(JobTest, TargetKeepsWhatTheStringAlreadyGaveTheFile) {
  // maxrate given before -target is not overwritten by the target's value. b:a given after it
  // replaces the target's 448000. bufsize, which the string never names, comes from the target.
  ASSERT_EQ(Parse("-maxrate 5000000 -target pal-dvd -b:a 192k"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Codec("maxrate"), "5000000");
  EXPECT_EQ(Codec("b:a"), "192k");
  EXPECT_EQ(Codec("bufsize"), "1835008");
}

TEST_F(JobTest, TimestampWritesACreationTimeFFmpegReadsBack) {
  // The inputs cover an ISO form with Z, a space-separated form without a zone, a compact form
  // with a fraction, and a date before 1970.
  const char* inputs[] = {"2016-05-01T12:00:00Z", "2016-05-01 14:30:15", "20160501T120000.6Z",
                          "1969-07-20 20:17:40Z"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    // The value is quoted because two of the inputs contain a space.
    ASSERT_EQ(Parse(std::string("-timestamp \"") + in + "\""), 0) << job_.FLastErrMsg;
    ASSERT_EQ(o_.metadata.nb_opt, 1);
    // The creation time goes into the file's metadata with an empty specifier.
    EXPECT_STREQ(o_.metadata.opt[0].specifier, "");
    const std::string entry = o_.metadata.opt[0].u.str;
    ASSERT_EQ(entry.rfind("creation_time=", 0), 0u) << entry;
    const std::string value = entry.substr(std::strlen("creation_time="));

    int64_t given = 0, written = 0;
    // Both the given and the written text are parsed by av_parse_time as dates, not durations, so
    // they are compared as microsecond timestamps.
    ASSERT_EQ(av::av_parse_time(&given, in, 0), 0);
    ASSERT_EQ(av::av_parse_time(&written, value.c_str(), 0), 0) << value;
    // The written time is the given one rounded to whole seconds: 20160501T120000.6Z becomes
    // 12:00:01. llround also rounds the negative 1969 value.
    EXPECT_EQ(written, std::llround(given / 1e6) * 1000000) << value;
    // Every written value has the 27-character form, with six fraction digits and a trailing Z.
    EXPECT_EQ(value.size(), std::strlen("2016-05-01T12:00:00.000000Z"));
  }
  ASSERT_EQ(Parse("-timestamp 2016-05-01T12:00:00Z"), 0);
  // An unquoted argument gives the same creation time with a zero fraction.
  EXPECT_STREQ(o_.metadata.opt[0].u.str, "creation_time=2016-05-01T12:00:00.000000Z");
  EXPECT_TRUE(Logged(llWarning,
                     "timestamp is deprecated, set the \"creation_time\" metadata tag instead."));
}

// A format context with one video and two audio streams, as an opened input would have.
class StreamMatchTest : public JobTest {
 protected:
  // Stream 0 is video and streams 1 and 2 are audio, so the specifier a:1 selects stream 2.
  void SetUp() override {
    JobTest::SetUp();
    ctx_ = av::avformat_alloc_context();
    ASSERT_NE(ctx_, nullptr);
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}) {
      AVStream* st = av::avformat_new_stream(ctx_, nullptr);
      ASSERT_NE(st, nullptr);
      st->codecpar->codec_type = type;
    }
  }
  // The format context is freed before the base class tears down.
  void TearDown() override {
    av::avformat_free_context(ctx_);
    JobTest::TearDown();
  }
  AVStream* Stream(int i) { return ctx_->streams[i]; }
  AVFormatContext* ctx_ = nullptr;
};

TEST_F(StreamMatchTest, LastMatchingElementWins) {
  // -ar without a specifier matches every stream. A later entry overrides an earlier match only
  // when its own specifier also matches the stream.
  ASSERT_EQ(Parse("-ar 44100 -ar:a:1 22050 -af volume=2 -af volume=3 -q:v 4 -frames:a 9"), 0);
  int rate = -1;
  job_.match_per_stream_opt(o_.audio_sample_rate, ctx_, Stream(1), rate);
  EXPECT_EQ(rate, 44100);
  // The same variable is passed again. The a:1 entry comes after the plain 44100 and matches
  // stream 2, so it replaces it.
  job_.match_per_stream_opt(o_.audio_sample_rate, ctx_, Stream(2), rate);
  EXPECT_EQ(rate, 22050);

  char* filter = nullptr;
  job_.match_per_stream_opt(o_.filters, ctx_, Stream(1), filter);
  // Both -af entries match the first audio stream, and the later volume=3 wins.
  EXPECT_STREQ(filter, "volume=3");
  filter = nullptr;
  job_.match_per_stream_opt(o_.filters, ctx_, Stream(0), filter);
  EXPECT_EQ(filter, nullptr);  // no match keeps the caller's value

  double q = -1;
  job_.match_per_stream_opt(o_.qscale, ctx_, Stream(1), q);
  // -q:v does not match an audio stream, so q keeps its starting value of -1.
  EXPECT_EQ(q, -1);
  job_.match_per_stream_opt(o_.qscale, ctx_, Stream(0), q);
  EXPECT_EQ(q, 4);

  int64_t frames = INT64_MAX;
  job_.match_per_stream_opt(o_.max_frames, ctx_, Stream(2), frames);
  // -frames:a matches any audio stream, including the second one.
  EXPECT_EQ(frames, 9);
}

TEST_F(StreamMatchTest, MalformedSpecifierFailsTheJob) {
  // Parsing accepts the malformed specifier; the error only shows up when it is matched against a
  // stream.
  ASSERT_EQ(Parse("-ar:x:y 8000"), 0);
  int rate = 0;
  try {
    job_.match_per_stream_opt(o_.audio_sample_rate, ctx_, Stream(1), rate);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("check_stream_specifier: ", 0), 0u) << e.what();
    // The job records the same message that the exception carries.
    EXPECT_EQ(job_.FLastErrMsg, e.what());
  }
}

TEST_F(JobTest, PerTypeCodecNameIgnoresNarrowerSpecifiers) {
  // Only entries whose specifier equals the type letter count. a:0 is narrower and ignored, and
  // the plain -c flac matches no type, so s gives nullptr.
  ASSERT_EQ(Parse("-c:a mp2 -c:a:0 aac -c:v copy -c flac"), 0);
  EXPECT_STREQ(job_.match_per_type_opt(&o_, "a"), "mp2");
  EXPECT_STREQ(job_.match_per_type_opt(&o_, "v"), "copy");
  EXPECT_EQ(job_.match_per_type_opt(&o_, "s"), nullptr);
}

TEST_F(JobTest, StripSpecifiersCutsKeysAndLeavesTheSource) {
  AVDictionary* d = nullptr;
  av::av_dict_set(&d, "b:a", "1", 0);
  av::av_dict_set(&d, "ar", "2", 0);
  av::av_dict_set(&d, "b:v:0", "3", 0);
  // Returns a new dictionary keyed by the name before the first colon. b:a and b:v:0 both become
  // b, and the later value 3 replaces 1, so three entries shrink to two.
  AVDictionary* s = job_.strip_specifiers(d);
  EXPECT_EQ(av::av_dict_count(s), 2);
  EXPECT_EQ(Entry(s, "b"), "3");
  EXPECT_EQ(Entry(s, "ar"), "2");
  // The source dictionary keeps all three keys and must be freed on its own.
  EXPECT_EQ(av::av_dict_count(d), 3);
  EXPECT_EQ(Entry(d, "b:a"), "1");
  av::av_dict_free(&s);
  av::av_dict_free(&d);
}

}  // namespace
