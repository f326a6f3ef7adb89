/*
 * Implements the text helpers: ASCII-only case folding and blank trimming, millisecond counts to
 * and from "H:MM:SS.mmm" texts, and the sentences that describe errors about a file.
 */
#include "app/TextUtil.h"

#include <cstdio>

namespace {
// Only A to Z are folded, so bytes outside ASCII must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// An all-blank text leaves b equal to e and yields an empty string.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string MsToTimeText(int64_t ms) {
  const bool negative = ms < 0;
  // Built on the unsigned magnitude so that the most negative count has one too.
  const uint64_t m = negative ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  char buf[48];
  // %.2 on an integer means at least two digits, so 3723004 ms gives "01:02:03.004" and -1500
  // gives "-00:00:01.500"; hours above 99 take more digits.
  std::snprintf(buf, sizeof buf, "%s%.2llu:%.2u:%.2u.%.3u", negative ? "-" : "",
                static_cast<unsigned long long>(m / 3600000), static_cast<unsigned>(m / 60000 % 60),
                static_cast<unsigned>(m / 1000 % 60), static_cast<unsigned>(m % 1000));
  return buf;
}

std::optional<int64_t> TimeTextToMs(std::string_view text) {
  const size_t colon = text.find(':');
  // More hour digits than this would overflow the millisecond count.
  if (colon == 0 || colon == std::string_view::npos || colon > 9) return std::nullopt;
  // ":MM:SS.mmm" is exactly ten characters after the hours; "1:02:03.004" has its colon at 1,
  // length 11, ':' at 4 and '.' at 7.
  if (text.size() != colon + 10 || text[colon + 3] != ':' || text[colon + 6] != '.')
    return std::nullopt;
  auto number = [&](size_t from, size_t count) -> std::optional<int64_t> {
    int64_t n = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  // A leading '-' fails the digit check, so the negative texts that MsToTimeText writes do not
  // read back.
  const auto hours = number(0, colon);
  const auto minutes = number(colon + 1, 2);
  const auto seconds = number(colon + 4, 2);
  const auto millis = number(colon + 7, 3);
  if (!hours || !minutes || !seconds || !millis || *minutes > 59 || *seconds > 59) return std::nullopt;
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + *millis;
}

std::string ReasonAfterPath(const std::string& message, const std::string& path) {
  const std::string lead = path + ": ";
  // rfind from position 0 only tests for the prefix: with path "/a.mp3", "/a.mp3: Read-only file
  // system" becomes "Read-only file system".
  return message.rfind(lead, 0) == 0 ? message.substr(lead.size()) : message;
}

std::string NoAudioText(const std::string& path, const std::string& reason) {
  return "\"" + path + "\" holds no audio that Cadenzo can read." + (reason.empty() ? "" : " Reason: " + reason);
}

std::string RingtoneLostText(const std::string& m4a, bool replaced, const std::string& work) {
  return "The ringtone " + m4a +
         (replaced ? " was replaced by another file during the " + work + "; that file is left as it is"
                   : " was removed or moved during the " + work) +
         ", and no .m4r was made.";
}
