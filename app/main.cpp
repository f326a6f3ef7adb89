// The program's entry: the Qt application, the C number format FFmpeg needs, the bridge
// between the main-thread queue and Qt's event loop, and the windows in their order.
#include <QApplication>
#include <clocale>

#include "app/AboutWindow.h"
#include "app/AppPaths.h"
#include "app/CutterWindow.h"
#include "app/MainWindow.h"
#include "app/EncoderTasks.h"
#include "app/JoinWindow.h"
#include "app/QtBridge.h"
#include "app/QtPreviewer.h"
#include "app/SettingsDialog.h"
#include "app/TagsWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Cadenzo");
  // Qt has applied the user's locale to the C library; FFmpeg parses numbers with it.
  std::setlocale(LC_NUMERIC, "C");
  InstallMainThreadBridge();
  RegisterQtPreviewer();
  int result = 0;
  {
    TEncoderTasks converter;
    TFrmMain main(converter, ExecutableFolder(), true);
    TfrmAbout about(&main);
    TFrmCut cut(&main);
    TFrmJoin join(&main);
    TFrmTags tags(&main);
    TFrmOption option(&main);
    main.SetAboutWindow(&about);
    main.SetCutWindow(&cut);
    main.SetJoinWindow(&join);
    main.SetTagsWindow(&tags);
    main.SetOptionWindow(&option);
    main.show();
    result = QApplication::exec();
  }
  RemoveMainThreadBridge();
  return result;
}
