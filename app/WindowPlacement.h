// The secondary windows centre themselves over the main window's design size (865 x 470)
// each time they are activated.
#pragma once

class QWidget;

void CentreOverMain(QWidget* window, const QWidget* main);
