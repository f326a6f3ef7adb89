#include "app/JoinState.h"

#include <stdexcept>

#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/FileUtil.h"

namespace {

std::string BaseName(const std::string& path) {
  return platform::ChangeFileExt(platform::ExtractFileName(path), "");
}

}  // namespace

TJoinState::TJoinState(TMainState& main) : FMain(main) {
  FGrid.SetRowCount(100);
  FFEncoder.OnProgress = [this](TCustomEncoder*, TProgressInfo* info) {
    FProgressVisible = true;
    if (info->TotalDuration > 0)
      FProgressValue = static_cast<int>(info->CurrentDuration * 100 / info->TotalDuration);
    Changed();
  };
  FFEncoder.OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) {
      FProgressVisible = false;
      if (info.Finished && !info.Exception) {
        FProgressValue = 100;
      } else if (OnFailed) {
        OnFailed("Joining into " + FOutputFile + " did not finish" +
                 (info.ExceptionMsg.empty() ? "." : ": " + ReasonAfterPath(info.ExceptionMsg, FOutputFile)));
      }
    } else {
      FFEncoder.ClearTasks();
    }
    Changed();
  };
}

void TJoinState::GrowGrid() {
  int rows = FGrid.RowCount();
  if (rows < 19)
    rows = FGrid.Cell(jcDuration, 17).empty() ? 18 : rows + 1;
  else
    rows += 1;
  if (rows <= FIntJoinItems) rows = FIntJoinItems + 1;
  FGrid.SetRowCount(std::max(rows, FGrid.RowCount()));
}

void TJoinState::AddFiles(const std::vector<std::string>& paths) {
  FFEncoder.ClearTasks();
  std::string refused;
  for (const std::string& path : paths) {
    TInputOptions io;
    InitInputOptions(&io);
    int input = -1;
    if (FFEncoder.TasksCount() == 0)
      input = FFEncoder.AddTask(path, &io) >= 0 ? 0 : -1;
    else
      input = FFEncoder.AddInput(0, path, &io);
    TFFDecoder* decoder = input >= 0 ? FFEncoder.Decoders(0, input) : nullptr;
    // A file without audio could only stop the join later, or leave a gap in it.
    if (!decoder || decoder->AudioStreamCount() <= 0) {
      FMain.LogError("Cannot join " + path + ": " +
                     (input < 0 ? ReasonAfterPath(FFEncoder.LastErrMsg(), path) : "it holds no audio stream."));
      refused += (refused.empty() ? "" : "\n") + NoAudioText(path);
      continue;
    }
    GrowGrid();
    TGridRow& row = FGrid.Rows[static_cast<size_t>(FIntJoinItems)];
    row = TGridRow{};
    row.Cells[jcFileName] = platform::ExtractFileName(path);
    row.Cells[jcDuration] = DurationToStr(decoder->FileStreamInfo().Duration);
    row.Cells[jcPath] = path;
    ++FIntJoinItems;
  }
  Changed();
  if (!refused.empty()) throw std::runtime_error(refused);
}

void TJoinState::RemoveRow(int row) {
  if (row < 0 || row >= FIntJoinItems) return;
  const int rows = FGrid.RowCount();
  DeleteRow(FGrid, row);
  FGrid.SetRowCount(rows);
  --FIntJoinItems;
  Changed();
}

std::string TJoinState::OutputFileName(const std::string& folder,
                                       const std::vector<std::string>& paths) {
  std::string base;
  for (const std::string& path : paths) base += (base.empty() ? "" : "+") + BaseName(path);
  return GenerateOutputFileName(folder + "/" + FitNameStem(base) + ".mp3", ".mp3");
}

void TJoinState::Join() {
  FFEncoder.ClearTasks();
  std::vector<std::string> listed;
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
      FFEncoder.ClearTasks();
      throw std::runtime_error("The join did not start. Cannot open " + path + (why.empty() ? "." : ": " + why));
    }
  }
  if (listed.empty()) return;
  FOutputFile = OutputFileName(FMain.JoinDir, listed);
  TOutputOptions oo;
  InitOutputOptions(&oo);
  oo.Options = kOptions;
  oo.Join = true;
  if (FFEncoder.SetOutput(0, FOutputFile, &oo) < 0)
    throw std::runtime_error("Cannot join into " + FOutputFile + ": " +
                             ReasonAfterPath(FFEncoder.LastErrMsg(), FOutputFile));
  FFEncoder.Start(1);
}

void TJoinState::SetJoinDir(const std::string& chosen) {
  if (!chosen.empty()) FMain.JoinDir = chosen;
  FMain.WriteSPath("Value", "JoinDir", FMain.JoinDir);
}
