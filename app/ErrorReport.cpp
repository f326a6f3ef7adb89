#include "app/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/ShownText.h"

namespace {

// Default report: a critical message box titled with the application's name.
void MessageBoxReport(QWidget* parent, const std::string& text) {
  QMessageBox::critical(parent, QApplication::applicationName(), BreakableText(QString::fromStdString(text)));
}

TErrorReport& Report() {
  // A function-local static, made on first use, holds the report that is currently installed.
  static TErrorReport report = MessageBoxReport;
  return report;
}

}  // namespace

TErrorReport SetErrorReport(TErrorReport report) {
  TErrorReport old = Report();
  // An empty report puts the message box back, so Report() is never empty.
  Report() = report ? std::move(report) : TErrorReport(MessageBoxReport);
  return old;
}

void ShowErrorReport(QWidget* parent, const std::string& text) { Report()(parent, text); }

void Guarded(QWidget* parent, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowErrorReport(parent, e.what());
  } catch (...) {
    ShowErrorReport(parent, "Unknown error.");
  }
}
