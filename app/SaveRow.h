// The bottom of the Cutter and the Merger: a progress bar hidden until a save runs, then
// "Save to:" with the read-only output folder and the window's buttons in a row.
#pragma once

#include <functional>
#include <initializer_list>

class QLineEdit;
class QProgressBar;
class QVBoxLayout;

struct TSaveRowButton {
  const char* name;  // the button's object name
  const char* text;
  std::function<void()> clicked;
};

struct TSaveRow {
  QProgressBar* progress;
  QLineEdit* folder;
};

TSaveRow AddSaveRow(QVBoxLayout* root, const char* folderName,
                    std::initializer_list<TSaveRowButton> buttons);
