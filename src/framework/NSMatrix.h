#pragma once

#include <string>
#include <vector>

#include "framework/NSControl.h"

namespace pellum {

// A grid of radio cells: at most one is selected, and the user's click selects one.
class NSMatrix : public NSControl {
 public:
  int numberOfRows() const { return rows_; }
  int numberOfColumns() const { return columns_; }
  // Gives the matrix rows x columns cells, none selected; negative counts count as 0.
  void renewRowsColumns(int rows, int columns);
  // The cells' titles, row by row.
  const std::vector<std::string>& cellTitles() const { return titles_; }
  void setCellTitles(std::vector<std::string> titles) { titles_ = std::move(titles); }

  // Selects the cell at (row, column); a place outside the grid selects none. Answers whether a
  // cell is selected.
  bool selectCellAtRowColumn(int row, int column);
  // -1 when no cell is selected.
  int selectedRow() const { return selectedRow_; }
  int selectedColumn() const { return selectedColumn_; }

  // The user's click on a cell: selects it and sends the action. A click that the matrix does
  // not accept, or outside the grid, does nothing.
  void performClickOnCellAtRowColumn(int row, int column);

  static void registerClass();

 private:
  int rows_ = 1;
  int columns_ = 1;
  int selectedRow_ = -1;
  int selectedColumn_ = -1;
  std::vector<std::string> titles_;
};

}  // namespace pellum
