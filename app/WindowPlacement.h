// Conventions shared by the secondary windows: they centre themselves over the main window's
// design size (865 x 470) each time they are activated, and a dialog whose buttons act on the
// user's file or open a chooser has no default button.
#pragma once

class QWidget;

void CentreOverMain(QWidget* window, const QWidget* main);
// A dialog makes its first push button the default and presses it on Return in any field;
// these windows name no default action, so Return in a field presses nothing. Call once the
// window's buttons exist.
void NoDefaultButton(QWidget* window);
