/*
 * Copies the text character by character, counting the run since the last space or "/". A
 * zero-width space goes before the 33rd character of a run.
 */
#include "app/ShownText.h"

namespace {

bool BreaksAfter(QChar c) { return c.isSpace() || c == u'/'; }

}  // namespace

QString BreakableText(const QString& text) {
  constexpr int kLongestRun = 32;
  QString out;
  out.reserve(text.size() + text.size() / kLongestRun);
  int run = 0;
  for (QChar c : text) {
    if (run == kLongestRun && !BreaksAfter(c)) {
      out += QChar(0x200B);
      run = 0;
    }
    out += c;
    run = BreaksAfter(c) ? 0 : run + 1;
  }
  return out;
}
