// The names a glob stands for, held against fnmatch(3), which glob(3) matches each component
// with: every name fnmatch takes is in the set, and the names it refuses stay out but for the
// few a case names as wider (a character class stands for any character here). The image reader's planes: each name with its last character replaced.
#include <fnmatch.h>
#include <glob.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// glob(3) itself on files made for it: every name it hands back for a glob is held, also where
// a bracket would span a "/" (glob cuts the text at each "/" before it matches) and where a
// brace group holds one.
TEST(GlobNamesTest, AGlobHoldsEveryNameGlobHandsBack) {
  TUtf8Locale utf8;
  char folder[] = "/tmp/cadenzo-globnames-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path root(folder);
  for (const char* name : {"x[a/foo]y", "xay", "d1/p.png", "d2/q.png", "[ab]", "a", "b", "k1", "kx",
                           "q\\r", "n{1}"}) {
    std::filesystem::create_directories((root / name).parent_path());
    std::ofstream(root / name) << name;
  }
  const char* globs[] = {"x[a/*]y", "x[a/f*", "k[![:digit:]]", "k[[:digit:]]", "d?/*.png", "{a,x[a/foo]y}",
                         "[ab]", "\\[ab]", "*", "q\\\\r", "n{1}", "{k,x}*", "x[a\\/f]*"};
  size_t seen = 0;
  for (const char* glob : globs) {
    const std::string text = root.string() + "/" + glob;
    glob_t found{};
    if (::glob(text.c_str(), GLOB_BRACE, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        SCOPED_TRACE(std::string(glob) + " hands back " + found.gl_pathv[i]);
        EXPECT_TRUE(Holds(text, found.gl_pathv[i]));
        ++seen;
      }
    }
    globfree(&found);
  }
  EXPECT_GE(seen, 15u);
  std::filesystem::remove_all(root);
}

}  // namespace
