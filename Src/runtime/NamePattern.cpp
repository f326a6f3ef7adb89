// How each kind of template expands, written as the widest set FFmpeg 5.1 may make of it, and
// the search for a name two sets share.
#include "Src/runtime/NamePattern.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using TItem = TNamePattern::TItem;
using TChars = std::bitset<256>;

TChars One(unsigned char c) {
  TChars s;
  s.set(c);
  return s;
}

TChars Digits() {
  TChars s;
  for (char c = '0'; c <= '9'; ++c) s.set(static_cast<unsigned char>(c));
  s.set('-');  // a negative start number writes its sign
  return s;
}

TChars AnyChar(bool slash) {
  TChars s;
  s.set();
  s.reset(0);
  if (!slash) s.reset('/');
  return s;
}

class TBuilder {
 public:
  void Char(unsigned char c) { items_.push_back({One(c), false}); }
  void Text(const std::string& s) {
    for (char c : s) Char(static_cast<unsigned char>(c));
  }
  // "%0Nd" prints at least N digits (at least one), more when the number is longer.
  void Number(int width) {
    for (int i = 0; i < (width > 1 ? width : 1); ++i) items_.push_back({Digits(), false});
    items_.push_back({Digits(), true});
  }
  void Any(bool slash) { items_.push_back({AnyChar(slash), true}); }
  void Set(const TChars& s, bool repeat) { items_.push_back({s, repeat}); }
  void Items(std::vector<TItem> items) {
    items_.insert(items_.end(), items.begin(), items.end());
  }
  std::vector<TItem> Take() { return std::move(items_); }

 private:
  std::vector<TItem> items_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// FFmpeg's numbered names, as av_get_frame_filename makes them: "%%" is a percent sign, "%Nd"
// a number of at least N digits, of which its 20-byte buffer keeps 19. Any other character
// after a "%", a width FFmpeg cannot count (a digit more once it reached 214748109), a second
// number where only one is taken, or no number at all fails the name. The image reader then
// opens what was made so far; the image writer (AMany) writes its first picture under the
// text itself.
void Sequence(const std::string& text, bool many, TBuilder& b) {
  constexpr int64_t kWidestCounted = 214748109;  // INT_MAX / 10 - 255
  constexpr int kDigitsKept = 19;
  TBuilder made;
  bool numbered = false, failed = false;
  for (size_t i = 0; i < text.size() && !failed; ++i) {
    if (text[i] != '%') {
      made.Char(static_cast<unsigned char>(text[i]));
      continue;
    }
    size_t p = i + 1;
    int64_t width = 0;
    for (; p < text.size() && IsDigit(text[p]) && !failed; ++p) {
      if (width >= kWidestCounted) failed = true;
      width = width * 10 + (text[p] - '0');
    }
    const char c = p < text.size() ? text[p] : '\0';
    if (failed) {
    } else if (c == '%') {
      made.Char('%');
    } else if (c == 'd' && (many || !numbered)) {
      numbered = true;
      made.Number(static_cast<int>(std::min<int64_t>(width, kDigitsKept)));
    } else {
      failed = true;
    }
    i = p;
  }
  if (many && (failed || !numbered)) {
    b.Text(text);
    return;
  }
  b.Items(made.Take());
}

// The bytes that continue a character in UTF-8: in a UTF-8 locale "?" and a bracket take
// one character, which may be several bytes.
TChars Continuation() {
  TChars s;
  for (int c = 0x80; c <= 0xBF; ++c) s.set(static_cast<size_t>(c));
  return s;
}

TChars Ascii() {
  TChars s;
  for (int c = 0; c < 0x80; ++c) s.set(static_cast<size_t>(c));
  return s;
}

// Where the brace group that opens before `from` has its next "," or its "}", as glob(3)
// looks for it: nested groups count, a backslash quotes the next character. npos when the
// group never closes (glob(3) then takes the brace as a plain character).
size_t NextBraceItem(const std::string& text, size_t from) {
  size_t depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (++i >= text.size()) return std::string::npos;
      continue;
    }
    if ((c == '}' && depth-- == 0) || (c == ',' && depth == 0)) return i;
    if (c == '{') ++depth;
  }
  return std::string::npos;
}

// The "}" that closes the brace group opened at `open`, or npos.
size_t BraceEnd(const std::string& text, size_t open) {
  size_t at = NextBraceItem(text, open + 1);
  while (at != std::string::npos && text[at] != '}') at = NextBraceItem(text, at + 1);
  return at;
}

// The end of the "[:name:]", "[=c=]" or "[.c.]" that starts at `at` inside a bracket (the
// index after its "]"), or npos when it is not closed and the "[" is an ordinary character.
size_t ClassEnd(const std::string& text, size_t at) {
  const char kind = text[at + 1];
  const size_t close = text.find(std::string(1, kind) + "]", at + 2);
  if (close == std::string::npos || text.find('/', at) < close) return std::string::npos;
  return close + 2;
}

// A bracket expression from `open` as fnmatch(3) reads it: "!" or "^" negates, the first
// character (even "]") is a member, a backslash quotes the next one, "a-z" is a byte range,
// a class takes (here) any character, negated or not. Sets *end to the index of its closing
// "]"; false when it never closes within its component (glob(3) cuts the text at each "/"
// first), and the "[" then matches itself.
bool Bracket(const std::string& text, size_t open, TChars* set, size_t* end) {
  size_t p = open + 1;
  const bool negate = p < text.size() && (text[p] == '!' || text[p] == '^');
  if (negate) ++p;
  TChars members;
  bool first = true, anyChar = false;
  while (p < text.size() && text[p] != '/') {
    unsigned char c = static_cast<unsigned char>(text[p]);
    if (c == ']' && !first) {
      if (negate) members = ~members;
      if (anyChar) members.set();
      members.reset('/');
      members.reset(0);
      *set = members;
      *end = p;
      return true;
    }
    first = false;
    if (c == '[' && p + 1 < text.size() && std::strchr(":=.", text[p + 1])) {
      const size_t after = ClassEnd(text, p);
      if (after != std::string::npos) {
        anyChar = true;
        p = after;
        continue;
      }
    }
    if (c == '\\') {
      if (++p >= text.size() || text[p] == '/') return false;
      c = static_cast<unsigned char>(text[p]);
    }
    ++p;
    if (p + 1 < text.size() && text[p] == '-' && text[p + 1] != ']') {
      size_t q = p + 1;
      if (text[q] == '\\' && q + 1 < text.size()) ++q;
      if (text[q] == '/') return false;
      const unsigned char last = static_cast<unsigned char>(text[q]);
      for (unsigned ch = c; ch <= last; ++ch) members.set(ch);
      p = q + 1;
      continue;
    }
    members.set(c);
  }
  return false;
}

// glob(3) as FFmpeg's image reader calls it (GLOB_BRACE, GLOB_NOCHECK, GLOB_NOMAGIC), one
// component at a time with fnmatch(3): "*" and "?" stay inside one component, a bracket takes
// one character of its set, a backslash quotes the next character, and a brace group (which
// may hold slashes) stands for any text. Without a match glob gives the text itself back,
// backslashes and all, which the caller adds (UnmatchedGlobName).
void Glob(const std::string& text, TBuilder& b) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      b.Char(static_cast<unsigned char>(text[++i]));
    } else if (c == '*') {
      b.Any(false);
    } else if (c == '?') {
      b.Set(AnyChar(false), false);
      b.Set(Continuation(), true);
    } else if (c == '{') {
      const size_t close = BraceEnd(text, i);
      if (close == std::string::npos) {
        b.Char('{');
        continue;
      }
      b.Any(true);
      i = close;
    } else if (c == '[') {
      TChars set;
      size_t close = 0;
      if (!Bracket(text, i, &set, &close)) {
        b.Char('[');
        continue;
      }
      b.Set(set, false);
      // A member beyond ASCII is a character of several bytes.
      if ((set & ~Ascii()).any()) b.Set(Continuation(), true);
      i = close;
    } else {
      b.Char(static_cast<unsigned char>(c));
    }
  }
}

// The image reader's test for its glob form: a "%" followed by a glob character.
bool PercentGlob(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    if (std::strchr("*?[]{}", text[i + 1])) return true;
  }
  return false;
}

// The glob the image reader makes of such a name: "%" before a glob character (or "%") takes
// that character as it is, every other glob character and backslash is quoted.
std::string PercentGlobToGlob(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 1 < text.size() && std::strchr("%*?[]{}", text[i + 1])) {
      out += text[++i];
    } else {
      if (std::strchr("\\*?[]{}", c)) out += '\\';
      out += c;
    }
  }
  return out;
}

// Each conversion, with its flags, width and modifiers, may print any text, slashes too ("%D");
// a number filled in afterwards ("%%04d" becomes "%04d" and then digits) is within it.
void Strftime(const std::string& text, TBuilder& b) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      b.Char(static_cast<unsigned char>(text[i]));
      continue;
    }
    size_t p = i + 1;
    while (p < text.size() && (IsDigit(text[p]) || std::strchr("%-_^#EO", text[p]))) ++p;
    b.Any(true);
    i = p < text.size() ? p : text.size() - 1;
  }
}

// "%Nd" is the segment's number, "%v" the variant's name or number; other "%" stay.
void StreamName(const std::string& text, TBuilder& b) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      size_t p = i + 1;
      int width = 0;
      while (p < text.size() && IsDigit(text[p]) && width < 100000) width = width * 10 + (text[p++] - '0');
      while (p < text.size() && IsDigit(text[p])) ++p;
      if (p < text.size() && text[p] == 'd') {
        b.Number(width);
        i = p;
        continue;
      }
      if (p < text.size() && text[p] == 'v') {
        b.Any(true);
        i = p;
        continue;
      }
    }
    b.Char(static_cast<unsigned char>(text[i]));
  }
}

bool SameNoCase(const std::string& text, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  if (text.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

// Where the DASH field that starts with the "$" at `at` ends (the index after its closing "$"),
// or npos when no field starts there: "$RepresentationID$", the writer's "$ext$", and
// "$Number", "$Bandwidth", "$Time" closed by "$" or by a one-digit "%0Nd$" width. The reader
// fills some of them in whatever their case: every case counts.
size_t FieldEnd(const std::string& text, size_t at) {
  for (const char* whole : {"$RepresentationID$", "$ext$"})
    if (SameNoCase(text, at, whole)) return at + std::strlen(whole);
  for (const char* name : {"$Number", "$Bandwidth", "$Time"}) {
    if (!SameNoCase(text, at, name)) continue;
    const size_t p = at + std::strlen(name);
    if (p < text.size() && text[p] == '$') return p + 1;
    if (text.compare(p, 2, "%0") == 0 && p + 2 < text.size() && IsDigit(text[p + 2]) &&
        text.compare(p + 3, 2, "d$") == 0)
      return p + 5;
  }
  return std::string::npos;
}

// Every field is filled with a number, an identifier or an extension: any text within one
// component. "$$" is a dollar sign; any other "$" stands for itself, as FFmpeg copies it.
void Template(const std::string& text, TBuilder& b) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$') {
      if (text.compare(i, 2, "$$") == 0) {
        b.Char('$');
        ++i;
        continue;
      }
      const size_t end = FieldEnd(text, i);
      if (end != std::string::npos) {
        b.Any(false);
        i = end - 1;
        continue;
      }
    }
    b.Char(static_cast<unsigned char>(text[i]));
  }
}

}  // namespace

std::string UnmatchedGlobName(const std::string& AText, TNameKind AKind) {
  if (AKind == TNameKind::nkGlob) return AText;
  if (AKind == TNameKind::nkGlobSequence && PercentGlob(AText)) return PercentGlobToGlob(AText);
  return "";
}

std::string LiteralInTemplate(const std::string& AText, TNameKind AKind) {
  const char special = AKind == TNameKind::nkTemplate ? '$'
                       : AKind == TNameKind::nkSequence || AKind == TNameKind::nkSequenceMany ? '%'
                                                                                              : 0;
  if (!special) return AText;
  std::string out;
  for (char c : AText) {
    out += c;
    if (c == special) out += c;
  }
  return out;
}

bool TNamePattern::Literal() const {
  for (const TItem& item : items)
    if (item.repeat || item.chars.count() != 1) return false;
  return true;
}

TNamePattern WithLastCharAs(const TNamePattern& A, char AChar) {
  TNamePattern out = A;
  std::vector<TItem>& items = out.items;
  if (items.empty()) return out;
  // The last character comes from the last single item or from the runs after it; with the
  // runs left empty it is that item's. Either way the name is the single items before it,
  // whatever the item and the runs give up to their last character, and AChar.
  size_t last = items.size();
  while (last > 0 && items[last - 1].repeat) --last;
  if (last > 0 && last == items.size()) {
    items.back() = {One(static_cast<unsigned char>(AChar)), false};
    return out;
  }
  if (last > 0) items[last - 1].repeat = true;
  items.push_back({One(static_cast<unsigned char>(AChar)), false});
  return out;
}

TNamePattern MakeNamePattern(const std::string& AText, TNameKind AKind) {
  TBuilder b;
  switch (AKind) {
    case TNameKind::nkPlain: b.Text(AText); break;
    case TNameKind::nkSequence: Sequence(AText, false, b); break;
    case TNameKind::nkSequenceMany: Sequence(AText, true, b); break;
    case TNameKind::nkGlob: Glob(AText, b); break;
    case TNameKind::nkGlobSequence:
      if (PercentGlob(AText))
        Glob(PercentGlobToGlob(AText), b);
      else
        Sequence(AText, false, b);
      break;
    case TNameKind::nkStrftime: Strftime(AText, b); break;
    case TNameKind::nkStreamName: StreamName(AText, b); break;
    case TNameKind::nkTemplate: Template(AText, b); break;
  }
  TNamePattern out;
  out.items = b.Take();
  out.text = AText;
  out.kind = AKind;
  return out;
}

// Both rows read the same name side by side: a state is how far each has come. A repeated
// item may be left at any time; a character moves each row past a single item or keeps it on
// a repeated one, and must be in both items' sets.
bool PatternsMeet(const TNamePattern& A, const TNamePattern& B) {
  const size_t n = A.items.size(), m = B.items.size();
  std::vector<char> seen((n + 1) * (m + 1), 0);
  std::vector<std::pair<size_t, size_t>> todo{{0, 0}};
  seen[0] = 1;
  auto visit = [&](size_t i, size_t j) {
    char& s = seen[i * (m + 1) + j];
    if (!s) {
      s = 1;
      todo.emplace_back(i, j);
    }
  };
  while (!todo.empty()) {
    const auto [i, j] = todo.back();
    todo.pop_back();
    if (i == n && j == m) return true;
    if (i < n && A.items[i].repeat) visit(i + 1, j);
    if (j < m && B.items[j].repeat) visit(i, j + 1);
    if (i < n && j < m && (A.items[i].chars & B.items[j].chars).any())
      visit(A.items[i].repeat ? i : i + 1, B.items[j].repeat ? j : j + 1);
  }
  return false;
}

TPatternFolder PatternFolder(const TNamePattern& A) {
  TPatternFolder out;
  size_t literal = 0;
  while (literal < A.items.size() && !A.items[literal].repeat && A.items[literal].chars.count() == 1)
    ++literal;
  size_t slash = std::string::npos;
  std::string text;
  for (size_t i = 0; i < literal; ++i) {
    char c = 0;
    for (size_t k = 1; k < 256; ++k)
      if (A.items[i].chars.test(k)) c = static_cast<char>(k);
    if (c == '/') slash = i;
    text += c;
  }
  for (size_t i = literal; i < A.items.size(); ++i)
    if (A.items[i].chars.test('/')) out.varies_below = true;
  if (slash == std::string::npos) return out;  // relative to the current folder, all of it
  out.folder = slash == 0 ? "/" : text.substr(0, slash);
  out.rest = slash + 1;
  return out;
}

TNamePattern Rebased(const TNamePattern& A, const std::string& AFolder, size_t ARest) {
  TBuilder b;
  b.Text(AFolder);
  if (AFolder.empty() || AFolder.back() != '/') b.Char('/');
  TNamePattern out;
  out.items = b.Take();
  out.items.insert(out.items.end(), A.items.begin() + static_cast<long>(ARest), A.items.end());
  out.text = A.text;
  out.kind = A.kind;
  return out;
}
