#include "app/MainWindow.h"
#include "app/CutterWindow.h"
#include "app/JoinWindow.h"
#include "app/TagsWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <exception>

#include "Src/runtime/FFLog.h"
#include "app/AboutWindow.h"
#include "app/AppPaths.h"
#include "app/ErrorReport.h"
#include "app/ShownText.h"
#include "app/SettingsDialog.h"

namespace {

const char* const kExtensions[] = {
    "3GP", "ASF", "AVI", "AVM", "AVS", "DAT", "FLV", "MKV", "MOV", "MP4", "MPEG", "MPG",
    "NSV", "OGM", "RM",  "RMVB", "TP", "TS",  "VOB", "WMV", "AAC", "AC3", "APE", "DTS",
    "FLAC", "M4A", "MKA", "MP2", "MP3", "MPA", "MPC", "OFR", "OGG", "RA", "TTA", "WAV", "WMA"};
constexpr int kFirstAudio = 20;

// Both spellings, because the file dialog compares patterns with case on Linux.
QString Patterns(int from, int to) {
  QStringList list;
  for (int i = from; i < to; ++i) {
    list << QStringLiteral("*.%1").arg(kExtensions[i]);
    list << QStringLiteral("*.%1").arg(QString(kExtensions[i]).toLower());
  }
  return list.join(' ');
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool opendir(const std::string& folder) {
  if (!FolderExists(folder)) {
    FFLogger().Log(nullptr, llError, "Cannot open \"" + folder + "\": it is not a folder.");
    return false;
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder)));
}

QString TFrmMain::OpenDialogFilter() {
  const int all = static_cast<int>(std::size(kExtensions));
  return QStringLiteral("Video/Audio/Picture Files (%1);;Video Files (%2);;Audio Files (%3);;All Files (*)")
      .arg(Patterns(0, all), Patterns(0, kFirstAudio), Patterns(kFirstAudio, all));
}

TFrmMain::TFrmMain(IConvertTasks& converter, const std::string& exeFolder, bool librariesInBackground,
                   QWidget* parent)
    : QMainWindow(parent), FLogger(std::make_unique<TFFLogger>(this)),
      FState(std::make_unique<TMainState>(converter)) {
  // Warnings and errors are worth a line on standard error; the rest is the log file's.
  FLogger->SetOnLog([](const void*, int, TLogLevel level, const std::string& msg) {
    if (level <= llWarning) std::fprintf(stderr, "cadenzo: %s\n", msg.c_str());
  });
  setObjectName("FrmMain");
  setWindowTitle("Cadenzo");
  BuildWidgets();
  setFixedSize(865, 470);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect s = screen->availableGeometry();
    move(s.x() + qRound((s.width() - width()) / 2.0), s.y() + qRound((s.height() - height()) / 2.0));
  }
  ChooseFiles = [this] {
    std::vector<std::string> files;
    for (const QString& f : QFileDialog::getOpenFileNames(this, "Open", QString(), OpenDialogFilter()))
      files.push_back(f.toStdString());
    return files;
  };
  ChooseFolder = [this] {
    return QFileDialog::getExistingDirectory(this, "Open", Q(FState->ConvertDir)).toStdString();
  };
  // An event changes its task's row only: a list of thousands is not shown again for it.
  converter.OnProgress = [this, inner = converter.OnProgress](const TTaskProgress& p) {
    inner(p);
    SyncChangedRows();
  };
  converter.OnTerminate = [this, inner = converter.OnTerminate](const TTaskEnd& e) {
    inner(e);
    SyncChangedRows();
  };
  FState->Startup(exeFolder, !librariesInBackground);
  FLoadOnShow = librariesInBackground;
  FAboutAction->setText(Q("About " + FState->appname));
  SyncFromState();
}

TFrmMain::~TFrmMain() = default;

void TFrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!FLoadOnShow) return;
  FLoadOnShow = false;
  FState->LoadLibrariesInBackground();
}

void TFrmMain::WaitForLibraries() {
  if (FState->LibrariesReady()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  // Repaints go on; clicks wait in the queue until the handler that waits has run.
  FState->WaitForLibraries([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
}

QToolButton* TFrmMain::AddToolButton(const char* name, const QString& text, int icon) {
  auto* b = new QToolButton;
  b->setObjectName(name);
  b->setText(text);
  b->setIcon(style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon)));
  b->setIconSize(QSize(32, 32));
  b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  b->setAutoRaise(true);
  b->setMinimumWidth(84);
  return b;
}

void TFrmMain::BuildWidgets() {
  auto* menu = menuBar();
  auto* fileMenu = menu->addMenu("&File");
  FAboutAction = fileMenu->addAction("About");
  QAction* closeAction = fileMenu->addAction("Close");
  auto* helpMenu = menu->addMenu("&Help");
  QAction* helpAction = helpMenu->addAction("Help");
  FAboutAction->setObjectName("actAbout");
  closeAction->setObjectName("actClose");
  helpAction->setObjectName("actHelp");
  addAction(FAboutAction);
  addAction(closeAction);
  addAction(helpAction);
  menu->hide();
  connect(FAboutAction, &QAction::triggered, this, [this] {
    if (FAbout) FAbout->show();
  });
  connect(closeAction, &QAction::triggered, this, &QWidget::close);
  connect(helpAction, &QAction::triggered, this, [this] {
    if (!FState->myURL.empty()) QDesktopServices::openUrl(QUrl(Q(FState->myURL)));
  });

  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(8, 4, 8, 8);

  auto* tools = new QHBoxLayout;
  tools->setSpacing(2);
  struct {
    const char* name;
    const char* text;
    QStyle::StandardPixmap icon;
    void (TFrmMain::*handler)();
  } const buttons[] = {
      {"btnAdd", "Add", QStyle::SP_FileDialogNewFolder, &TFrmMain::OnAdd},
      {"btnRemove", "Remove", QStyle::SP_DialogDiscardButton, &TFrmMain::OnRemove},
      {"btnRemoveAll", "Remove All", QStyle::SP_TrashIcon, &TFrmMain::OnRemoveAll},
      {"btnCutter", "Cutter", QStyle::SP_MediaSeekForward, &TFrmMain::OnCutter},
      {"btnMerger", "Merger", QStyle::SP_FileDialogListView, &TFrmMain::OnMerger},
      {"btnID3Editor", "ID3 Editor", QStyle::SP_FileDialogInfoView, &TFrmMain::OnID3Editor},
  };
  for (const auto& b : buttons) {
    QToolButton* button = AddToolButton(b.name, b.text, b.icon);
    connect(button, &QToolButton::clicked, this, [this, h = b.handler] { Guarded(this, [&] { (this->*h)(); }); });
    tools->addWidget(button);
    if (b.handler == &TFrmMain::OnAdd || b.handler == &TFrmMain::OnRemove || b.handler == &TFrmMain::OnRemoveAll)
      FListButtons.push_back(button);
  }
  tools->addStretch();
  column->addLayout(tools);

  FGrid = new QTableWidget(0, gcColumnCount);
  FGrid->setObjectName("Grid2");
  FGrid->setHorizontalHeaderLabels({"File name", "Duration", "Size (MB)", "Status", "", ""});
  FGrid->setColumnHidden(gcPath, true);
  FGrid->setColumnHidden(gcDone, true);
  FGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  FGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  FGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ShowCellsOnOneLine(FGrid);
  FGrid->verticalHeader()->setVisible(false);
  FGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  FGrid->verticalHeader()->setDefaultSectionSize(22);
  FGrid->horizontalHeader()->setSectionResizeMode(gcFileName, QHeaderView::Stretch);
  FGrid->setColumnWidth(gcDuration, 130);
  FGrid->setColumnWidth(gcSize, 100);
  FGrid->setColumnWidth(gcStatus, 110);
  column->addWidget(FGrid, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel("Output Format:"));
  FFormats = new QComboBox;
  FFormats->setObjectName("ComboBox1");
  FFormats->setMinimumWidth(110);
  bottom->addWidget(FFormats);
  auto* setting = new QPushButton("Setting");
  setting->setObjectName("btnSetting");
  bottom->addWidget(setting);
  bottom->addSpacing(16);
  bottom->addWidget(new QLabel("Save to:"));
  FOutputDir = new QLineEdit;
  FOutputDir->setObjectName("Edit7");
  FOutputDir->setReadOnly(true);
  bottom->addWidget(FOutputDir, 1);
  auto* browse = new QPushButton("...");
  browse->setObjectName("btnBrowse");
  browse->setFixedWidth(32);
  bottom->addWidget(browse);
  auto* open = new QPushButton("Open");
  open->setObjectName("btnOpen");
  bottom->addWidget(open);
  auto* convert = new QPushButton("Convert");
  convert->setObjectName("btnConvert");
  convert->setDefault(true);
  bottom->addWidget(convert);
  FListButtons.push_back(convert);
  column->addLayout(bottom);

  auto guard = [this](void (TFrmMain::*h)()) { return [this, h] { Guarded(this, [&] { (this->*h)(); }); }; };
  connect(setting, &QPushButton::clicked, this, guard(&TFrmMain::OnSetting));
  connect(browse, &QPushButton::clicked, this, guard(&TFrmMain::OnBrowse));
  connect(open, &QPushButton::clicked, this, guard(&TFrmMain::OnOpen));
  connect(convert, &QPushButton::clicked, this, guard(&TFrmMain::OnConvert));
  connect(FFormats, &QComboBox::currentIndexChanged, this,
          [this](int index) { Guarded(this, [&] { OnFormatChanged(index); }); });
  setCentralWidget(central);
  statusBar()->setObjectName("StatusBar");
  statusBar()->setSizeGripEnabled(false);
}

void TFrmMain::SyncFromState() {
  SyncFormats();
  FOutputDir->setText(Q(FState->ConvertDir));
  SyncGrid();
}

void TFrmMain::SyncFormats() {
  const QSignalBlocker block(FFormats);
  const auto& names = FState->FormatNames();
  if (FFormats->count() != static_cast<int>(names.size())) {
    FFormats->clear();
    for (const std::string& n : names) FFormats->addItem(Q(n));
  }
  FFormats->setCurrentIndex(FState->FormatIndex());
}

void TFrmMain::SyncGrid() {
  FState->TakeChangedRows();
  SyncRows(0, FState->Grid().RowCount());
}

void TFrmMain::SyncChangedRows() {
  const auto [first, last] = FState->TakeChangedRows();
  SyncRows(first, last);
}

void TFrmMain::SyncRows(int first, int last) {
  const TStringGrid& grid = FState->Grid();
  if (FGrid->rowCount() != grid.RowCount()) FGrid->setRowCount(grid.RowCount());
  for (int r = std::max(first, 0); r < std::min(last, grid.RowCount()); ++r) {
    const TGridRow& row = grid.Rows[static_cast<size_t>(r)];
    for (int c = 0; c < gcColumnCount; ++c) {
      QTableWidgetItem* item = FGrid->item(r, c);
      const QString text = Q(row.Cells[static_cast<size_t>(c)]);
      if (!item) {
        if (text.isEmpty()) continue;
        item = new QTableWidgetItem;
        if (c == gcDuration || c == gcSize) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        FGrid->setItem(r, c, item);
      }
      if (item->text() != text) item->setText(text);
      if (c == gcStatus) {
        const QString hint = BreakableText(Q(row.StatusHint));
        if (item->toolTip() != hint) item->setToolTip(hint);
      }
    }
  }
}

void TFrmMain::EnableListButtons(bool enabled) {
  for (QWidget* button : FListButtons) button->setEnabled(enabled);
}

void TFrmMain::RunBatch() {
  if (FState->Batch() == TMainState::TBatch::None) return SyncChangedRows();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  EnableListButtons(false);
  QEventLoop loop;
  FBatchLoop = &loop;
  struct Restore {
    TFrmMain* w;
    ~Restore() {
      w->FBatchLoop = nullptr;
      w->EnableListButtons(true);
      w->statusBar()->clearMessage();
      QApplication::restoreOverrideCursor();
    }
  } restore{this};
  std::exception_ptr failure;
  QTimer step;
  step.setInterval(0);
  connect(&step, &QTimer::timeout, this, [&] {
    bool more = false;
    try {
      more = FState->StepBatch(std::chrono::steady_clock::now() + StepTime);
    } catch (...) {
      failure = std::current_exception();
    }
    SyncChangedRows();
    statusBar()->showMessage(Q(FState->BatchText()));
    if (!more) loop.quit();
  });
  statusBar()->showMessage(Q(FState->BatchText()));
  step.start();
  loop.exec();
  step.stop();
  // The loop was left without the batch's end: the application is quitting.
  if (FState->Batch() != TMainState::TBatch::None) FState->CancelBatch();
  SyncChangedRows();
  if (failure) std::rethrow_exception(failure);
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  // A preparation cut short leaves no configured task and no output behind.
  if (FBatchLoop) {
    FState->CancelBatch();
    FBatchLoop->quit();
  }
  QMainWindow::closeEvent(event);
}

int TFrmMain::SelectedRow() const { return FGrid->currentRow(); }

void TFrmMain::ShowNotAvailable(const QString& window) {
  QMessageBox::information(this, "Cadenzo", window + " is not available yet.");
}

void TFrmMain::OnAdd() {
  WaitForLibraries();
  const std::vector<std::string> files = ChooseFiles();
  if (files.empty()) return;
  FState->BeginAdd(files);
  RunBatch();
}

void TFrmMain::OnRemove() {
  FState->RemoveRow(SelectedRow());
  SyncGrid();
}

void TFrmMain::OnRemoveAll() {
  FState->RemoveAll();
  SyncGrid();
}

void TFrmMain::OnCutter() {
  WaitForLibraries();
  // With no row selected the Cutter opens empty, and its own "Open..." picks a source.
  FState->getfilename = FState->RowPath(SelectedRow());
  if (!FCut) return ShowNotAvailable("The Cutter");
  FCut->ShowFromMain();
}

void TFrmMain::OnMerger() {
  WaitForLibraries();
  if (!FJoin) return ShowNotAvailable("The Merger");
  FJoin->show();
  FJoin->raise();
  FJoin->activateWindow();
}

void TFrmMain::OnID3Editor() {
  WaitForLibraries();
  const std::string path = FState->RowPath(SelectedRow());
  if (path.empty()) return;
  FState->getfilename = path;
  if (!FTags) return ShowNotAvailable("The ID3 editor");
  // Showing it again reloads the tag of the newly selected file.
  FTags->hide();
  FTags->show();
  FTags->raise();
  FTags->activateWindow();
}

void TFrmMain::OnSetting() {
  FState->sVideoProfile = FState->FormatText();
  if (FOption) {
    FOption->show();
    FOption->raise();
    FOption->activateWindow();
  }
}

void TFrmMain::OnFormatChanged(int index) {
  FState->SetFormatIndex(index);
  if (FOption) FOption->FormatChanged();
}

void TFrmMain::OnBrowse() {
  FState->SetConvertDir(ChooseFolder());
  FOutputDir->setText(Q(FState->ConvertDir));
}

void TFrmMain::OnOpen() { opendir(FState->ConvertDir); }

void TFrmMain::OnConvert() {
  WaitForLibraries();
  // Rows already marked stay visible even when the component refuses part way.
  struct Sync {
    TFrmMain* w;
    ~Sync() { w->SyncChangedRows(); }
  } sync{this};
  FState->BeginConvert();
  RunBatch();
}
