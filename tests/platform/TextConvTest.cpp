/*
 * Checks the conversions between CP1252, UTF-8 and UTF-16, the last both in memory and as bytes of
 * either order. It covers round trips, the flag that reports loss, and what malformed input
 * becomes.
 */
#include <gtest/gtest.h>

#include "platform/TextConv.h"

using namespace platform;

TEST(TextConv, Cp1252MapsTheHighControlRangeToTypographicCharacters) {
  struct Case {
    std::string cp1252;
    std::string utf8;
  } cases[] = {
      {"\x80", "\xE2\x82\xAC"},          // euro sign
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"\x9F", "\xC5\xB8"},              // Y with diaeresis
      {"caf\xE9", "caf\xC3\xA9"},        // Latin-1 range is identity
      {"plain ASCII", "plain ASCII"},
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // undefined bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
    bool lossless = false;
    // The reverse conversion must give back the original bytes and report lossless, so the
    // undefined bytes must come back from their matching C1 code points.
    EXPECT_EQ(Utf8ToCp1252(c.utf8, &lossless), c.cp1252);
    EXPECT_TRUE(lossless);
  }
}

TEST(TextConv, CharactersOutsideCp1252BecomeQuestionMarks) {
  bool lossless = true;
  // lossless starts true, so the call must clear it. The whole three-byte character becomes one
  // '?'.
  EXPECT_EQ(Utf8ToCp1252("a\xE6\x97\xA5" "b", &lossless), "a?b");
  EXPECT_FALSE(lossless);
}

TEST(TextConv, Utf16RoundTripsNonBmpCharactersThroughSurrogates) {
  const std::string text = "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5";  // A é 日 🎵
  std::u16string u16 = Utf8ToUtf16(text);
  // A, é and 日 take one unit each; 🎵 takes a surrogate pair. 0x1F3B5 − 0x10000 = 0xF3B5; its high
  // ten bits 0x3C give 0xD83C and its low ten bits 0x3B5 give 0xDFB5.
  ASSERT_EQ(u16.size(), 5u);
  EXPECT_EQ(u16[3], 0xD83C);
  EXPECT_EQ(u16[4], 0xDFB5);
  EXPECT_EQ(Utf16ToUtf8(u16), text);

  for (bool be : {false, true}) {
    std::string bytes = Utf8ToUtf16Bytes(text, be);
    ASSERT_EQ(bytes.size(), 10u);
    // Each unit is two bytes, so there are ten. 'A' is 0x0041, so its first byte is 0x00
    // big-endian and 0x41 little-endian.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), be ? 0x00 : 0x41);
    EXPECT_EQ(Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), be), text);
  }
}

TEST(TextConv, MalformedInputBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800, u'b'}), "a" + fffd + "b");  // lone high
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), fffd);                           // lone low
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xC0\xAF")), fffd);                          // overlong
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("x\xE6\x97")), "x" + fffd);                   // truncated
  const uint8_t odd[] = {0x41, 0x00, 0x42};
  // A trailing odd byte is dropped with no replacement character.
  EXPECT_EQ(Utf16BytesToUtf8(odd, sizeof odd, false), "A");

  // U+FFFD is itself valid UTF-8; a surrogate encoded as UTF-8 is not.
  EXPECT_TRUE(IsValidUtf8("plain \xE6\x97\xA5 " + fffd));
  EXPECT_FALSE(IsValidUtf8("\xFF"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
}
