// Convert of the main window's logic: one task per unconverted row, each remembering its row
// and whether it writes a ringtone, and the progress and end events that update those rows.
#include <stdexcept>

#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/FileUtil.h"

void TMainState::BeginConvert() {
  RefuseDuringBatch("Convert");
  // The component's run may be over before its final event has reached this window; until
  // then the run is still this window's, as the component says while it works.
  if (FRunning) throw std::runtime_error("Cannot ClearTasks while working.");
  FConverter.ClearTasks();  // raises while a run is in progress
  FRunTasks.clear();
  sType = "Convert";
  // The preset again, with the settings dialog's choices for this format over it.
  GetProfile("audio");
  FBatchRows.clear();
  for (int row = 0; row < FIntItems; ++row) {
    if (FGrid.Cell(gcPath, row).empty() || FGrid.Cell(gcDone, row) == "1") continue;
    if (FGrid.Rows[static_cast<size_t>(row)].NoAudio) continue;
    FBatchRows.push_back(row);
  }
  if (FBatchRows.empty()) return;
  FPlan = OutputPlan();
  FBatch = TBatch::Preparing;
  FBatchDone = 0;
  FBatchTotal = static_cast<int>(FBatchRows.size());
}

// The last row configured: the run starts with every task it will run already configured.
void TMainState::StartPrepared() {
  EndBatch();
  if (FRunTasks.empty()) return;
  try {
    FConverter.Start(1);
  } catch (...) {
    DropPrepared();
    throw;
  }
  FRunning = true;
}

void TMainState::DropPrepared() {
  // Cleared first, so that the component lets go of the outputs before they are removed.
  try {
    FConverter.ClearTasks();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  for (auto& [index, task] : FRunTasks) {
    std::string error;
    if (!task.Unfinished.Discard(&error)) LogError(error);
  }
  FRunTasks.clear();
}

TMainState::TOutputPlan TMainState::OutputPlan() const {
  TOutputPlan plan;
  std::string& o = plan.Options;
  o += " -vn ";
  if (!LAudioBitRate.empty()) o += " -b:a " + LAudioBitRate + "k ";
  if (!LAudioChannels.empty()) o += " -ac " + LAudioChannels;
  if (!LAudioSampleRate.empty()) o += " -ar " + LAudioSampleRate;
  if (!LAudioCodec.empty()) o += " -c:a " + LAudioCodec;
  plan.Folder = ConvertDir;
  if (!plan.Folder.empty() && plan.Folder.back() != '/') plan.Folder += OSSeparator;
  plan.FileExt = LFileExt;
  plan.M4R = LFileExt == ".m4r";
  plan.Format = FormatText();
  plan.Setting = TAudioSetting{LAudioCodec, LAudioSampleRate, LAudioBitRate, LAudioChannels};
  return plan;
}

TTaskOutput TMainState::GetOutputOptions(const std::string& ASourceFile) const {
  return OutputFor(OutputPlan(), ASourceFile);
}

TTaskOutput TMainState::OutputFor(const TOutputPlan& plan, const std::string& ASourceFile) {
  TTaskOutput out;
  out.Options = plan.Options;
  const std::string base =
      plan.Folder + FitNameStem(platform::ChangeFileExt(platform::ExtractFileName(ASourceFile), ""));
  // A ringtone is written as .m4a and renamed afterwards, so neither name may be taken.
  const std::string name =
      plan.M4R ? FreeNewName(base, {plan.FileExt, ".m4a"}) : FreeNewName(base, {plan.FileExt});
  out.FileName = name + (plan.M4R ? ".m4a" : plan.FileExt);
  return out;
}

// A row whose file cannot be opened or written is marked and the others still go: one bad
// file must not block the whole list.
bool TMainState::QueueRow(int row, const TOutputPlan& plan) {
  TGridRow& r = FGrid.Rows[static_cast<size_t>(row)];
  const std::string path = r.Cells[gcPath];
  const int task = FConverter.AddTask(path);
  if (task < 0) {
    MarkRowFailed(row, FConverter.LastErrMsg());
    return false;
  }
  const TTaskOutput out = OutputFor(plan, path);
  if (FConverter.SetOutput(task, out) < 0) {
    const std::string why = FConverter.LastErrMsg();
    FConverter.RemoveTask(task);
    MarkRowFailed(row, why);
    return false;
  }
  r.Cells[gcStatus] = "Ready";
  r.StatusHint.clear();
  TouchRow(row);
  // The component has created the output: it is the program's until the task has finished.
  FRunTasks[task] = TRunTask{r.Id, plan.M4R, out.FileName, TOwnedFile(out.FileName), plan.Format, plan.Setting};
  return true;
}

void TMainState::MarkRowFailed(int row, const std::string& why) {
  if (row < 0) return;
  TGridRow& r = FGrid.Rows[static_cast<size_t>(row)];
  r.Cells[gcStatus] = "Error";
  r.StatusHint = why.empty() ? "The conversion did not finish." : why;
  TouchRow(row);
  LogError("Converting \"" + r.Cells[gcPath] + "\" failed: " + r.StatusHint);
}

void TMainState::HandleProgress(const TTaskProgress& info) {
  auto it = FRunTasks.find(info.TaskIndex);
  if (it == FRunTasks.end() || info.TotalDuration <= 0) return;
  const int row = FGrid.RowOfId(it->second.RowId);
  if (row < 0) return;  // removed from the list meanwhile
  FGrid.Rows[static_cast<size_t>(row)].Cells[gcStatus] =
      std::to_string(info.CurrentDuration * 100 / info.TotalDuration) + "%";
  TouchRow(row);
}

void TMainState::HandleTerminate(const TTaskEnd& info) {
  if (info.TaskIndex < 0) {
    // Only the run this window started ends here.
    if (!FRunning) return;
    FRunning = false;
    FRunTasks.clear();
    FConverter.ClearTasks();
    return;
  }
  auto it = FRunTasks.find(info.TaskIndex);
  if (it == FRunTasks.end()) return;
  TRunTask task = it->second;
  FRunTasks.erase(it);
  const int row = FGrid.RowOfId(task.RowId);
  if (!info.Finished || info.Exception) {
    std::string error;
    if (!task.Unfinished.Discard(&error)) LogError(error);
    MarkRowFailed(row, FailureText(task, info.ExceptionMsg));
    return;
  }
  std::string hint;
  if (!FinishOutput(task, hint)) {
    MarkRowFailed(row, hint);
    return;
  }
  if (row < 0) return;
  TGridRow& r = FGrid.Rows[static_cast<size_t>(row)];
  r.Cells[gcStatus] = "100%";
  r.Cells[gcDone] = "1";
  r.StatusHint = hint;
  TouchRow(row);
  ++FDones;
}

bool TMainState::FinishOutput(TRunTask& task, std::string& hint) {
  hint.clear();
  if (!task.M4R) {
    task.Unfinished.Release();
    return true;
  }
  // Only the file the task wrote becomes the ringtone; one the user put under its name stays.
  const std::string target = platform::ChangeFileExt(task.OutputFile, ".m4r");
  std::string error;
  const TOwnedFile::TRename renamed = task.Unfinished.RenameTo(target, &error);
  if (renamed == TOwnedFile::TRename::Renamed) return true;
  if (renamed == TOwnedFile::TRename::Failed) {
    // A ringtone of that name that appeared meanwhile is kept: the row says where this one is.
    LogError(error);
    hint = "Saved as " + task.OutputFile + ". " + error + ".";
    return true;
  }
  hint = RingtoneLostText(task.OutputFile, renamed == TOwnedFile::TRename::Replaced, "conversion");
  return false;
}

// The engine's text for a task that could not start; whatever refused, it names the start.
static constexpr const char* kStartFailed = "transcode_init() error";

std::string TMainState::FailureText(const TRunTask& task, const std::string& message) const {
  if (message.rfind(kStartFailed, 0) != 0) return message;
  const std::optional<std::string> refusal = EncoderRefusal(task.Setting);
  if (!refusal) return message;
  std::string text = "The encoder " + task.Setting.Codec + " refused the setting chosen for " + task.Format + ": " +
                     AudioSettingText(task.Setting) + ".";
  if (!refusal->empty()) text += " The encoder says: " + *refusal;
  return text;
}
