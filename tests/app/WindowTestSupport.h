// Driving the main window in tests: a window on a temporary home with the shipped presets,
// button clicks by object name, the list's cells, and the error report captured.
#pragma once

#include <QAbstractButton>
#include <QTableWidget>
#include <QtTest/QTest>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/ErrorReport.h"
#include "app/MainWindow.h"

namespace app_test {

struct TWindowFixture : ::testing::Test {
  TTempHome home;
  TFakeConverter conv;
  std::unique_ptr<TFrmMain> win;
  std::vector<std::string> errors;
  TErrorReport savedReport;

  void SetUp() override {
    savedReport = SetErrorReport([this](QWidget*, const std::string& text) { errors.push_back(text); });
    win = std::make_unique<TFrmMain>(conv, home.ExeFolder(ShippedProfile()));
  }
  void TearDown() override {
    win.reset();
    SetErrorReport(savedReport);
  }

  void Click(const char* name) {
    auto* b = win->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QTableWidget* Grid() { return win->findChild<QTableWidget*>("Grid2"); }
  std::string Cell(int row, int col) {
    QTableWidgetItem* item = Grid()->item(row, col);
    return item ? item->text().toStdString() : std::string();
  }
  std::string Hint(int row) {
    QTableWidgetItem* item = Grid()->item(row, gcStatus);
    return item ? item->toolTip().toStdString() : std::string();
  }
  void AddByDialog(const std::vector<std::string>& files) {
    win->ChooseFiles = [files] { return files; };
    Click("btnAdd");
  }
  void SelectRow(int row) { Grid()->setCurrentCell(row, 0); }
};

}  // namespace app_test
