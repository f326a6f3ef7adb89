// The Merger window ("Joiner"): the list "Grid1" of files to join with Add and Remove, the
// Merger folder "Edit9" with "...", "Open" and "Join", and a progress bar shown while a join
// runs. Its logic is TJoinState; the widgets show that state. The file and folder choosers
// are replaceable so that tests can drive the window without modal dialogs.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/JoinState.h"

class QLineEdit;
class QProgressBar;
class QTableWidget;
class TFrmMain;

class TFrmJoin : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmJoin(TFrmMain* main);
  ~TFrmJoin() override;

  TJoinState& State() { return *FState; }
  std::function<std::vector<std::string>()> ChooseFiles;
  std::function<std::string()> ChooseFolder;

  void SyncFromState();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void OnAdd();
  void OnRemove();
  void OnBrowse();
  void OnOpen();
  void OnJoin();

  TFrmMain* FMain;
  std::unique_ptr<TJoinState> FState;
  QTableWidget* FGrid = nullptr;
  QLineEdit* FFolder = nullptr;
  QProgressBar* FProgress = nullptr;
};
