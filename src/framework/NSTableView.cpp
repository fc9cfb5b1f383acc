/*
 * Keeps the selection valid as rows change, and calls syncPeer() after each change of rows or
 * selection.
 */
#include "framework/NSTableView.h"

#include <algorithm>

#include "framework/ClassBuilder.h"

namespace pellum {

void NSTableView::setRows(std::vector<std::string> rows) {
  std::string selected = selectedRow_ >= 0 ? rows_[static_cast<size_t>(selectedRow_)] : "";
  // Kept apart from the text, since a selected row may itself be empty.
  bool hadSelection = selectedRow_ >= 0;
  rows_ = std::move(rows);
  selectedRow_ = -1;
  if (hadSelection) {
    auto it = std::find(rows_.begin(), rows_.end(), selected);
    if (it != rows_.end()) selectedRow_ = static_cast<int>(it - rows_.begin());
  }
  syncPeer();
}

void NSTableView::selectRow(int row) {
  selectedRow_ = row >= 0 && row < static_cast<int>(rows_.size()) ? row : -1;
  syncPeer();
}

void NSTableView::performClickOnRow(int row) {
  // Unlike selectRow(), which turns a bad row into no selection, a click outside the list leaves
  // the selection alone and sends nothing.
  if (!acceptsUserInput() || row < -1 || row >= static_cast<int>(rows_.size())) return;
  selectRow(row);
  sendActionTo(action(), target());
}

void NSTableView::registerClass() {
  ClassBuilder<NSTableView>("NSTableView", "NSControl");
}

}  // namespace pellum
