// The About window: the product's icon, name and version. It centres itself over the main
// window when activated and closes when it loses activation.
#pragma once

#include <QDialog>

class TFrmMain;

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmAbout(TFrmMain* main);

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  TFrmMain* FMain;
};
