/*
 * Bounds-checked cell access, lookup of a row by identity, row deletion, and the one-line cell
 * look the tables share.
 */
#include "app/StringGrid.h"

#include <QTableWidget>

const std::string& TStringGrid::Cell(int col, int row) const {
  static const std::string empty;
  // A reference to a static empty string, so the returned reference stays valid after the call.
  if (row < 0 || row >= RowCount() || col < 0 || col >= gcColumnCount) return empty;
  return Rows[static_cast<size_t>(row)].Cells[static_cast<size_t>(col)];
}

int TStringGrid::RowOfId(uint64_t id) const {
  // Identity 0 marks a row without a file, so it never matches, even though such rows carry 0.
  if (id == 0) return -1;
  for (int r = 0; r < RowCount(); ++r)
    if (Rows[static_cast<size_t>(r)].Id == id) return r;
  return -1;
}

void DeleteRow(TStringGrid& grid, int row) {
  if (row < 0 || row >= grid.RowCount()) return;
  grid.Rows.erase(grid.Rows.begin() + row);
}

void ShowCellsOnOneLine(QTableWidget* grid) {
  grid->setWordWrap(false);
  grid->setTextElideMode(Qt::ElideRight);
}
