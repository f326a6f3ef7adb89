/*
 * Builds the settings dialog and moves audio choices between its four lists, the preset file and
 * the main window's state. On each show it takes the format from the main state and fills the
 * lists from the preset (GetProfile). It then selects what OK handed over before (ShowChoices),
 * and OK writes the selections back through SetProfile. FormatChanged refills an open dialog, and
 * the dialog recentres over the main window on each show and each activation.
 */
#include "app/SettingsDialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/MainWindow.h"
#include "app/PresetFile.h"
#include "app/WindowPlacement.h"

namespace {

QComboBox* NewList(const char* name) {
  auto* box = new QComboBox;
  box->setObjectName(name);
  box->setMinimumWidth(120);
  return box;
}

std::string SelectedText(const QComboBox* box) {
  // Index -1 (nothing selected) gives "" rather than the box's text.
  return box->currentIndex() < 0 ? std::string() : box->currentText().toStdString();
}

}  // namespace

TFrmOption::TFrmOption(TFrmMain* main) : QDialog(main), FMain(main) {
  setObjectName("FrmOption");
  setWindowTitle("Setting");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(false);
  setFixedSize(491, 235);

  auto* column = new QVBoxLayout(this);
  auto* profileRow = new QHBoxLayout;
  profileRow->addWidget(new QLabel("Profile:"));
  FProfile = new QLineEdit;
  FProfile->setObjectName("Edit1");
  FProfile->setReadOnly(true);
  // The format is only shown; it always comes from the main window's state.
  FProfile->setEnabled(false);
  profileRow->addWidget(FProfile, 1);
  column->addLayout(profileRow);

  auto* audio = new QGroupBox("Audio");
  audio->setObjectName("GroupBox1");
  auto* grid = new QGridLayout(audio);
  FCodec = NewList("ComboBox1");
  FSampleRate = NewList("ComboBox2");
  FBitRate = NewList("ComboBox3");
  FChannels = NewList("ComboBox4");
  grid->addWidget(new QLabel("Codec:"), 0, 0);
  grid->addWidget(FCodec, 0, 1);
  grid->setHorizontalSpacing(8);
  grid->setColumnMinimumWidth(2, 16);  // keeps the two columns of lists apart
  grid->addWidget(new QLabel("Sample Rate:"), 0, 3);
  grid->addWidget(FSampleRate, 0, 4);
  grid->addWidget(new QLabel("Bit Rate(kbps):"), 1, 0);
  grid->addWidget(FBitRate, 1, 1);
  grid->addWidget(new QLabel("Channel:"), 1, 3);
  grid->addWidget(FChannels, 1, 4);
  column->addWidget(audio);
  column->addStretch();

  auto* buttons = new QHBoxLayout;
  auto* defaults = new QPushButton("Default");
  defaults->setObjectName("btnDefault");
  auto* ok = new QPushButton("OK");
  ok->setObjectName("btnOK");
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("btnCancel");
  buttons->addWidget(defaults);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  column->addLayout(buttons);

  // Default refills the lists from the preset; the main window's state changes only on OK.
  connect(defaults, &QPushButton::clicked, this, &TFrmOption::GetProfile);
  connect(ok, &QPushButton::clicked, this, [this] {
    SetProfile();
    close();
  });
  connect(cancel, &QPushButton::clicked, this, &QWidget::close);
}

void TFrmOption::Fill(QComboBox* box, const TParamChoices& choices) {
  for (const std::string& v : choices.Values) box->addItem(QString::fromStdString(v));
  box->setCurrentIndex(choices.Selected);
}

void TFrmOption::GetProfile() {
  for (QComboBox* box : {FCodec, FSampleRate, FBitRate, FChannels}) {
    box->clear();
    // The lists are emptied first, so a preset file that cannot be loaded leaves four empty lists
    // with nothing selected, not the previous format's values.
    box->setCurrentIndex(-1);
  }
  pugi::xml_document doc;
  if (!doc.load_file(FMain->State().xmlFile.c_str())) return;
  const TAudioChoices c = ReadAudioChoices(doc, FProfile->text().toStdString());
  Fill(FCodec, c.Codec);
  Fill(FSampleRate, c.SampleRate);
  Fill(FBitRate, c.BitRate);
  Fill(FChannels, c.Channels);
}

void TFrmOption::ShowChoices() {
  const TMainState::TAudioChoice* c = FMain->State().ChoicesFor(FProfile->text().toStdString());
  // Null when OK never handed choices over for this format, so the preset's defaults chosen by
  // GetProfile stay selected.
  if (!c) return;
  // A value the preset no longer offers selects nothing, as an empty choice does.
  for (auto [box, text] : {std::pair{FCodec, &c->Codec}, {FSampleRate, &c->SampleRate},
                           {FBitRate, &c->BitRate}, {FChannels, &c->Channels}})
    box->setCurrentIndex(text->empty() ? -1 : box->findText(QString::fromStdString(*text), Qt::MatchExactly));
}

void TFrmOption::SetProfile() {
  // A list with nothing selected hands over "".
  FMain->State().ApplyAudioChoices(FProfile->text().toStdString(), SelectedText(FCodec),
                                   SelectedText(FSampleRate), SelectedText(FBitRate),
                                   SelectedText(FChannels));
}

void TFrmOption::FormatChanged() {
  // A hidden dialog does nothing here; it reads the format again when it is next shown.
  if (!isVisible()) return;
  FProfile->setText(QString::fromStdString(FMain->State().sVideoProfile));
  // No ShowChoices follows, so the lists show the new format's preset defaults.
  GetProfile();
}

void TFrmOption::showEvent(QShowEvent* event) {
  FProfile->setText(QString::fromStdString(FMain->State().sVideoProfile));
  GetProfile();
  // The lists must be filled first, because ShowChoices searches their items for the saved texts.
  ShowChoices();
  CentreOverMain(this, FMain);
  QDialog::showEvent(event);
}

void TFrmOption::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Recentres each time the dialog becomes the active window.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) CentreOverMain(this, FMain);
}
