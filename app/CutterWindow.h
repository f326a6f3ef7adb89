// The Cutter window ("Cutter"): the source "Edit5" with "Open...", the group "Position" with
// the range bar, the preview button, "Begin:" "Edit1" and "End:" "Edit2" with their 200 ms
// step buttons and "Length:" "Label5", the group "Options" with "Fade In:" "Edit3",
// "Fade Out:" "Edit4" and the output format, and "Save to:" "Edit6" with "...", "Open" and
// "Cut", and a progress bar shown while a save runs. Its logic is TCutterState; the widgets
// show that state and hand the user's actions to it. A time or fade field whose text cannot
// be used is shown in red. The file and folder choosers are replaceable so that tests can
// drive the window without modal dialogs.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "app/CutterState.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;
class TFrmMain;
class TRangeBar;

class TFrmCut : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmCut(TFrmMain* main);
  ~TFrmCut() override;

  TCutterState& State() { return *FState; }
  std::function<std::string()> ChooseFile;
  std::function<std::string()> ChooseFolder;

  // The main window's "Cutter": shows the window, or loads the selection again when it is
  // already on screen.
  void ShowFromMain();
  void SyncFromState();

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildPosition();
  QWidget* BuildOptions();
  QToolButton* StepButton(const char* name, const QString& text, void (TCutterState::*step)(int),
                          int direction);
  void Run(const std::function<void()>& handler);

  void OnOpenFile();
  void OnBrowse();
  void OnOpen();

  TFrmMain* FMain;
  // The main window has been closed: the program is closing, and closes this window with it.
  bool FMainClosed = false;
  std::unique_ptr<TCutterState> FState;
  QLineEdit* FSource = nullptr;
  TRangeBar* FRange = nullptr;
  QToolButton* FPreview = nullptr;
  QLineEdit* FBegin = nullptr;
  QLineEdit* FEnd = nullptr;
  QLabel* FLength = nullptr;
  QCheckBox* FFadeIn = nullptr;
  QCheckBox* FFadeOut = nullptr;
  QLineEdit* FFadeInMs = nullptr;
  QLineEdit* FFadeOutMs = nullptr;
  QComboBox* FFormat = nullptr;
  QLineEdit* FFolder = nullptr;
  QProgressBar* FProgress = nullptr;
};
