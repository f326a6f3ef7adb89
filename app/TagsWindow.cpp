/*
 * Builds the tags editor window around a TTagsEditor and copies text between the line edits and
 * the editor's fields. Each show loads the file named in the main window's state and copies its
 * fields and cover into the controls. Save copies the edits back, lets the editor write the file,
 * then shows what the editor now holds. File dialogs and message boxes are reached through
 * function members set in the constructor, and each button handler runs inside Guarded.
 */
#include "app/TagsWindow.h"

#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/ErrorReport.h"
#include "app/ShownText.h"
#include "app/MainWindow.h"
#include "app/WindowPlacement.h"
#include "platform/FileUtil.h"

// The cover picture, scaled with its aspect kept to whatever room the layout gives the
// control. The picture itself asks for no room: in a window of fixed size a large cover would
// otherwise push the control past its group and the buttons below over its edge.
class TCoverLabel : public QLabel {
 public:
  TCoverLabel() {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setAlignment(Qt::AlignCenter);
  }
  void SetPicture(const QImage& image) {
    FImage = image;
    Rescale();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // The pixmap is made for one size, so it is rescaled after every resize.
    Rescale();
  }

 private:
  void Rescale() {
    const QSize room = contentsRect().size();
    // With no image or no room the label is cleared instead of scaled.
    if (FImage.isNull() || room.isEmpty()) return clear();
    const qreal ratio = devicePixelRatioF();
    QPixmap picture = QPixmap::fromImage(
        FImage.scaled(room * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture.setDevicePixelRatio(ratio);
    setPixmap(picture);
  }

  QImage FImage;
};

TFrmTags::TFrmTags(TFrmMain* main) : QDialog(main), FMain(main) {
  setObjectName("FrmTags");
  setWindowTitle("Tags Editor");
  setFixedSize(703, 366);

  ChooseOpenPicture = [this] {
    return QFileDialog::getOpenFileName(this, "Open", QString(),
                                        "Pictures (*.jpg *.jpeg *.png *.bmp *.gif);;All Files (*)")
        .toStdString();
  };
  ChooseSavePicture = [this] {
    // The overwrite question is left to OnSavePicture, which asks it after the extension has been
    // changed.
    return QFileDialog::getSaveFileName(this, "Save", QString(), QString(), nullptr,
                                        QFileDialog::DontConfirmOverwrite)
        .toStdString();
  };
  ConfirmReplace = [this](const std::string& path) {
    return QMessageBox::question(this, "Tags Editor",
                                 BreakableText(QString::fromStdString(path)) + " already exists.\nReplace it?") ==
           QMessageBox::Yes;
  };
  ShowMessage = [this](const std::string& text) {
    QMessageBox::critical(this, "Tags Editor", BreakableText(QString::fromStdString(text)), QMessageBox::Ok);
  };

  auto* root = new QVBoxLayout(this);
  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(new QLabel("Source file:"));
  FSource = new QLineEdit;
  FSource->setObjectName("Edit13");
  FSource->setReadOnly(true);
  sourceRow->addWidget(FSource);
  root->addLayout(sourceRow);

  auto* middle = new QHBoxLayout;
  auto* info = new QGroupBox("Information:");
  info->setObjectName("GroupBox1");
  auto* form = new QFormLayout(info);
  FTitle = AddField("Edit8");
  FArtist = AddField("Edit10");
  FAlbum = AddField("Edit11");
  FYear = AddField("Edit12");
  FGenre = AddField("Edit17");
  FTrack = AddField("Edit16");
  FURL = AddField("Edit18");
  FTDRC = AddField("Edit15");
  // TDRC is shown only; SyncToEditor never copies it back.
  FTDRC->setReadOnly(true);
  form->addRow("Title:", FTitle);
  form->addRow("Artist:", FArtist);
  form->addRow("Album:", FAlbum);
  form->addRow("Year:", FYear);
  form->addRow("Genre:", FGenre);
  form->addRow("Track:", FTrack);
  form->addRow("URL:", FURL);
  form->addRow("TDRC:", FTDRC);
  middle->addWidget(info, 3);

  auto* cover = new QGroupBox("Album Cover Picture:");
  cover->setObjectName("GroupBox2");
  auto* coverColumn = new QVBoxLayout(cover);
  FPicture = new TCoverLabel;
  FPicture->setObjectName("ImageControl1");
  FPicture->setMinimumSize(120, 120);
  FPicture->setFrameShape(QFrame::StyledPanel);
  coverColumn->addWidget(FPicture, 1);
  struct {
    const char* name;
    const char* text;
    void (TFrmTags::*handler)();
  } pictureButtons[] = {
      {"btnDeleteAPIC", "Delete this APIC", &TFrmTags::OnDeletePicture},
      {"btnSaveAPIC", "Save APIC to file...", &TFrmTags::OnSavePicture},
      {"btnAddAPIC", "Add APIC from file...", &TFrmTags::OnAddPicture},
  };
  for (const auto& b : pictureButtons) {
    auto* button = new QPushButton(b.text);
    button->setObjectName(b.name);
    // The member pointer is copied into the lambda, because the array is gone once the constructor
    // returns.
    connect(button, &QPushButton::clicked, this, [this, h = b.handler] { Guarded(this, [&] { (this->*h)(); }); });
    coverColumn->addWidget(button);
  }
  middle->addWidget(cover, 2);
  root->addLayout(middle, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  auto* save = new QPushButton("Save");
  save->setObjectName("btnSave");
  connect(save, &QPushButton::clicked, this, [this] { Guarded(this, [this] { OnSave(); }); });
  bottom->addWidget(save);
  root->addLayout(bottom);
  NoDefaultButton(this);
}

QLineEdit* TFrmTags::AddField(const char* name) {
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  return edit;
}

void TFrmTags::showEvent(QShowEvent* event) {
  const std::string file = FMain->State().getfilename;
  FSource->setText(QString::fromStdString(file));
  // Cleared first because LoadMP3 returns without clearing when the file's tag cannot be read,
  // which would otherwise leave the previous file's fields shown.
  FEditor.ClearDatav2();
  FEditor.LoadMP3(file);
  SyncFromEditor();
  CentreOverMain(this, FMain);
  QDialog::showEvent(event);
}

void TFrmTags::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) CentreOverMain(this, FMain);
}

void TFrmTags::SyncFromEditor() {
  const TTagFields& f = FEditor.Fields;
  const std::pair<QLineEdit*, const std::string*> fields[] = {
      {FTitle, &f.Title}, {FArtist, &f.Artist}, {FAlbum, &f.Album}, {FYear, &f.Year},
      {FGenre, &f.Genre}, {FTrack, &f.Track},   {FURL, &f.URL},     {FTDRC, &f.TDRC},
  };
  for (const auto& [edit, text] : fields) edit->setText(QString::fromStdString(*text));
  ShowPicture();
}

void TFrmTags::SyncToEditor() {
  TTagFields& f = FEditor.Fields;
  f.Title = FTitle->text().toStdString();
  f.Artist = FArtist->text().toStdString();
  f.Album = FAlbum->text().toStdString();
  f.Year = FYear->text().toStdString();
  f.Genre = FGenre->text().toStdString();
  f.Track = FTrack->text().toStdString();
  // TDRC is left out; the editor never writes it.
  f.URL = FURL->text().toStdString();
}

void TFrmTags::ShowPicture() {
  const std::string& bytes = FEditor.CoverBytes();
  QImage image;
  if (!bytes.empty())
    image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  FPicture->SetPicture(image);
}

void TFrmTags::OnSave() {
  SyncToEditor();
  // Saves to the path shown in the source field, the file loaded when the window was shown.
  const int code = FEditor.Save(FSource->text().toStdString());
  // On a nonzero code the controls keep the user's edits, so they can be saved again.
  if (code != 0) return ShowMessage(TTagsEditor::SaveErrorText(code));
  // A save that took the tag out leaves the editor holding the file as it now is.
  SyncFromEditor();
}

void TFrmTags::OnDeletePicture() {
  // The result is not needed: ShowPicture clears the label when the editor holds no cover bytes.
  FEditor.DeleteShownPicture();
  ShowPicture();
}

void TFrmTags::OnSavePicture() {
  const std::string chosen = ChooseSavePicture();
  if (chosen.empty()) return;
  const std::string target = FEditor.PictureFileName(chosen);
  // Empty when no picture is shown, so nothing is asked or written.
  if (target.empty()) return;
  // The extension is added first, so the question is about the file really written.
  if (platform::FileExists(target) && !ConfirmReplace(target)) return;
  if (!FEditor.SavePictureTo(target)) ShowMessage("Cannot write " + target + ".");
}

void TFrmTags::OnAddPicture() {
  const std::string file = ChooseOpenPicture();
  if (file.empty()) return;
  // On failure the editor shows the cover again, so ShowPicture shows whatever it now holds.
  FEditor.AddPictureFromFile(file);
  ShowPicture();
}
