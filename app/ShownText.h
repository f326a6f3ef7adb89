// Texts that name a file, made fit to be shown in a message box or a tooltip: a path can be
// one long run of letters that a label cannot break, so that its end (the file's name and
// the reason after it) would be cut at the box's edge or run off the screen. Tooltips wrap
// only where a line would be wider than the screen, and then at the same opportunities.
#pragma once

#include <QString>

// `text` with a zero-width break opportunity in every run of more than 32 characters that
// has no space or "/" to wrap at; texts without such a run come back unchanged.
QString BreakableText(const QString& text);
