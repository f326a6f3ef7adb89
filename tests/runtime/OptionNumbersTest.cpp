// Numbers in option values: plain decimal integers, floats with "." or the locale's separator.
#include <gtest/gtest.h>

#include <clocale>
#include <locale.h>

#include "Src/runtime/FFOptions.h"

namespace {

std::string ConvertErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no error";
}

TEST(OptionNumberTest, IntegersAreWholeDecimalTexts) {
  EXPECT_EQ(parse_number_int("42"), 42);
  EXPECT_EQ(parse_number_int("-7"), -7);
  EXPECT_EQ(parse_number_int("+5"), 5);
  EXPECT_EQ(parse_number_int("2147483647"), 2147483647);
  EXPECT_EQ(parse_number_int64("-9223372036854775807"), -9223372036854775807LL);
  EXPECT_EQ(parse_number_int64("1500000"), 1500000);
}

TEST(OptionNumberTest, BadIntegersRaiseTheConversionError) {
  for (const char* bad : {"", "12a", "1.5", " 1", "1 ", "+", "-", "+-1", "0x10", "2147483648"})
    EXPECT_EQ(ConvertErrorOf([&] { parse_number_int(bad); }),
              "'" + std::string(bad) + "' is not a valid integer value")
        << bad;
  EXPECT_EQ(ConvertErrorOf([] { parse_number_int64("9223372036854775808"); }),
            "'9223372036854775808' is not a valid integer value");
  EXPECT_EQ(ConvertErrorOf([] { parse_number_int(nullptr); }), "'' is not a valid integer value");
}

// Sizes and counts are written the way the tool reads them: SI prefixes, binary prefixes with
// "i", "B" for bytes (eight bits each) and "dB" for a level.
TEST(OptionNumberTest, NumbersTakeMultiplierSuffixes) {
  struct TCase {
    const char* text;
    double value;
  };
  const TCase cases[] = {
      {"100k", 100e3}, {"1K", 1e3},         {"2M", 2e6},           {"3G", 3e9},
      {"1T", 1e12},    {"1.5k", 1500},      {"1Ki", 1024},         {"1ki", 1024},
      {"2Mi", 2097152}, {"1Gi", 1073741824}, {"1kB", 8000},         {"1KiB", 8192},
      {"2B", 16},      {"5m", 0.005},       {"250u", 250e-6},      {"3c", 0.03},
      {"4d", 0.4},     {"2h", 200},         {"1P", 1e15},          {"1E", 1e18},
      {"20dB", 10},    {"-6dB", 0.50118723362727224},               {"1e3k", 1e6},
  };
  for (const TCase& c : cases) {
    EXPECT_DOUBLE_EQ(parse_number_double(c.text, "."), c.value) << c.text;
    EXPECT_FLOAT_EQ(parse_number_float(c.text, "."), static_cast<float>(c.value)) << c.text;
  }
  // The locale's separator still works before a suffix.
  EXPECT_DOUBLE_EQ(parse_number_double("1,5k", ","), 1500);
  EXPECT_EQ(ConvertErrorOf([] { parse_number_double("1,5k", "."); }),
            "'1,5k' is not a valid floating point value");
  for (const char* bad : {"k", "1kk", "1x", "1Kii", "1 k", "1ib", "1dBk", "1Bk"})
    EXPECT_EQ(ConvertErrorOf([&] { parse_number_double(bad, "."); }),
              "'" + std::string(bad) + "' is not a valid floating point value")
        << bad;
}

TEST(OptionNumberTest, IntegersTakeSuffixesWhenTheResultIsWhole) {
  EXPECT_EQ(parse_number_int64("100k"), 100000);
  EXPECT_EQ(parse_number_int("1k"), 1000);
  EXPECT_EQ(parse_number_int("1.5k"), 1500);
  EXPECT_EQ(parse_number_int("-2Ki"), -2048);
  EXPECT_EQ(parse_number_int64("8Gi"), 8589934592LL);
  EXPECT_EQ(parse_number_int64("1GB"), 8000000000LL);
  EXPECT_EQ(parse_number_int64("9E"), 9000000000000000000LL);
  for (const char* bad : {"1.5", "1.0005k", "1m", "3Gi", "2.3Ki", "1k5", "k"})
    EXPECT_EQ(ConvertErrorOf([&] { parse_number_int(bad); }),
              "'" + std::string(bad) + "' is not a valid integer value")
        << bad;
  EXPECT_EQ(ConvertErrorOf([] { parse_number_int64("10E"); }), "'10E' is not a valid integer value");
}

TEST(OptionNumberTest, FloatsTakeThePointAndTheLocaleSeparator) {
  EXPECT_DOUBLE_EQ(parse_number_double("1.5", "."), 1.5);
  EXPECT_DOUBLE_EQ(parse_number_double("1.5", ","), 1.5);
  EXPECT_DOUBLE_EQ(parse_number_double("1,5", ","), 1.5);
  EXPECT_DOUBLE_EQ(parse_number_double("-0,25", ","), -0.25);
  EXPECT_DOUBLE_EQ(parse_number_double("1e3", ","), 1000.0);
  EXPECT_FLOAT_EQ(parse_number_float("0,7", ","), 0.7f);
  EXPECT_FLOAT_EQ(parse_number_float("+2.5", "."), 2.5f);
  // A separator of more than one byte (as some locales have) works the same way.
  EXPECT_DOUBLE_EQ(parse_number_double("3\xD9\xAB" "5", "\xD9\xAB"), 3.5);
}

TEST(OptionNumberTest, BadFloatsRaiseTheConversionError) {
  EXPECT_EQ(ConvertErrorOf([] { parse_number_double("1,5", "."); }),
            "'1,5' is not a valid floating point value");
  for (const char* bad : {"", "abc", "1.5x", "1,5.5", " 2", "1e999"})
    EXPECT_EQ(ConvertErrorOf([&] { parse_number_double(bad, ","); }),
              "'" + std::string(bad) + "' is not a valid floating point value")
        << bad;
  EXPECT_EQ(ConvertErrorOf([] { parse_number_float("1e40", "."); }),
            "'1e40' is not a valid floating point value");
}

// Under a locale with a decimal comma both forms are read; where no such locale is installed
// the separator injection above covers the rule.
TEST(OptionNumberTest, ReadsTheSeparatorOfTheCurrentLocale) {
  locale_t comma = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if ((comma = newlocale(LC_ALL_MASK, name, nullptr))) break;
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const locale_t previous = uselocale(comma);
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_DOUBLE_EQ(parse_number_double("2,25"), 2.25);
  EXPECT_DOUBLE_EQ(parse_number_double("2.25"), 2.25);
  EXPECT_FLOAT_EQ(parse_number_float("0,5"), 0.5f);
  uselocale(previous);
  freelocale(comma);
  // Back in the C locale a comma is no separator.
  EXPECT_THROW(parse_number_double("2,25"), EConvertError);
}

}  // namespace
