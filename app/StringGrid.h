// The file list as plain text cells, kept apart from the table widget so that the window
// logic can be driven without one. Each row also carries a tool-tip for its status cell and
// an identity that stays with the row when rows above it are deleted, so that a conversion
// task still finds its row after the list was edited during a run (0 = no file). The table
// widgets that show such lists share their look of a cell through ShowCellsOnOneLine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class QTableWidget;

enum TGridColumn { gcFileName, gcDuration, gcSize, gcStatus, gcPath, gcDone, gcColumnCount };

struct TGridRow {
  std::array<std::string, gcColumnCount> Cells;
  std::string StatusHint;
  uint64_t Id = 0;
  // Its file holds no audio the program can read: it stays listed, so that the user sees why,
  // and is never converted.
  bool NoAudio = false;
};

struct TStringGrid {
  std::vector<TGridRow> Rows;

  int RowCount() const { return static_cast<int>(Rows.size()); }
  void SetRowCount(int count) { Rows.resize(count < 0 ? 0 : static_cast<size_t>(count)); }
  // "" outside the grid.
  const std::string& Cell(int col, int row) const;
  // -1 when no row carries that identity.
  int RowOfId(uint64_t id) const;
};

// Moves every later row up by one and shrinks the grid by one row; a row outside the grid
// changes nothing.
void DeleteRow(TStringGrid& grid, int row);

// A row has room for one line: a name that would wrap (after a run of CJK characters, say)
// is cut at the column's edge like any other long name instead.
void ShowCellsOnOneLine(QTableWidget* grid);
