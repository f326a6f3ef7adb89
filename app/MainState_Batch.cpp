// Adding and preparing many files in steps of the main window's logic: the batch's items, how
// far it got, and what a batch ended part way leaves behind.
#include <algorithm>
#include <stdexcept>

#include "app/MainState.h"

void TMainState::RefuseDuringBatch(const char* what) const {
  if (FBatch == TBatch::None) return;
  throw std::runtime_error(std::string("Cannot ") + what + " while " +
                           (FBatch == TBatch::Adding ? "files are being added." : "the conversion is being prepared."));
}

void TMainState::BeginAdd(const std::vector<std::string>& paths) {
  RefuseDuringBatch("Add");
  if (paths.empty()) return;
  FBatchItems = paths;
  FBatch = TBatch::Adding;
  FBatchDone = 0;
  FBatchTotal = static_cast<int>(paths.size());
}

bool TMainState::StepBatch(std::chrono::steady_clock::time_point deadline) {
  if (FBatch == TBatch::None) return false;
  try {
    do {
      if (FBatch == TBatch::Adding)
        AddFile(FBatchItems[static_cast<size_t>(FBatchDone)]);
      else
        QueueRow(FBatchRows[static_cast<size_t>(FBatchDone)], FPlan);
      ++FBatchDone;
    } while (FBatchDone < FBatchTotal && std::chrono::steady_clock::now() < deadline);
    if (FBatchDone < FBatchTotal) return true;
    if (FBatch == TBatch::Preparing)
      StartPrepared();
    else
      EndBatch();
  } catch (...) {
    CancelBatch();
    throw;
  }
  return false;
}

void TMainState::CancelBatch() {
  const TBatch batch = FBatch;
  EndBatch();
  if (batch == TBatch::Preparing && !FRunning) DropPrepared();
}

void TMainState::EndBatch() {
  FBatch = TBatch::None;
  FBatchItems.clear();
  FBatchItems.shrink_to_fit();
  FBatchRows.clear();
  FBatchRows.shrink_to_fit();
}

std::string TMainState::BatchText() const {
  if (FBatch == TBatch::None) return "";
  return std::string(FBatch == TBatch::Adding ? "Adding " : "Preparing ") + GroupedCount(FBatchDone) + " of " +
         GroupedCount(FBatchTotal) + " files";
}

void TMainState::TouchRow(int row) {
  if (row < 0) return;
  if (FChangedFirst >= FChangedLast) {
    FChangedFirst = row;
    FChangedLast = row + 1;
    return;
  }
  FChangedFirst = std::min(FChangedFirst, row);
  FChangedLast = std::max(FChangedLast, row + 1);
}

std::pair<int, int> TMainState::TakeChangedRows() {
  const std::pair<int, int> rows{FChangedFirst, FChangedLast};
  FChangedFirst = FChangedLast = 0;
  return rows;
}
