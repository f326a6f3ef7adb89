// The ID3 editor window: the tag of the file selected in the main window, its text fields,
// its cover picture (delete, save to a file, add from a file) and "Save". Its logic is
// TTagsEditor; the widgets show the editor's fields and hand the buttons to it. The file
// choosers, the replace question and the message box are replaceable so that tests can
// drive the window without modal dialogs.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "app/TagsEditor.h"

class QLineEdit;
class TCoverLabel;
class TFrmMain;

class TFrmTags : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmTags(TFrmMain* main);

  TTagsEditor& Editor() { return FEditor; }

  // A picture file to read ("" when cancelled).
  std::function<std::string()> ChooseOpenPicture;
  // The name to save the picture under ("" when cancelled); the dialog itself does not ask
  // about replacing, since the extension is only known afterwards.
  std::function<std::string()> ChooseSavePicture;
  // Whether an existing file may be replaced.
  std::function<bool(const std::string& path)> ConfirmReplace;
  // The error message dialog with one OK button.
  std::function<void(const std::string& text)> ShowMessage;

  // Shows the editor's fields and picture in the widgets.
  void SyncFromEditor();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QLineEdit* AddField(const char* name);
  void SyncToEditor();
  void ShowPicture();

  void OnSave();
  void OnDeletePicture();
  void OnSavePicture();
  void OnAddPicture();

  TFrmMain* FMain;
  TTagsEditor FEditor;
  QLineEdit* FSource = nullptr;
  QLineEdit* FTitle = nullptr;
  QLineEdit* FArtist = nullptr;
  QLineEdit* FAlbum = nullptr;
  QLineEdit* FYear = nullptr;
  QLineEdit* FGenre = nullptr;
  QLineEdit* FTrack = nullptr;
  QLineEdit* FURL = nullptr;
  QLineEdit* FTDRC = nullptr;
  TCoverLabel* FPicture = nullptr;
};
