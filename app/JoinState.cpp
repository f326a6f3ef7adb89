/*
 * Keeps the Merger's list and runs its join through one conversion task. AddFiles opens each
 * chosen file as an input of task 0, tries a frame of its audio, and lists in the grid only the
 * files that pass. Join clears the tasks and builds task 0 again from the listed paths in grid
 * order, with one MP3 output. The component's progress and end reports run only while the object
 * lives; they set the progress fields and call Changed. The output stays in FUnfinished from
 * SetOutput until the join finishes, so a join that ends unfinished, or the destructor, removes
 * it.
 */
#include "app/JoinState.h"

#include <stdexcept>

#include "app/AudioCheck.h"
#include "app/EncoderTasks.h"
#include "app/LogCapture.h"
#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/FileUtil.h"

namespace {

// The file name without its folder or extension, e.g. "/music/a.flac" gives "a".
std::string BaseName(const std::string& path) {
  return platform::ChangeFileExt(platform::ExtractFileName(path), "");
}

}  // namespace

TJoinState::TJoinState(TMainState& main) : FMain(main) {
  // The grid starts with 100 rows, and GrowGrid only ever adds to that.
  FGrid.SetRowCount(100);
  // Reports may still be on their way to the main thread when this object goes.
  auto alive = FAlive;
  // Each handler checks the shared flag before it runs; the wrapper's own copy of FAlive keeps the
  // flag alive after the object is gone, so a late report reads false and does nothing.
  auto live = [alive](auto handler) {
    return [alive, handler](auto&&... args) {
      if (*alive) handler(std::forward<decltype(args)>(args)...);
    };
  };
  FFEncoder.OnProgress = live([this](TCustomEncoder*, TProgressInfo* info) {
    FProgressVisible = true;
    if (info->TotalDuration > 0)
      FProgressValue = static_cast<int>(info->CurrentDuration * 100 / info->TotalDuration);
    Changed();
  });
  FFEncoder.OnTerminate = live([this](TCustomEncoder*, const TTerminateInfo& info) {
    // A non-negative index is a task's own end; a negative one is the run's end, after which the
    // tasks are cleared.
    if (info.TaskIndex >= 0) {
      FProgressVisible = false;
      if (info.Finished && !info.Exception) {
        FProgressValue = 100;
        // The output becomes the user's, so nothing removes it later.
        FUnfinished.Release();
        Changed();
        return;
      }
      std::string error;
      // The part-written output goes; a failure to remove it is only logged, and the failure text
      // is still handed on.
      if (!FUnfinished.Discard(&error)) FMain.LogError(error);
      if (OnFailed) {
        OnFailed("Joining into " + FOutputFile + " did not finish" +
                 (info.ExceptionMsg.empty() ? "." : ": " + ReasonAfterPath(info.ExceptionMsg, FOutputFile)));
      }
    } else {
      FFEncoder.ClearTasks();
    }
    Changed();
  });
}

TJoinState::~TJoinState() {
  *FAlive = false;
  FFEncoder.Stop(true);
  // The join's end may still be on its way: a join that ran to its end is the user's file.
  if (FUnfinished.Held() && TaskRanToItsEnd(FFEncoder, 0)) FUnfinished.Release();
  std::string error;
  // Whatever is still held, such as a join stopped part way, is removed here.
  if (!FUnfinished.Discard(&error)) FMain.LogError(error);
}

void TJoinState::GrowGrid() {
  int rows = FGrid.RowCount();
  // From 100 rows each call adds one, e.g. 100 becomes 101; the next lines keep the count above
  // the listed items and never lower it.
  if (rows < 19)
    rows = FGrid.Cell(jcDuration, 17).empty() ? 18 : rows + 1;
  else
    rows += 1;
  if (rows <= FIntJoinItems) rows = FIntJoinItems + 1;
  FGrid.SetRowCount(std::max(rows, FGrid.RowCount()));
}

void TJoinState::AddFiles(const std::vector<std::string>& paths) {
  // Refuses during a join, before anything is listed.
  FFEncoder.ClearTasks();
  std::string refused;
  for (const std::string& path : paths) {
    TInputOptions io;
    InitInputOptions(&io);
    int input = -1;
    std::string problem;
    {
      // Catches FFmpeg's own error lines only while this one add call runs.
      const TFFmpegErrors said;
      if (FFEncoder.TasksCount() == 0)
        input = FFEncoder.AddTask(path, &io) >= 0 ? 0 : -1;
      else
        input = FFEncoder.AddInput(0, path, &io);
      if (input < 0) problem = FailureReason(said, FFEncoder.LastErrMsg(), path);
    }
    TFFDecoder* decoder = input >= 0 ? FFEncoder.Decoders(0, input) : nullptr;
    // A file without audio could only stop the join later, or leave a gap in it. The task's
    // decoder reads through the engine's handle, which cannot go back: a decoder of its own
    // tries a frame.
    if (decoder) {
      if (!FProbeReady) FProbeReady = FProbe.LoadAVLib(FMain.AVlib);
      // Only an opened input has a decoder, so problem is still empty here; the probe's answer,
      // empty on success, takes its place.
      problem = FProbeReady ? LoadAudioFile(FProbe, path) : FProbe.LastErrMsg();
      FProbe.CloseFile();
    }
    if (!problem.empty()) {
      FMain.LogError("Cannot join " + path + ": " + problem);
      refused += (refused.empty() ? "" : "\n") + NoAudioText(path, problem);
      continue;
    }
    GrowGrid();
    // GrowGrid has left at least one row past the listed items, so this index exists.
    TGridRow& row = FGrid.Rows[static_cast<size_t>(FIntJoinItems)];
    row = TGridRow{};
    row.Cells[jcFileName] = platform::ExtractFileName(path);
    row.Cells[jcDuration] = DurationToStr(decoder->FileStreamInfo().Duration);
    row.Cells[jcPath] = path;
    ++FIntJoinItems;
  }
  Changed();
  // Thrown only after the accepted files are listed and shown, so they stay listed.
  if (!refused.empty()) throw std::runtime_error(refused);
}

void TJoinState::RemoveRow(int row) {
  if (row < 0 || row >= FIntJoinItems) return;
  const int rows = FGrid.RowCount();
  DeleteRow(FGrid, row);
  // Restores the count DeleteRow may have changed, so the grid keeps its height.
  FGrid.SetRowCount(rows);
  --FIntJoinItems;
  Changed();
}

std::string TJoinState::OutputFileName(const std::string& folder,
                                       const std::vector<std::string>& paths) {
  std::string base;
  // E.g. "a.mp3" and "b.flac" give "a+b", then "folder/a+b_(new).mp3", or "_(new_N)" when that
  // file exists.
  for (const std::string& path : paths) base += (base.empty() ? "" : "+") + BaseName(path);
  return GenerateOutputFileName(folder + "/" + FitNameStem(base) + ".mp3", ".mp3");
}

void TJoinState::Join() {
  FFEncoder.ClearTasks();
  std::vector<std::string> listed;
  // Every grid row is walked; rows without a path, past the listed ones, are skipped.
  for (int row = 0; row < FGrid.RowCount(); ++row) {
    const std::string& path = FGrid.Cell(jcPath, row);
    if (path.empty()) continue;
    listed.push_back(path);
    TInputOptions io;
    InitInputOptions(&io);
    const int added = FFEncoder.TasksCount() == 0 ? FFEncoder.AddTask(path, &io) : FFEncoder.AddInput(0, path, &io);
    // A file left out would make a shorter join under a name that lists it.
    if (added < 0) {
      const std::string why = ReasonAfterPath(FFEncoder.LastErrMsg(), path);
      // Nothing stays half-built: the tasks added so far are dropped before the throw.
      FFEncoder.ClearTasks();
      throw std::runtime_error("The join did not start. Cannot open " + path + (why.empty() ? "." : ": " + why));
    }
  }
  // With nothing listed there is nothing to start, and no error.
  if (listed.empty()) return;
  FOutputFile = OutputFileName(FMain.JoinDir, listed);
  TOutputOptions oo;
  InitOutputOptions(&oo);
  oo.Options = kOptions;
  oo.Join = true;
  if (FFEncoder.SetOutput(0, FOutputFile, &oo) < 0)
    throw std::runtime_error("Cannot join into " + FOutputFile + ": " +
                             ReasonAfterPath(FFEncoder.LastErrMsg(), FOutputFile));
  // The component has created the output: it is the program's until the join has finished.
  FUnfinished = TOwnedFile(FOutputFile);
  FFEncoder.Start(1);
}

void TJoinState::SetJoinDir(const std::string& chosen) {
  // A cancelled chooser keeps the current folder.
  if (!chosen.empty()) FMain.JoinDir = chosen;
  FMain.WriteSPath("Value", "JoinDir", FMain.JoinDir);
}
