// The peer of the start-up measurement: a Qt window with nothing but a "Setting" button that
// opens a window titled "Setting", so that launch to the first answered click can be timed
// for it and for the program in the same way.
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle("Peer");
  window.setFixedSize(865, 470);
  auto* button = new QPushButton("Setting");
  window.setCentralWidget(button);
  QDialog dialog(&window);
  dialog.setWindowTitle("Setting");
  dialog.resize(491, 235);
  QObject::connect(button, &QPushButton::clicked, &dialog, &QDialog::show);
  window.show();
  return QApplication::exec();
}
