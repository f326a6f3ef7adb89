#include "app/Program.h"

#include <clocale>

void PrepareProcess() {
  std::setlocale(LC_NUMERIC, "C");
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
