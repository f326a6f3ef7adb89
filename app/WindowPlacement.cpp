/*
 * Places secondary windows relative to the main window and turns off default-button behaviour on
 * their push buttons.
 */
#include "app/WindowPlacement.h"

#include <QPushButton>
#include <QWidget>

void CentreOverMain(QWidget* window, const QWidget* main) {
  if (!window || !main) return;
  // The fixed design size is used, not the main window's current size.
  window->move(main->x() + qRound((865 - window->width()) / 2.0),
               main->y() + qRound((470 - window->height()) / 2.0));
}

void NoDefaultButton(QWidget* window) {
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
}
