// The Merger's logic without its widgets: the list of files to join (name, duration, path),
// Add (each file probed as an input of one task), Remove, and Join, which builds one task
// whose inputs are the listed files in list order and whose output, in the Merger folder, is
// an MP3 named after them. It owns its conversion component; events arrive on the main
// thread. Main thread only. What the component raises (a run in progress refuses Add and
// Join with "Cannot ClearTasks while working.") and a join that cannot start are thrown to
// the caller; a join that fails while it runs is handed to OnFailed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Src/engine/FFEncode.h"
#include "app/OwnedFile.h"
#include "app/StringGrid.h"

class TMainState;

// The Merger's columns within a TStringGrid row.
enum TJoinColumn { jcFileName = 0, jcDuration = 1, jcPath = 2 };

class TJoinState {
 public:
  explicit TJoinState(TMainState& main);
  // A join still running is stopped, and its part-written output removed.
  ~TJoinState();
  TJoinState(const TJoinState&) = delete;
  TJoinState& operator=(const TJoinState&) = delete;

  // Lists the files that hold audio; the others are left out, and once the rest are listed a
  // std::runtime_error names each of them.
  void AddFiles(const std::vector<std::string>& paths);
  // Removes a listed row; any other row changes nothing.
  void RemoveRow(int row);
  // Starts the join. Throws std::runtime_error, with nothing started, when a listed file
  // cannot be opened (the text names it) or the output cannot be set up (the engine's reason).
  void Join();
  // "..." chose a folder ("" when cancelled); JoinDir is saved either way.
  void SetJoinDir(const std::string& chosen);

  // The output name for these listed file names in `folder` (see Join).
  static std::string OutputFileName(const std::string& folder, const std::vector<std::string>& paths);

  const TStringGrid& Grid() const { return FGrid; }
  int intJoinItems() const { return FIntJoinItems; }
  bool ProgressVisible() const { return FProgressVisible; }
  int ProgressValue() const { return FProgressValue; }
  const std::string& OutputFile() const { return FOutputFile; }
  TFFEncoder& Encoder() { return FFEncoder; }

  // Called after every event, so that the window can show the new state.
  std::function<void()> OnChanged;
  // A join that ended without finishing, with the text to show.
  std::function<void(const std::string&)> OnFailed;

  static constexpr const char* kOptions = " -vn -c:a libmp3lame -b:a 256k -ar 44100";

 private:
  void GrowGrid();
  void Changed() {
    if (OnChanged) OnChanged();
  }

  TMainState& FMain;
  // False from the start of the destructor: the component's handlers check it on the main thread.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  TFFEncoder FFEncoder;
  TFFDecoder FProbe;  // tries a frame of each added file
  bool FProbeReady = false;
  TStringGrid FGrid;
  int FIntJoinItems = 0;
  bool FProgressVisible = false;
  int FProgressValue = 0;
  std::string FOutputFile;
  TOwnedFile FUnfinished;  // the output, until the join has finished
};
