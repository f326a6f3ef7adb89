// Splitting option strings into arguments.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "Src/runtime/FFOptions.h"

namespace {

struct TSplitCase {
  const char* label;
  const char* text;
  std::vector<std::string> args;  // without the extra empty entry
};

const TSplitCase kSplitCases[] = {
    {"plain words", "-vn -c:a libmp3lame", {"-vn", "-c:a", "libmp3lame"}},
    {"blanks and tabs repeated", "  a \t\t b   \t", {"a", "b"}},
    {"quoted blank", "a \"b c\" d", {"a", "b c", "d"}},
    {"escaped quote", "d\\\"e", {"d\"e"}},
    {"the three-argument example", "a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
    // Two backslashes before a quote: one backslash, and the quote opens a quoted part.
    {"even backslash run", "a\\\\\"b c\"", {"a\\b c"}},
    // Three backslashes before a quote: one backslash and a literal quote.
    {"odd backslash run", "a\\\\\\\"b c", {"a\\\"b", "c"}},
    {"four backslashes", "x\\\\\\\\\"y z\"", {"x\\\\y z"}},
    {"backslashes without quote stay", "c:\\dir\\\\f a\\", {"c:\\dir\\\\f", "a\\"}},
    {"doubled quote inside quotes", "\"a\"\"b\" c", {"a\"b", "c"}},
    {"doubled quote keeps quoting", "\"x \"\" y\"", {"x \" y"}},
    {"quote in the middle of a word", "ab\"c d\"ef g", {"abc def", "g"}},
    {"empty quotes make an empty argument", "\"\" x", {"", "x"}},
    {"unterminated quote runs to the end", "\"a b", {"a b"}},
    {"empty text", "", {}},
    {"blanks only", " \t ", {}},
    {"leading blank as the windows build it", " -vn -b:a 256k", {"-vn", "-b:a", "256k"}},
};

void PrintTo(const TSplitCase& c, std::ostream* os) { *os << c.label; }

class OptionSplitTest : public ::testing::TestWithParam<TSplitCase> {};

TEST_P(OptionSplitTest, GivesTheArgumentsAndOneEmptyEntryAtTheEnd) {
  const TSplitCase& c = GetParam();
  std::vector<std::string> expected = c.args;
  expected.emplace_back();

  TCommandLineArgs args(c.text);
  EXPECT_EQ(args.ToVector(), expected);
  EXPECT_EQ(args.argc(), static_cast<int>(c.args.size()));
  ASSERT_NE(args.argv()[args.argc()], nullptr);  // the extra entry is a text, not nil
  EXPECT_STREQ(args.argv()[args.argc()], "");
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionSplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(OptionSplitCounting, CountingPassSizesTheFillingPassExactly) {
  const char* text = "a \"b c\" d\\\"e";
  int numargs = -1;
  int numchars = -1;
  ParseCommandLine(text, nullptr, nullptr, numargs, numchars);
  EXPECT_EQ(numargs, 4);
  // "a", "b c", "d\"e" with their terminators and the empty extra entry.
  EXPECT_EQ(numchars, 2 + 4 + 4 + 1);

  // Guard bytes around the block show any write outside it.
  std::vector<char*> argv(numargs + 2, reinterpret_cast<char*>(1));
  std::vector<char> chars(numchars + 2, '#');
  int n2 = 0;
  int c2 = 0;
  ParseCommandLine(text, argv.data(), chars.data() + 1, n2, c2);
  EXPECT_EQ(n2, numargs);
  EXPECT_EQ(c2, numchars);
  EXPECT_EQ(chars.front(), '#');
  EXPECT_EQ(chars.back(), '#');
  EXPECT_EQ(argv[numargs], reinterpret_cast<char*>(1));
  EXPECT_STREQ(argv[1], "b c");
  EXPECT_STREQ(argv[3], "");
  EXPECT_EQ(argv[3], chars.data() + 1 + numchars - 1);
}

}  // namespace
