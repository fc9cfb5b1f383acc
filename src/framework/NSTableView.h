#pragma once

#include <string>
#include <vector>

#include "framework/NSControl.h"

namespace pellum {

// A list of texts, one a row, of which at most one is selected. The rows are set whole, as
// the list's owner reads them; the user's click selects a row and sends the action.
class NSTableView : public NSControl {
 public:
  const std::vector<std::string>& rows() const { return rows_; }
  // Replaces the rows. The selection stays on the row of the same text, the first one, and
  // goes when no row has it.
  void setRows(std::vector<std::string> rows);
  // -1 when no row is selected.
  int selectedRow() const { return selectedRow_; }
  // Selects a row; a row outside the list selects none.
  void selectRow(int row);

  // The user's click on a row, or on none (-1, which takes the selection away): selects it and
  // sends the action. A click that the list does not accept, or outside it, does nothing.
  void performClickOnRow(int row);

  static void registerClass();

 private:
  std::vector<std::string> rows_;
  int selectedRow_ = -1;
};

}  // namespace pellum
