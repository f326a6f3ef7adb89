// The settings dialog: the audio choices (codec, sample rate, bit rate, channels) that the
// preset file offers for the format selected in the main window, with the preset's defaults
// selected, or the choices made here before for that format. "OK" hands the choices to the
// main window for every Convert of that format; "Default" restores the preset's defaults;
// "Cancel" changes nothing. It reads the preset file anew
// each time it fills its lists, stays above the other windows and does not block the main
// window; while it is open it follows the format selected there, so that what it shows and
// what OK applies always belong to one format.
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class TFrmMain;
struct TParamChoices;

class TFrmOption : public QDialog {
  Q_OBJECT

 public:
  explicit TFrmOption(TFrmMain* main);

  // Fills the four lists from the preset file.
  void GetProfile();
  // Hands the selected texts to the main window, for the format shown.
  void SetProfile();
  // The main window's format changed: an open dialog shows the new format's choices.
  void FormatChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  static void Fill(QComboBox* box, const TParamChoices& choices);
  // Selects what OK handed to the main window for the format shown, when it did.
  void ShowChoices();

  TFrmMain* FMain;
  QLineEdit* FProfile;
  QComboBox* FCodec;
  QComboBox* FSampleRate;
  QComboBox* FBitRate;
  QComboBox* FChannels;
};
