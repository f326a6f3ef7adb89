// The names a glob stands for, held against fnmatch(3), which glob(3) matches each component
// with: every name fnmatch takes is in the set, and the names it refuses stay out but for the
// few a case names as wider (a character class stands for any character here). The image reader's planes: each name with its last character replaced.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "Src/runtime/NamePattern.h"

namespace {

bool Holds(const std::string& glob, const std::string& name, TNameKind kind = TNameKind::nkGlob) {
  return PatternsMeet(MakeNamePattern(glob, kind), MakeNamePattern(name, TNameKind::nkPlain));
}

// The locale the image reader globs in is the program's: a UTF-8 one, where "?" and a bracket
// take one character of several bytes.
class TUtf8Locale {
 public:
  TUtf8Locale() : was_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C.UTF-8"); }
  ~TUtf8Locale() { std::setlocale(LC_ALL, was_.c_str()); }

 private:
  std::string was_;
};

TEST(GlobNamesTest, AGlobHoldsEveryNameFnmatchTakes) {
  TUtf8Locale utf8;
  struct Case {
    std::string glob;
    std::vector<std::string> names;
    std::vector<std::string> wider = {};
  } cases[] = {
      // A bracket that never closes is a "[" of its own; a quoted "]" does not close one.
      {"x[ab\\].png", {"x[ab].png", "xa.png", "xb.png", "x].png", "x\\.png", "x[ab\\].png"}},
      {"x[ab].png", {"xa.png", "xb.png", "x[ab].png", "x\\.png"}},
      {"x[a", {"x[a", "xa", "x"}},
      // A "]" first in a bracket is a member; "!" and "^" negate; ranges take quoted ends.
      {"[]a]", {"]", "a", "b", "[]a]"}},
      {"[!]a]", {"]", "a", "b"}},
      {"[^a]b", {"ab", "xb", "/b"}},
      {"[a-\\c]", {"a", "b", "c", "d", "\\"}},
      {"[]-b]", {"]", "^", "a", "b", "c"}},
      {"[[:digit:]]x", {"1x", "ax", "[x"}, {"ax", "[x"}},
      {"[[:nope]", {"[", ":", "n", "[[:nope]"}},
      // A backslash quotes the next character, in and out of brackets.
      {"a\\*b", {"a*b", "axb", "a\\*b"}},
      {"a\\[b]", {"a[b]", "ab"}},
      {"[\\]]x", {"]x", "\\x"}},
      // "*" and "?" stay within a component.
      {"*.png", {"a.png", "sub/a.png", ".png"}},
      {"d?/p", {"d1/p", "d//p"}},
      // A character of two bytes for "?" and for a bracket.
      {"a?b", {"a\xC3\xA9" "b", "axb", "a\xE2\x82\xAC" "b"}},
      {"[\xC3\xA9x]1", {"\xC3\xA9" "1", "x1", "y1"}},
      {"[!x]1", {"\xC3\xA9" "1", "x1"}},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.names) {
      SCOPED_TRACE(c.glob + " against " + name);
      const bool taken = fnmatch(c.glob.c_str(), name.c_str(), FNM_PATHNAME) == 0;
      const bool wider = std::find(c.wider.begin(), c.wider.end(), name) != c.wider.end();
      EXPECT_EQ(Holds(c.glob, name), taken || wider) << (taken ? "fnmatch takes it" : "fnmatch refuses it");
    }
  }
}

// Braces (which glob(3) expands before fnmatch sees the text) stand for any text, nested ones
// too; a brace that never closes, counting nesting and quotes, is a plain character.
TEST(GlobNamesTest, BracesStandForAnyTextUpToTheirMatchingClose) {
  struct Case {
    std::string glob, name;
    bool held;
  } cases[] = {
      {"{a,{b,c}}d.png", "cd.png", true},
      {"{a,b/c}.png", "b/c.png", true},
      {"{a,\\}b.png", "{a,}b.png", true},
      {"{a,\\}b.png", "ab.png", false},
      {"q{1,2}.png", "r1.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob + " against " + c.name);
    EXPECT_EQ(Holds(c.glob, c.name), c.held);
  }
}

// The planes of a ".y" name: every name of the set with its last character replaced, also
// where a number or a run ends the name (a "%" the reader cannot take cuts it short).
TEST(GlobNamesTest, ThePlanesOfANameReplaceItsLastCharacter) {
  using K = TNameKind;
  struct Case {
    std::string text;
    K kind;
    std::string name;
    bool held;
  } cases[] = {
      {"f%03d.y", K::nkSequence, "f001.U", true},
      {"f%03d.y", K::nkSequence, "f001.y", false},
      {"f%03d.y", K::nkSequence, "f0001U", false},
      // The name is "f" and a number ("f1", "f12"): its planes "fU", "f1U".
      {"f%d%x.y", K::nkSequence, "fU", true},
      {"f%d%x.y", K::nkSequence, "f1U", true},
      {"f%d%x.y", K::nkSequence, "f1", false},
      {"f*.y", K::nkGlob, "fab.U", true},
      {"f*.y", K::nkGlob, "fU", false},
      {"f*", K::nkGlob, "fU", true},
      {"f*", K::nkGlob, "U", true},  // the plane of "f"
      {"f*", K::nkGlob, "fab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " against " + c.name);
    EXPECT_EQ(PatternsMeet(WithLastCharAs(MakeNamePattern(c.text, c.kind), 'U'),
                           MakeNamePattern(c.name, K::nkPlain)),
              c.held);
  }
}

}  // namespace
