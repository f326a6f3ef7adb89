// The main window: toolbar (Add, Remove, Remove All, Cutter, Merger, ID3 Editor), the file
// list "Grid2", the format list "ComboBox1" with "Setting", the output folder "Edit7" with
// "..." and "Open", and "Convert". Its logic is TMainState; the widgets show that state and
// hand clicks to it. The file and folder choosers are replaceable so that tests can drive
// Add and "..." without a modal dialog.
// Add and Convert's preparation run as batches of the state (MainState.h) in steps between
// turns of the event loop: the handler returns once its batch is over, the window repaints
// and answers meanwhile, the status bar says how far the batch got, and Add, Remove, Remove
// All and Convert are disabled. Closing the window ends a batch; the window must not be
// destroyed while one runs.
#pragma once

#include <QMainWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainState.h"

class QComboBox;
class QLineEdit;
class QTableWidget;
class QToolButton;
class QPushButton;
class QAction;
class QEventLoop;
class TFFLogger;
class TfrmAbout;
class TFrmOption;
class TFrmTags;
class TFrmJoin;
class TFrmCut;

// Hands `folder` to the desktop's file manager; only an existing folder is opened. False
// (and logged) otherwise.
bool opendir(const std::string& folder);

class TFrmMain : public QMainWindow {
  Q_OBJECT

 public:
  // `converter` outlives the window. With `librariesInBackground` the media libraries load on
  // a worker thread from the moment the window is first shown, so that it appears and answers
  // at once; the buttons that need them (Add, Convert, Cutter, Merger, ID3 Editor) wait for
  // the load, with a wait cursor. Mapping a library holds the dynamic linker's locks, which
  // every new thread and every library Qt opens must take too: the windows that start threads
  // of their own are therefore built before the main window is shown.
  TFrmMain(IConvertTasks& converter, const std::string& exeFolder, bool librariesInBackground = false,
           QWidget* parent = nullptr);
  ~TFrmMain() override;

  TMainState& State() { return *FState; }
  // The other windows, created after this one (they read its state).
  void SetAboutWindow(TfrmAbout* about) { FAbout = about; }
  void SetOptionWindow(TFrmOption* option) { FOption = option; }
  void SetTagsWindow(TFrmTags* tags) { FTags = tags; }
  void SetJoinWindow(TFrmJoin* join) { FJoin = join; }
  void SetCutWindow(TFrmCut* cut) { FCut = cut; }

  // The files chosen for Add (empty: cancelled) and the folder for "..." ("" when cancelled).
  std::function<std::vector<std::string>()> ChooseFiles;
  std::function<std::string()> ChooseFolder;

  // Shows the state in the widgets again; called after every handler and event.
  void SyncFromState();

  // The open dialog's filter, in the file dialog's syntax.
  static QString OpenDialogFilter();

  // How long one step of a batch may work before the window serves its events again; a step
  // does one file at least, so zero makes one file a step. Well below a quarter of a second,
  // since a busy machine and the repaint between steps come on top of it.
  std::chrono::milliseconds StepTime{25};

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildWidgets();
  QToolButton* AddToolButton(const char* name, const QString& text, int icon);
  void SyncGrid();
  // Shows the rows that the state changed since it was last asked.
  void SyncChangedRows();
  void SyncRows(int first, int last);
  // Runs the batch the state has begun until it is over or the window closes.
  void RunBatch();
  void EnableListButtons(bool enabled);
  void SyncFormats();
  int SelectedRow() const;
  void ShowNotAvailable(const QString& window);
  // Returns once the media libraries are loaded; the wait cursor shows only while it waits.
  void WaitForLibraries();

  void OnAdd();
  void OnRemove();
  void OnRemoveAll();
  void OnCutter();
  void OnMerger();
  void OnID3Editor();
  void OnSetting();
  void OnFormatChanged(int index);
  void OnBrowse();
  void OnOpen();
  void OnConvert();

  std::unique_ptr<TFFLogger> FLogger;
  std::unique_ptr<TMainState> FState;
  TfrmAbout* FAbout = nullptr;
  TFrmOption* FOption = nullptr;
  TFrmTags* FTags = nullptr;
  TFrmJoin* FJoin = nullptr;
  TFrmCut* FCut = nullptr;
  QTableWidget* FGrid = nullptr;
  QComboBox* FFormats = nullptr;
  QLineEdit* FOutputDir = nullptr;
  QAction* FAboutAction = nullptr;
  std::vector<QWidget*> FListButtons;  // Add, Remove, Remove All, Convert
  QEventLoop* FBatchLoop = nullptr;    // while a batch runs
  bool FLoadOnShow = false;
};
