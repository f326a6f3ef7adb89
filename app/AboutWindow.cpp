/*
 * Builds a fixed-size dialog showing an icon and the name and version read from the main window's
 * state, stacked between two stretches so they sit centred vertically. It centres over the main
 * window when shown and when activated, and closes itself when it loses activation while visible.
 */
#include "app/AboutWindow.h"

#include <QEvent>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "app/MainWindow.h"
#include "app/WindowPlacement.h"

TfrmAbout::TfrmAbout(TFrmMain* main) : QDialog(main), FMain(main) {
  setObjectName("frmAbout");
  setWindowTitle("About");
  setFixedSize(298, 226);
  auto* column = new QVBoxLayout(this);
  auto* icon = new QLabel;
  icon->setObjectName("imgIcon");
  icon->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(64, 64));
  icon->setAlignment(Qt::AlignCenter);
  auto* name = new QLabel(QString::fromStdString(main->State().appname));
  name->setObjectName("lblName");
  QFont big = name->font();
  big.setPointSize(20);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);
  auto* version = new QLabel(QString::fromStdString("Version " + main->State().vs));
  version->setObjectName("lblVersion");
  version->setAlignment(Qt::AlignCenter);
  column->addStretch();
  column->addWidget(icon);
  column->addWidget(name);
  column->addWidget(version);
  column->addStretch();
}

void TfrmAbout::showEvent(QShowEvent* event) {
  CentreOverMain(this, FMain);
  QDialog::showEvent(event);
}

void TfrmAbout::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  // A deactivation of a hidden dialog calls no close.
  if (isActiveWindow())
    CentreOverMain(this, FMain);
  else if (isVisible())
    close();
}
