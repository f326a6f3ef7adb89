#include "app/JoinState.h"

#include "app/MainState.h"
#include "platform/FileUtil.h"

namespace {

// A file name may hold at most this many bytes on the file systems the program writes to.
constexpr size_t kMaxNameBytes = 255;
// Room kept for "_(new_NNNN).mp3" and a "~" with a short checksum.
constexpr size_t kSuffixRoom = 32;

std::string BaseName(const std::string& path) {
  return platform::ChangeFileExt(platform::ExtractFileName(path), "");
}

// The text cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t bytes) {
  if (s.size() <= bytes) return s;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string ShortHash(const std::string& s) {
  uint32_t h = 2166136261u;  // FNV-1a: only needs to tell long names apart
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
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
      if (info.Finished) {
        FProgressValue = 100;
        FProgressVisible = false;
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
  for (const std::string& path : paths) {
    std::string duration;
    TInputOptions io;
    InitInputOptions(&io);
    int input = -1;
    if (FFEncoder.TasksCount() == 0)
      input = FFEncoder.AddTask(path, &io) >= 0 ? 0 : -1;
    else
      input = FFEncoder.AddInput(0, path, &io);
    if (input >= 0) {
      if (TFFDecoder* decoder = FFEncoder.Decoders(0, input))
        duration = DurationToStr(decoder->FileStreamInfo().Duration);
    } else {
      FMain.LogError("Cannot open " + path + ": " + FFEncoder.LastErrMsg());
    }
    GrowGrid();
    TGridRow& row = FGrid.Rows[static_cast<size_t>(FIntJoinItems)];
    row = TGridRow{};
    row.Cells[jcFileName] = platform::ExtractFileName(path);
    row.Cells[jcDuration] = duration;
    row.Cells[jcPath] = path;
    ++FIntJoinItems;
  }
  Changed();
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
  // Many long names joined by "+" can pass what a file name may hold: keep the front of the
  // name and a checksum of the whole, so that different lists still get different names.
  if (base.size() + kSuffixRoom > kMaxNameBytes)
    base = CutUtf8(base, kMaxNameBytes - kSuffixRoom) + "~" + ShortHash(base);
  return GenerateOutputFileName(folder + "/" + base + ".mp3", ".mp3");
}

bool TJoinState::Join() {
  FFEncoder.ClearTasks();
  std::vector<std::string> listed;
  bool added = false;
  for (int row = 0; row < FGrid.RowCount(); ++row) {
    const std::string& path = FGrid.Cell(jcPath, row);
    if (path.empty()) continue;
    listed.push_back(path);
    TInputOptions io;
    InitInputOptions(&io);
    if (FFEncoder.TasksCount() == 0)
      added = FFEncoder.AddTask(path, &io) >= 0;
    else
      FFEncoder.AddInput(0, path, &io);
  }
  if (!added) return false;
  FOutputFile = OutputFileName(FMain.JoinDir, listed);
  TOutputOptions oo;
  InitOutputOptions(&oo);
  oo.Options = kOptions;
  oo.Join = true;
  if (FFEncoder.SetOutput(0, FOutputFile, &oo) < 0) {
    FMain.LogError(FFEncoder.LastErrMsg());
    return false;
  }
  FFEncoder.Start(1);
  return true;
}

void TJoinState::SetJoinDir(const std::string& chosen) {
  if (!chosen.empty()) FMain.JoinDir = chosen;
  FMain.WriteSPath("Value", "JoinDir", FMain.JoinDir);
}
