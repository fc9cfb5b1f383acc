/*
 * Renders a list as text from its items' descriptions; an empty list gives "()".
 */
#include "framework/CFArray.h"

namespace pellum {

std::string CFArray::description() const {
  std::string text = "(";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += ", ";
    text += items_[i] != nullptr ? items_[i]->description() : "(null)";
  }
  return text + ")";
}

}  // namespace pellum
