/*
 * Builds the Cutter dialog and keeps it a pure view of TCutterState. Every user action goes
 * through Run, which calls the matching state method inside Guarded and then redraws the whole
 * window with SyncFromState. The state also calls SyncFromState through OnChanged, so a change may
 * redraw twice; the redraw only sets what differs or blocks signals, so it never feeds back into
 * the state. Failures the state reports later go through OnFailed and are shown from a zero-delay
 * timer. An event filter on the main window notes its close, so reject can tell Closed whether the
 * user or the program closed the Cutter.
 */
#include "app/CutterWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ErrorReport.h"
#include "app/MainWindow.h"
#include "app/RangeBar.h"
#include "app/SaveRow.h"
#include "app/WindowPlacement.h"

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Sets a field's text only when it differs, so that the caret of a field being typed in
// stays where it is.
void SetText(QLineEdit* edit, const std::string& text) {
  // setText emits textChanged but not textEdited, and the fields forward only textEdited, so this
  // never reaches the state's setters.
  if (edit->text() != Q(text)) edit->setText(Q(text));
}

void ShowValid(QLineEdit* edit, bool valid) {
  // An empty style sheet and tooltip restore the normal look once the value is valid again.
  edit->setStyleSheet(valid ? QString() : QStringLiteral("QLineEdit { background: #ffd0d0; color: #a00000; }"));
  edit->setToolTip(valid ? QString() : QStringLiteral("Not a valid value"));
}

}  // namespace

TFrmCut::TFrmCut(TFrmMain* main)
    : QDialog(main), FMain(main), FState(std::make_unique<TCutterState>(main->State())) {
  setObjectName("FrmCut");
  setWindowTitle("Cutter");
  // Lets eventFilter see the main window's Close event before this dialog is closed with the
  // program.
  main->installEventFilter(this);
  FState->OnChanged = [this] { SyncFromState(); };
  // Shown once the engine's report has been handled, not from inside it.
  FState->OnFailed = [this](const std::string& text) {
    // The text is captured by value because the reference may not outlive the engine's report;
    // with this as context, Qt drops the call if the window is gone first.
    QTimer::singleShot(0, this, [this, text] { ShowErrorReport(this, text); });
  };
  // Both choosers return "" when the dialog is cancelled, and OnOpenFile and SetOutputDir treat ""
  // as cancelled.
  ChooseFile = [this] {
    return QFileDialog::getOpenFileName(this, "Open", QString(), TFrmMain::OpenDialogFilter()).toStdString();
  };
  ChooseFolder = [this] {
    const QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileDialog::getExistingDirectory(this, "Open", start).toStdString();
  };

  auto* root = new QVBoxLayout(this);
  root->setSpacing(14);
  auto* source = new QHBoxLayout;
  source->addWidget(new QLabel("Source File:"));
  FSource = new QLineEdit;
  FSource->setObjectName("Edit5");
  FSource->setReadOnly(true);
  source->addWidget(FSource, 1);
  auto* open = new QPushButton("Open...");
  open->setObjectName("btnOpenFile");
  connect(open, &QPushButton::clicked, this, [this] { Run([this] { OnOpenFile(); }); });
  source->addWidget(open);
  root->addLayout(source);

  // The window's height is fixed: the room left over goes evenly between the sections.
  root->addStretch(1);
  root->addWidget(BuildPosition());
  root->addStretch(1);
  root->addWidget(BuildOptions());
  root->addStretch(1);

  // AddSaveRow gives back the folder field and progress bar that SyncFromState fills; an error
  // thrown by Cut is shown by Run.
  const TSaveRow save = AddSaveRow(root, "Edit6",
                                   {{"btnBrowse", "...", [this] { Run([this] { OnBrowse(); }); }},
                                    {"btnOpen", "Open", [this] { Run([this] { OnOpen(); }); }},
                                    {"btnCut", "Cut", [this] { Run([this] { FState->Cut(); }); }}});
  FProgress = save.progress;
  FFolder = save.folder;
  setFixedSize(726, 416);
  // All widget pointers are set by now, so the first redraw shows the state's defaults, such as
  // "00:00:00.000" and "2000".
  SyncFromState();
  NoDefaultButton(this);
}

TFrmCut::~TFrmCut() = default;

QToolButton* TFrmCut::StepButton(const char* name, const QString& text, void (TCutterState::*step)(int),
                                 int direction) {
  auto* button = new QToolButton;
  button->setObjectName(name);
  button->setText(text);
  button->setToolTip(direction > 0 ? "+200 ms" : "-200 ms");
  // Holding the button emits clicked again and again, and each click moves the time by one
  // kStepMs.
  button->setAutoRepeat(true);
  button->setFixedWidth(28);
  connect(button, &QToolButton::clicked, this, [this, step, direction] {
    // Run calls the handler before it returns, so capturing by reference reaches the outer
    // lambda's copies of step and direction while they still exist.
    Run([&] { (FState.get()->*step)(direction); });
  });
  return button;
}

QWidget* TFrmCut::BuildPosition() {
  auto* group = new QGroupBox("Position");
  auto* column = new QVBoxLayout(group);
  auto* bar = new QHBoxLayout;
  FRange = new TRangeBar;
  FRange->setObjectName("RangeBar1");
  // The bar's maximum equals kSteps, so a bar position and a state step are the same number.
  FRange->SetMaximum(TCutterState::kSteps);
  connect(FRange, &TRangeBar::beginDragged, this, [this](int step) { Run([&] { FState->SetBeginStep(step); }); });
  connect(FRange, &TRangeBar::endDragged, this, [this](int step) { Run([&] { FState->SetEndStep(step); }); });
  bar->addWidget(FRange, 1);
  FPreview = new QToolButton;
  FPreview->setObjectName("btnPreview");
  FPreview->setIconSize(QSize(24, 24));
  FPreview->setFixedSize(36, 36);
  connect(FPreview, &QToolButton::clicked, this, [this] { Run([this] { FState->TogglePreview(); }); });
  bar->addWidget(FPreview);
  column->addLayout(bar);

  auto* times = new QHBoxLayout;
  // edit is a reference to the member pointer, so FBegin and FEnd are set here; set is the state
  // setter the field's edits go to.
  auto timeField = [&](const char* label, const char* name, QLineEdit*& edit,
                       void (TCutterState::*set)(const std::string&)) {
    times->addWidget(new QLabel(label));
    edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setFixedWidth(100);
    // Leaves room beyond the 12 characters of "HH:MM:SS.mmm", so a text that is too long stays
    // visible as typed and is marked invalid rather than cut off.
    edit->setMaxLength(16);
    // textEdited fires only for the user's typing, so the texts SyncFromState writes do not come
    // back here.
    connect(edit, &QLineEdit::textEdited, this, [this, set](const QString& text) {
      Run([&] { (FState.get()->*set)(text.toStdString()); });
    });
    times->addWidget(edit);
  };
  timeField("Begin:", "Edit1", FBegin, &TCutterState::SetBeginText);
  times->addWidget(StepButton("btnBeginDown", "-", &TCutterState::StepBegin, -1));
  times->addWidget(StepButton("btnBeginUp", "+", &TCutterState::StepBegin, +1));
  times->addSpacing(24);
  timeField("End:", "Edit2", FEnd, &TCutterState::SetEndText);
  times->addWidget(StepButton("btnEndDown", "-", &TCutterState::StepEnd, -1));
  times->addWidget(StepButton("btnEndUp", "+", &TCutterState::StepEnd, +1));
  times->addSpacing(24);
  times->addWidget(new QLabel("Length:"));
  FLength = new QLabel;
  FLength->setObjectName("Label5");
  FLength->setMinimumWidth(100);
  times->addWidget(FLength);
  times->addStretch();
  column->addLayout(times);
  return group;
}

QWidget* TFrmCut::BuildOptions() {
  auto* group = new QGroupBox("Options");
  auto* row = new QHBoxLayout(group);
  auto fade = [&](const char* label, const char* check, const char* name, QCheckBox*& box, QLineEdit*& edit,
                  void (TCutterState::*setChecked)(bool), void (TCutterState::*setText)(const std::string&)) {
    box = new QCheckBox(label);
    box->setObjectName(check);
    row->addWidget(box);
    edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setFixedWidth(60);
    edit->setMaxLength(9);
    row->addWidget(edit);
    row->addWidget(new QLabel("ms"));
    row->addSpacing(16);
    // toggled also fires for setChecked from code; SyncFromState blocks it there, so only the
    // user's clicks reach the state.
    connect(box, &QCheckBox::toggled, this, [this, setChecked](bool on) { Run([&] { (FState.get()->*setChecked)(on); }); });
    connect(edit, &QLineEdit::textEdited, this, [this, setText](const QString& text) {
      Run([&] { (FState.get()->*setText)(text.toStdString()); });
    });
  };
  fade("Fade In:", "chkFadeIn", "Edit3", FFadeIn, FFadeInMs, &TCutterState::SetFadeIn, &TCutterState::SetFadeInText);
  fade("Fade Out:", "chkFadeOut", "Edit4", FFadeOut, FFadeOutMs, &TCutterState::SetFadeOut,
       &TCutterState::SetFadeOutText);
  row->addStretch();
  row->addWidget(new QLabel("Output Format:"));
  FFormat = new QComboBox;
  FFormat->setObjectName("cbFormat");
  // The item order must match TFormat (ofMP3 0, ofWAV 1, ofM4R 2), because the index is handed to
  // SetFormatIndex as it is.
  FFormat->addItems({"MP3", "WAV", "M4R"});
  connect(FFormat, &QComboBox::currentIndexChanged, this,
          [this](int index) { Run([&] { FState->SetFormatIndex(index); }); });
  row->addWidget(FFormat);
  return group;
}

void TFrmCut::Run(const std::function<void()>& handler) {
  Guarded(this, handler);
  // A refused handler changed nothing in the state, but the widget may show what was typed.
  SyncFromState();
}

void TFrmCut::SyncFromState() {
  // Pulls every shown value from the state, so it can run any number of times, including twice for
  // one action.
  const TCutterState& s = *FState;
  SetText(FSource, s.LInFileName());
  SetText(FFolder, s.OutputDir());
  FRange->setEnabled(s.RangeEnabled());
  FRange->SetRange(s.BeginStep(), s.EndStep());
  FRange->SetPosition(s.PositionStep());
  // Only a playing preview has a position worth a line across the range.
  FRange->SetPositionVisible(s.isPlay());
  FPreview->setIcon(style()->standardIcon(s.isPlay() ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
  FPreview->setToolTip(s.isPlay() ? "Stop" : "Play the range");
  SetText(FBegin, s.BeginText());
  SetText(FEnd, s.EndText());
  ShowValid(FBegin, s.BeginValid());
  ShowValid(FEnd, s.EndValid());
  FLength->setText(Q(s.LengthText()));
  {
    // Without the blockers, setChecked and setCurrentIndex would emit toggled and
    // currentIndexChanged, run the state setters again and redraw from inside the redraw.
    const QSignalBlocker b1(FFadeIn), b2(FFadeOut), b3(FFormat);
    FFadeIn->setChecked(s.FadeIn());
    FFadeOut->setChecked(s.FadeOut());
    FFormat->setCurrentIndex(s.FormatIndex());
  }
  // A fade's milliseconds can be edited only while its box is checked.
  FFadeInMs->setEnabled(s.FadeIn());
  FFadeOutMs->setEnabled(s.FadeOut());
  SetText(FFadeInMs, s.FadeInText());
  SetText(FFadeOutMs, s.FadeOutText());
  ShowValid(FFadeInMs, s.FadeInValid());
  ShowValid(FFadeOutMs, s.FadeOutValid());
  FProgress->setVisible(s.ProgressVisible());
  FProgress->setValue(s.ProgressValue());
}

void TFrmCut::ShowFromMain() {
  // A hidden window loads the selection through showEvent; a visible one calls Shown directly, so
  // either path calls it once.
  if (!isVisible()) {
    show();  // the show event loads the selection
  } else {
    Run([this] { FState->Shown(); });
  }
  raise();
  activateWindow();
}

void TFrmCut::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Run([this] { FState->Shown(); });
}

void TFrmCut::reject() {
  // Closing the window and Escape both end here, and so does the program's close: once its
  // main window has gone, the application closes the windows left as it quits.
  const auto by = FMainClosed ? TCutterState::TCloser::Program : TCutterState::TCloser::Cutter;
  // The preview and any save are stopped before the dialog hides, and a failure here is shown by
  // Run.
  Run([this, by] { FState->Closed(by); });
  QDialog::reject();
}

bool TFrmCut::eventFilter(QObject* watched, QEvent* event) {
  // Only records the close; the event is passed on, so the main window still closes.
  if (watched == FMain && event->type() == QEvent::Close) FMainClosed = true;
  return QDialog::eventFilter(watched, event);
}

void TFrmCut::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Each time the Cutter becomes the active window, CentreOverMain places it relative to the main
  // window.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) CentreOverMain(this, FMain);
}

void TFrmCut::OnOpenFile() {
  const std::string file = ChooseFile();
  // A cancelled choice loads nothing; a refused file is logged and reported through OnFailed, so
  // the returned false is not needed here.
  if (!file.empty()) FState->LoadMP3(file);
}

// A cancelled chooser passes "", which the state takes as cancelled while still saving OutputDir.
void TFrmCut::OnBrowse() { FState->SetOutputDir(ChooseFolder()); }

void TFrmCut::OnOpen() { opendir(FState->OutputDir()); }
