// The program's entry: the Qt application, the bridge between the main-thread queue and Qt's
// event loop, and the program itself (app/Program.h).
#include <QApplication>

#include "app/AppPaths.h"
#include "app/Program.h"
#include "app/QtBridge.h"
#include "app/QtPreviewer.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Cadenzo");
  InstallMainThreadBridge();
  RegisterQtPreviewer();
  int result = 0;
  {
    TProgram program(ExecutableFolder());
    program.Main().show();
    result = QApplication::exec();
  }
  RemoveMainThreadBridge();
  return result;
}
