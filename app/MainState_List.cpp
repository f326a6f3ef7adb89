// The file list of the main window's logic and the helpers that name and describe files.
#include <QLocale>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "Src/runtime/FFDecode.h"
#include "app/AudioCheck.h"
#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/FileUtil.h"

std::string DurationToStr(int64_t duration) {
  if (duration < 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2" PRId64 ":%.2d:%.2d.%.3d", duration / 3600000000,
                static_cast<int>(duration / 60000000 % 60), static_cast<int>(duration / 1000000 % 60),
                static_cast<int>(duration % 1000000 * 1000 / 1000000));
  return buf;
}

std::string FreeNewName(const std::string& base, const std::vector<std::string>& exts) {
  auto taken = [&](const std::string& name) {
    for (const std::string& ext : exts)
      if (platform::FileExists(name + ext)) return true;
    return false;
  };
  std::string name = base + "_(new)";
  for (int n = 1; taken(name); ++n) name = base + "_(new_" + std::to_string(n) + ")";
  return name;
}

namespace {

// A file name may hold at most this many bytes on the file systems the program writes to.
constexpr size_t kMaxNameBytes = 255;
// Room kept for "_(new_NNNN)", an extension and a "~" with a short checksum.
constexpr size_t kSuffixRoom = 32;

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

std::string FitNameStem(const std::string& stem) {
  if (stem.size() + kSuffixRoom <= kMaxNameBytes) return stem;
  return CutUtf8(stem, kMaxNameBytes - kSuffixRoom) + "~" + ShortHash(stem);
}

std::string GenerateOutputFileName(const std::string& AFileName, const std::string& AFileExt) {
  return FreeNewName(platform::ChangeFileExt(AFileName, ""), {AFileExt}) + AFileExt;
}

std::string FormatSizeMB(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1000000.0);
  std::string text = buf;
  // snprintf follows LC_NUMERIC, which the program keeps at "C" for FFmpeg's sake.
  const QString sep = QLocale::system().decimalPoint();
  if (sep != ".") {
    size_t dot = text.find('.');
    if (dot != std::string::npos) text.replace(dot, 1, sep.toStdString());
  }
  return text;
}

std::string GroupedCount(int64_t count) {
  std::string digits = std::to_string(count < 0 ? -count : count);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return count < 0 ? "-" + digits : digits;
}

bool TMainState::ProbeFile(const std::string& path, std::string& duration, std::string& size, std::string& problem) {
  duration.clear();
  size.clear();
  problem.clear();
  TFFDecoder& decoder = FConverter.Decoder();
  bool audio = false;
  try {
    // The program converts to audio: pictures alone, or audio that yields no frame, give
    // nothing to convert.
    problem = LoadAudioFile(decoder, path);
    if (!problem.empty()) {
      LogError("Cannot probe \"" + path + "\": " + problem);
    } else {
      duration = DurationToStr(decoder.FileStreamInfo().Duration);
      size = FormatSizeMB(platform::FileSize(path));
      audio = true;
    }
  } catch (const std::exception& e) {
    LogError("Cannot probe \"" + path + "\": " + e.what());
  }
  decoder.CloseFile();
  return audio;
}

void TMainState::GrowGrid() {
  int rows = FGrid.RowCount();
  if (rows < 19)
    rows = FGrid.Cell(gcFileName, 17).empty() ? 18 : rows + 1;
  else
    rows += 1;
  if (rows <= FIntItems) rows = FIntItems + 1;
  FGrid.SetRowCount(rows);
}

void TMainState::AddFile(const std::string& path) {
  LInFileName = path;
  std::string duration, size, problem;
  // Without the libraries nothing can be told about the file; Convert then says why.
  const bool noAudio = !ProbeFile(path, duration, size, problem) && FConverter.AVLibLoaded();
  GrowGrid();
  TGridRow& row = FGrid.Rows[static_cast<size_t>(FIntItems)];
  row = TGridRow{};
  row.Cells[gcFileName] = platform::ExtractFileName(path);
  row.Cells[gcDuration] = duration;
  row.Cells[gcSize] = size;
  row.Cells[gcStatus] = noAudio ? "Error" : "Ready";
  row.Cells[gcPath] = path;
  row.NoAudio = noAudio;
  if (noAudio) row.StatusHint = NoAudioText(path, problem);
  row.Id = FNextRowId++;
  TouchRow(FIntItems);
  ++FIntItems;
}

void TMainState::RemoveRow(int row) {
  RefuseDuringBatch("Remove");
  if (FIntItems <= 0 || row < 0 || row >= FIntItems) return;
  const bool converted = FGrid.Cell(gcDone, row) == "1";
  const int rows = FGrid.RowCount();
  DeleteRow(FGrid, row);
  FGrid.SetRowCount(rows);
  --FIntItems;
  if (converted) --FDones;
}

void TMainState::RemoveAll() {
  RefuseDuringBatch("Remove All");
  if (FIntItems <= 0) return;
  for (TGridRow& row : FGrid.Rows) row = TGridRow{};
  FIntItems = 0;
  FDones = 0;
}

std::string TMainState::RowPath(int row) const {
  return row >= 0 && row < FIntItems ? FGrid.Cell(gcPath, row) : std::string();
}

void TMainState::SetConvertDir(const std::string& chosen) {
  if (!chosen.empty()) ConvertDir = chosen;
  WriteSPath("Value", "ConvertDir", ConvertDir);
}
