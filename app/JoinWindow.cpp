/*
 * Builds the Merger dialog over a TJoinState and keeps its widgets in step with it. The state's
 * OnChanged redraws the folder, grid and progress bar through SyncFromState. Each button runs one
 * On* handler inside Guarded, and the handler passes the user's choice to the state. The file and
 * folder choosers are std::function members that default to Qt dialogs here. A failed join
 * reported by the state is shown from a zero-delay timer.
 */
#include "app/JoinWindow.h"

#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ErrorReport.h"
#include "app/MainWindow.h"
#include "app/SaveRow.h"
#include "app/WindowPlacement.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Each extension is listed in both upper and lower case.
const char* const kAudioFilter =
    "Audio Files (*.AAC *.AC3 *.APE *.DTS *.FLAC *.M4A *.MKA *.MP2 *.MP3 *.MPA *.MPC *.OFR "
    "*.OGG *.RA *.TTA *.WAV *.WMA *.aac *.ac3 *.ape *.dts *.flac *.m4a *.mka *.mp2 *.mp3 *.mpa "
    "*.mpc *.ofr *.ogg *.ra *.tta *.wav *.wma);;All Files (*)";

}  // namespace

TFrmJoin::TFrmJoin(TFrmMain* main)
    : QDialog(main), FMain(main), FState(std::make_unique<TJoinState>(main->State())) {
  setObjectName("FrmJoin");
  setWindowTitle("Joiner");
  setFixedSize(702, 399);
  FState->OnChanged = [this] { SyncFromState(); };
  // Shown once the engine's report has been handled, not from inside it.
  FState->OnFailed = [this](const std::string& text) {
    // The text is captured by value, because the parameter refers to a string that may be gone
    // when the timer fires.
    QTimer::singleShot(0, this, [this, text] { ShowErrorReport(this, text); });
  };
  ChooseFiles = [this] {
    std::vector<std::string> out;
    // The list is empty when the dialog is cancelled, which OnAdd takes as nothing to add.
    for (const QString& f : QFileDialog::getOpenFileNames(this, "Open", QString(), kAudioFilter))
      out.push_back(f.toStdString());
    return out;
  };
  ChooseFolder = [this] {
    const QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Cancelling gives "", which SetJoinDir takes as keeping the current folder.
    return QFileDialog::getExistingDirectory(this, "Open", start).toStdString();
  };

  auto* root = new QVBoxLayout(this);
  auto* tools = new QHBoxLayout;
  // Name, text, icon and handler of each tool button; the loop below builds them all alike.
  struct {
    const char* name;
    const char* text;
    QStyle::StandardPixmap icon;
    void (TFrmJoin::*handler)();
  } buttons[] = {
      {"btnAdd", "Add", QStyle::SP_FileDialogNewFolder, &TFrmJoin::OnAdd},
      {"btnRemove", "Remove", QStyle::SP_DialogDiscardButton, &TFrmJoin::OnRemove},
  };
  for (const auto& b : buttons) {
    auto* button = new QToolButton;
    button->setObjectName(b.name);
    button->setText(b.text);
    button->setIcon(style()->standardIcon(b.icon));
    button->setIconSize(QSize(32, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setMinimumWidth(84);
    // The member pointer is copied into the lambda and called on this dialog inside Guarded.
    connect(button, &QToolButton::clicked, this, [this, h = b.handler] { Guarded(this, [&] { (this->*h)(); }); });
    tools->addWidget(button);
  }
  tools->addStretch();
  root->addLayout(tools);

  // The three columns follow TJoinColumn, so a state cell maps to the column of the same index.
  FGrid = new QTableWidget(0, 3);
  FGrid->setObjectName("Grid1");
  FGrid->setHorizontalHeaderLabels({"File name", "Duration", ""});
  FGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  FGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  FGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ShowCellsOnOneLine(FGrid);
  FGrid->verticalHeader()->setVisible(false);
  FGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  FGrid->setColumnWidth(1, 120);
  FGrid->setColumnHidden(2, true);  // the full path, kept out of sight
  root->addWidget(FGrid, 1);

  const TSaveRow save =
      AddSaveRow(root, "Edit9",
                 {{"btnBrowse", "...", [this] { Guarded(this, [this] { OnBrowse(); }); }},
                  {"btnOpen", "Open", [this] { Guarded(this, [this] { OnOpen(); }); }},
                  {"btnJoin", "Join", [this] { Guarded(this, [this] { OnJoin(); }); }}});
  FProgress = save.progress;
  FFolder = save.folder;
  SyncFromState();
  NoDefaultButton(this);
}

TFrmJoin::~TFrmJoin() = default;

void TFrmJoin::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // The dialog is centred over the main window again each time it becomes active.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) CentreOverMain(this, FMain);
}

void TFrmJoin::SyncFromState() {
  // The folder is read on every sync, because SetJoinDir changes it without calling OnChanged.
  FFolder->setText(Q(FMain->State().JoinDir));
  const TStringGrid& grid = FState->Grid();
  // The row count mirrors the state's grid, empty rows included.
  FGrid->setRowCount(grid.RowCount());
  for (int row = 0; row < grid.RowCount(); ++row)
    for (int col = jcFileName; col <= jcPath; ++col) {
      const QString text = Q(grid.Cell(col, row));
      QTableWidgetItem* item = FGrid->item(row, col);
      if (!item) {
        // Empty cells get no item; an existing item is still set, so a removed row's old text is
        // cleared.
        if (text.isEmpty()) continue;
        FGrid->setItem(row, col, item = new QTableWidgetItem);
      }
      item->setText(text);
    }
  FProgress->setVisible(FState->ProgressVisible());
  FProgress->setValue(FState->ProgressValue());
}

void TFrmJoin::OnAdd() {
  // The component refuses while a join runs; that text is what the user sees.
  FState->Encoder().ClearTasks();
  const std::vector<std::string> files = ChooseFiles();
  // A cancelled chooser changes nothing.
  if (files.empty()) return;
  FState->AddFiles(files);
}

// currentRow() is -1 without a selection, and RemoveRow ignores that.
void TFrmJoin::OnRemove() { FState->RemoveRow(FGrid->currentRow()); }

void TFrmJoin::OnBrowse() {
  FState->SetJoinDir(ChooseFolder());
  // SetJoinDir does not call OnChanged, so the folder field is refreshed here.
  SyncFromState();
}

void TFrmJoin::OnOpen() { opendir(FMain->State().JoinDir); }

void TFrmJoin::OnJoin() { FState->Join(); }
