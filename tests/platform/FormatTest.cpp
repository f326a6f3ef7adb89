#include <gtest/gtest.h>

#include <string>

#include "platform/Format.h"

using platform::Format;
using platform::FormatV;

// Lengths around the point where formatting leaves its stack buffer for the heap.
TEST(Format, TextsOfAnyLengthComeOutWhole) {
  for (size_t length : {0u, 1u, 1022u, 1023u, 1024u, 1025u, 9000u}) {
    const std::string body(length, 'x');
    const std::string text = Format("[%s|%d]", body.c_str(), 42);
    EXPECT_EQ(text, "[" + body + "|42]") << "length " << length;
  }
}

namespace {
// Formats the same arguments twice through one va_list: the second pass must see them too.
std::string Twice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  text += FormatV(format, args);
  va_end(args);
  return text;
}
}  // namespace

TEST(Format, FormatVLeavesTheArgumentsForTheCaller) {
  const std::string longText(3000, 'y');
  EXPECT_EQ(Twice("%s-%d;", "a", 7), "a-7;a-7;");
  EXPECT_EQ(Twice("%s;", longText.c_str()), longText + ";" + longText + ";");
}
