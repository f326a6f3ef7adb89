// The program as main() builds it once the Qt application exists: the process settings that
// every window relies on, then the windows in their order (main window, About, Cutter,
// Merger, ID3 editor, settings dialog) around one conversion component for the main window.
// The media libraries load on a worker once the main window is shown (TFrmMain). Tests start
// the program through the same object.
//
// Main thread only; the Qt application object must exist first.
#pragma once

#include <string>

#include "app/AboutWindow.h"
#include "app/CutterWindow.h"
#include "app/EncoderTasks.h"
#include "app/JoinWindow.h"
#include "app/MainWindow.h"
#include "app/SettingsDialog.h"
#include "app/TagsWindow.h"

// Settings of the process as a whole: numbers in the C format that FFmpeg parses (Qt has
// applied the user's locale to the C library by now), and a write beyond the file-size limit
// failing with "File too large" instead of ending the process by its signal.
void PrepareProcess();

class TProgram {
 public:
  // `exeFolder`: the executable's folder, whose "lib" holds the libraries and the presets.
  explicit TProgram(const std::string& exeFolder);
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  TFrmMain& Main() { return FMain; }
  TFrmCut& Cutter() { return FCut; }
  TFrmJoin& Merger() { return FJoin; }

 private:
  struct TProcessSettings {
    TProcessSettings() { PrepareProcess(); }
  };
  // Before anything else: the windows' start-up already parses numbers.
  TProcessSettings FProcess;
  // Before the windows, so that it outlives them.
  TEncoderTasks FConverter;
  TFrmMain FMain;
  TfrmAbout FAbout;
  TFrmCut FCut;
  TFrmJoin FJoin;
  TFrmTags FTags;
  TFrmOption FOption;
};
