#include "app/Program.h"

#include <clocale>
#include <csignal>

void PrepareProcess() {
  std::setlocale(LC_NUMERIC, "C");
  // The signal's default ends every window at once; ignored, the write fails with EFBIG and
  // the task that wrote reports it.
  std::signal(SIGXFSZ, SIG_IGN);
}

TProgram::TProgram(const std::string& exeFolder)
    : FMain(FConverter, exeFolder, true), FAbout(&FMain), FCut(&FMain), FJoin(&FMain), FTags(&FMain),
      FOption(&FMain) {
  FMain.SetAboutWindow(&FAbout);
  FMain.SetCutWindow(&FCut);
  FMain.SetJoinWindow(&FJoin);
  FMain.SetTagsWindow(&FTags);
  FMain.SetOptionWindow(&FOption);
}
