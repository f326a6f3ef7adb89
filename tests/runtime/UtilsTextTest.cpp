// Duration, time-zone, size and split texts, and 16-bit mixing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Src/runtime/FFUtils.h"
#include "Src/runtime/MyUtils.h"
#include "UtilsTestSupport.h"

namespace {

TEST(DurationTextTest, RoundsToTheNearestMillisecond) {
  struct Case {
    int64_t us;
    const char* text;
  };
  // 499 µs is under half a millisecond and rounds to .000, while 500 rounds up to .001. 1999500
  // rounds to 2000 ms and carries into the seconds. The largest value rounds 9223372036854775807
  // µs up to 9223372036854776 ms, which is 2562047788 hours and 54776 ms, so the rounding must not
  // overflow int64.
  const Case cases[] = {
      {0, "00:00:00.000"},
      {499, "00:00:00.000"},
      {500, "00:00:00.001"},
      {1999499, "00:00:01.999"},
      {1999500, "00:00:02.000"},
      {59999999, "00:01:00.000"},
      {3599999500, "01:00:00.000"},
      {INT64_C(360000000000), "100:00:00.000"},  // hours are not wrapped
      {INT64_C(3723004000), "01:02:03.004"},
      {-1500000, "-00:00:01.500"},
      {AV_NOPTS_VALUE, "N/A"},
      {std::numeric_limits<int64_t>::max(), "2562047788:00:54.776"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDurationText(c.us), c.text) << c.us;
}

TEST(DurationTextTest, TimestampsInOtherTimeBases) {
  ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
  // A 1/1000000 time base leaves the value in microseconds, so it must round exactly like
  // GetDurationText.
  EXPECT_EQ(GetTimestampText(AVRational{1, 1000000}, 1999500), "00:00:02.000");
  // 45 ticks of 1/90000 s are half a millisecond.
  EXPECT_EQ(GetTimestampText(AVRational{1, 90000}, INT64_C(90000) * 3661 + 45), "01:01:01.001");
  // 88200 ticks of 1/44100 s are exactly two seconds.
  EXPECT_EQ(GetTimestampText(AVRational{1, 44100}, 44100 * 2), "00:00:02.000");
  // AV_NOPTS_VALUE gives N/A in any time base, not a scaled number.
  EXPECT_EQ(GetTimestampText(AVRational{1, 90000}, AV_NOPTS_VALUE), "N/A");
}

TEST(DurationTextTest, FrameDuration) {
  // 1000000/25 gives 40000 µs. 30000/1001 fps gives 33366.67 µs, which is expected as 33366, so
  // the value is truncated, not rounded.
  EXPECT_EQ(FrameDurationUs(AVRational{25, 1}), 40000);
  EXPECT_EQ(FrameDurationUs(AVRational{30000, 1001}), 33366);
  // A zero numerator or denominator is never divided by: both fall back to 40000 µs, the 25 fps
  // value.
  EXPECT_EQ(FrameDurationUs(AVRational{0, 1}), 40000);
  EXPECT_EQ(FrameDurationUs(AVRational{25, 0}), 40000);
}

// Sets TZ for the life of the object.
class TZone {
 public:
  // Keeps the previous TZ so the destructor can restore it. tzset makes the C library reread TZ;
  // without it, the zone would stay as it was.
  explicit TZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it again instead of setting an empty value.
  std::optional<std::string> old_;
};

TEST(TimeZoneTextTest, EastOfUtcIsPlus) {
  // POSIX zone texts count hours west, so "XXX-1" lies one hour east of UTC.
  struct Case {
    const char* tz;
    const char* text;
  };
  // IST-5:30 lies five and a half hours east, so it gives +05:30; the minutes of NST3:30 and
  // XXX-12:45 are kept in the same way.
  const Case cases[] = {
      {"UTC0", "UTC"},
      {"CET-1", "UTC+01:00"},
      {"IST-5:30", "UTC+05:30"},
      {"BRT3", "UTC-03:00"},
      {"NST3:30", "UTC-03:30"},
      {"XXX-12:45", "UTC+12:45"},
  };
  for (const Case& c : cases) {
    // A fresh TZone for each case restores TZ before the next case sets its own.
    TZone zone(c.tz);
    EXPECT_EQ(GetTimeZoneText(), c.text) << c.tz;
  }
}

TEST(TimeZoneTextTest, CentralEuropeanWinterAndSummerTime) {
  TZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The text follows the offset in force now.
  const time_t now = std::time(nullptr);
  struct tm local {};
  // localtime_r under the same TZ tells whether the summer rule applies today, which picks +02:00
  // or +01:00.
  localtime_r(&now, &local);
  EXPECT_EQ(GetTimeZoneText(), local.tm_isdst > 0 ? "UTC+02:00" : "UTC+01:00");

  // 2024-01-15 12:00 UTC is 13:00 in Berlin, 2024-07-15 12:00 UTC is 14:00.
  const double unixEpoch = 25569.0;
  const int64_t winter = 1705320000, summer = 1721044800;
  // The result counts days, with day 25569 at the Unix epoch and the time of day as a fraction:
  // 1705320000 s is 19737.5 days, and 12:00 plus one hour of CET gives 13/24.
  EXPECT_NEAR(UnixTimeToLocalDateTime(winter), unixEpoch + 19737 + 13.0 / 24, 1e-9);
  EXPECT_NEAR(UnixTimeToLocalDateTime(summer), unixEpoch + 19919 + 14.0 / 24, 1e-9);
}

TEST(SizeTextTest, BinaryUnits) {
  struct Case {
    int64_t size;
    const char* text;
  };
  // Sizes up to 1024 stay in bytes. Above each power of 1024 the next unit is used with two
  // decimals, so 1048576 is still 1024.00 KB and one byte more is 1.00 MB.
  const Case cases[] = {
      {0, "0 Byte"},
      {1024, "1024 Byte"},
      {1025, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"},
      {INT64_C(5368709120), "5.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSizeText(c.size), c.text) << c.size;
}

TEST(SplitFirstTest, CutsAtTheFirstDelimiter) {
  struct Case {
    std::string s, delimiter;
    bool cut;
    std::string left, rest;
  };
  // Left always gets the part before the first delimiter, or all of s when there is none. With cut
  // false, s is left whole; with cut true, s keeps only what follows the delimiter, which is empty
  // when no delimiter is found.
  const Case cases[] = {
      {"a=b=c", "=", true, "a", "b=c"},
      {"a=b=c", "=", false, "a", "a=b=c"},
      {"key::value", "::", true, "key", "value"},
      {"no delimiter", "=", true, "no delimiter", ""},
      {"no delimiter", "=", false, "no delimiter", "no delimiter"},
      {"=leading", "=", true, "", "leading"},
      {"trailing=", "=", true, "trailing", ""},
  };
  for (const Case& c : cases) {
    // left starts as "stale" so each case shows that SplitFirst overwrites it, even with an empty
    // string.
    std::string s = c.s, left = "stale";
    SplitFirst(s, c.delimiter, c.cut, left);
    EXPECT_EQ(left, c.left) << c.s;
    EXPECT_EQ(s, c.rest) << c.s;
  }
}

TEST(FileSizeTest, MissingFileAndRealSizes) {
  utils_test::TTempDir dir;
  // -1 rather than 0 for a missing file or an empty name, so an empty file's size can still be
  // told apart.
  EXPECT_EQ(FileSizeByName(dir.File("missing")), -1);
  utils_test::WriteAll(dir.File("five"), {1, 2, 3, 4, 5});
  EXPECT_EQ(FileSizeByName(dir.File("five")), 5);
  EXPECT_EQ(FileSizeByName(""), -1);
}

TEST(MixAudioTest, VolumesAndClamping) {
  struct Case {
    int16_t src, dst;
    int volume;
    int16_t expected;
  };
  // Volume 128 adds src in full, and 64 halves it first: 101 gives 50.5, truncated to 50, and -101
  // gives -50 rather than the -51 of a right shift; -1 becomes 0, which leaves 5. Sums outside
  // int16 clamp to 32767 or -32768.
  const Case cases[] = {
      {1000, 10, 128, 1010},
      {30000, 30000, 128, 32767},     // clamped above
      {-30000, -30000, 128, -32768},  // clamped below
      {101, 0, 64, 50},               // half, toward zero
      {-101, 0, 64, -50},             // half, toward zero, not toward minus infinity
      {-1, 5, 64, 5},
      {32767, 32767, 64, 32767},
      {-32768, -32768, 127, -32768},
      {1000, 7, 0, 7},  // volume 0 leaves the destination alone
  };
  for (const Case& c : cases) {
    int16_t dst = c.dst;
    // The length counts bytes, so 2 mixes the single sample.
    MixAudioS16(&c.src, &dst, 2, c.volume);
    EXPECT_EQ(dst, c.expected) << c.src << " + " << c.dst << " at " << c.volume;
  }
}

TEST(MixAudioTest, LengthIsInBytes) {
  const int16_t src[4] = {1, 2, 3, 4};
  int16_t dst[4] = {10, 10, 10, 10};
  MixAudioS16(src, dst, 5, 128);  // two whole samples; the odd byte is not a sample
  EXPECT_EQ(dst[0], 11);
  EXPECT_EQ(dst[1], 12);
  EXPECT_EQ(dst[2], 10);
  EXPECT_EQ(dst[3], 10);
}

TEST(CodecTextTest, NamesWithoutACodec) {
  ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
  AVCodecContext ctx{};
  // ctx has no codec set, so the text comes from codec_id and codec_tag alone.
  ctx.codec_id = AV_CODEC_ID_MPEG2TS;
  EXPECT_EQ(GetCodecNameText(&ctx, false), "mpeg2ts");
  ctx.codec_id = AV_CODEC_ID_NONE;
  ctx.codec_tag = MKTAG('a', 'b', 'c', 'd');
  // With no codec id the tag is shown both as four characters and in hex; MKTAG puts 'a' in the
  // low byte, so abcd reads as 0x64636261.
  EXPECT_EQ(GetCodecNameText(&ctx, false), "abcd / 0x64636261");
  ctx.codec_tag = 0x01;
  // A tag whose bytes are not printable shows only its hex number, padded to four digits.
  EXPECT_EQ(GetCodecNameText(&ctx, false), "0x0001");
  ctx.codec_id = AV_CODEC_ID_PCM_S16LE;
  EXPECT_EQ(GetCodecNameText(&ctx, false), "pcm_s16le(PCM signed 16-bit little-endian)");
  // For this codec the flag does not change the text.
  EXPECT_EQ(GetCodecNameText(&ctx, true), "pcm_s16le(PCM signed 16-bit little-endian)");
}

TEST(CodecTextTest, MetadataWithDefault) {
  ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
  AVDictionary* dict = nullptr;
  // The value holds non-ASCII letters in UTF-8 and must come back byte for byte.
  av::av_dict_set(&dict, "title", "Ünïcode", 0);
  EXPECT_EQ(GetMetadataText(dict, "title", "-"), "Ünïcode");
  EXPECT_EQ(GetMetadataText(dict, "TITLE", "-"), "Ünïcode");  // FFmpeg's keys ignore case
  EXPECT_EQ(GetMetadataText(dict, "artist", "-"), "-");
  // A null dictionary gives the default rather than failing.
  EXPECT_EQ(GetMetadataText(nullptr, "title", "none"), "none");
  av::av_dict_free(&dict);
}

TEST(NumberHelpersTest, LineSizes) {
  // 641 pixels at 32 bits are 2564 bytes, already a whole number of 32-bit words.
  EXPECT_EQ(LineSizeBytes(641, 32, 32), 2564);
  EXPECT_EQ(LineSizeBytes(3, 24, 32), 12);  // 9 bytes padded to whole 32-bit words
  // 5 pixels of 1 bit make 5 bits, which padding to 8 bits turns into one byte.
  EXPECT_EQ(LineSizeBytes(5, 1, 8), 1);
  int64_t values[3] = {7, 8, 9};
  // Int64ArrayItem points at the element at index 2, which is read back as 9.
  EXPECT_EQ(*Int64ArrayItem(values, 2), 9);
}

}  // namespace
