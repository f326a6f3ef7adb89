// Driving the main window in tests: a window on a temporary home with the shipped presets,
// button clicks by object name, the list's cells, the error report captured, and how far
// the text drawn in a cell reaches.
#pragma once

#include <QAbstractButton>
#include <QFontMetrics>
#include <QTableWidget>
#include <algorithm>
#include <cstdlib>
#include <map>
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

// How far right, as a share of the cell's width, the first line of text drawn in a cell of a
// list reaches: the cell as the window paints it. A name wrapped onto a second line shows
// here as a first line that ends early.
inline double InkRight(QTableWidget* grid, int row, int col) {
  const QRect rect = grid->visualRect(grid->model()->index(row, col));
  const QImage image = grid->viewport()->grab(rect).toImage().convertToFormat(QImage::Format_RGB32);
  // The background is the colour most of the cell has; the grid's lines lie on its edges.
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  const QRgb back = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  auto ink = [&](int x, int y) {
    const QRgb p = image.pixel(x, y);
    return std::abs(qRed(p) - qRed(back)) + std::abs(qGreen(p) - qGreen(back)) + std::abs(qBlue(p) - qBlue(back)) > 90;
  };
  int top = -1;
  for (int y = 1; y < image.height() - 1 && top < 0; ++y)
    for (int x = 1; x < image.width() - 1; ++x)
      if (ink(x, y)) {
        top = y;
        break;
      }
  if (top < 0) return 0;
  // Half a line of the list's font below the topmost ink: the letters of the first line reach
  // into it, those of a second line lie below it.
  const int bottom = std::min(image.height() - 1, top + QFontMetrics(grid->font()).height() / 2);
  int right = -1;
  for (int y = top; y < bottom; ++y)
    for (int x = right + 1; x < image.width() - 1; ++x)
      if (ink(x, y)) right = x;
  return double(right + 1) / image.width();
}

}  // namespace app_test
