// How the windows show an error that ends a handler: no exception may leave a Qt slot, so
// each handler runs through Guarded, which shows the error's text the way the platform's
// default exception report would (a message box). Tests replace the report to read the text.
#pragma once

#include <functional>
#include <string>

class QWidget;

using TErrorReport = std::function<void(QWidget* parent, const std::string& text)>;

// Installs `report` (an empty one restores the message box); returns the previous one.
TErrorReport SetErrorReport(TErrorReport report);
void ShowErrorReport(QWidget* parent, const std::string& text);

// Runs `handler`; whatever it throws is shown and swallowed.
void Guarded(QWidget* parent, const std::function<void()>& handler);
