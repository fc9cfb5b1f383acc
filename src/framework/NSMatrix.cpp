/*
 * Keeps a grid's size, its one selected cell and the cells' titles, and sends the control's action
 * when a cell is clicked. Selection from code and clicks both end in selectCellAtRowColumn, which
 * calls syncPeer; only a click also sends the action. Setting the size drops the selection, so the
 * size must come before any selection.
 */
#include "framework/NSMatrix.h"
#include "framework/ClassBuilder.h"

#include <algorithm>

namespace pellum {

void NSMatrix::renewRowsColumns(int rows, int columns) {
  rows_ = std::max(rows, 0);
  columns_ = std::max(columns, 0);
  selectedRow_ = selectedColumn_ = -1;
}

bool NSMatrix::selectCellAtRowColumn(int row, int column) {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
    selectedRow_ = selectedColumn_ = -1;
    syncPeer();
    return false;
  }
  selectedRow_ = row;
  selectedColumn_ = column;
  syncPeer();
  return true;
}

void NSMatrix::performClickOnCellAtRowColumn(int row, int column) {
  // The bounds are checked here too, because selectCellAtRowColumn would answer a place outside
  // the grid by clearing the selection.
  if (!acceptsUserInput() || row < 0 || row >= rows_ || column < 0 || column >= columns_) return;
  selectCellAtRowColumn(row, column);
  sendActionTo(action(), target());
}

void NSMatrix::registerClass() {
  auto count = [](bool rows) {
    // Setting one count keeps the other but clears the selection.
    return [rows](NSObject& self, const PlistValue& v) {
      if (v.type() != PlistValue::Type::Integer || v.intValue() < 0) return false;
      auto& m = static_cast<NSMatrix&>(self);
      if (rows)
        m.renewRowsColumns(v.intValue(), m.numberOfColumns());
      else
        m.renewRowsColumns(m.numberOfRows(), v.intValue());
      return true;
    };
  };
  ClassBuilder<NSMatrix>("NSMatrix", "NSControl")
      .property("rows", count(true))
      .property("columns", count(false))
      .property("cellTitles", [](NSObject& self, const PlistValue& v) {
        const PlistValue::Array* a = v.asArray();
        if (a == nullptr) return false;
        std::vector<std::string> titles;
        for (const PlistValue& t : *a) {
          if (!t.asString()) return false;
          titles.push_back(*t.asString());
        }
        static_cast<NSMatrix&>(self).setCellTitles(std::move(titles));
        return true;
      });
}

}  // namespace pellum
