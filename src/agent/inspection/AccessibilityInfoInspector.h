#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/AXUIElement.h"
#include "platform/Geometry.h"

namespace pellum {

// Questions about the user-interface element under the pointer: does it, or anything that
// contains it, carry one of a set of roles; what rectangle does it occupy; is the pointer still
// inside a rectangle. Nothing is kept here: every call reads the pointer and asks the tree.
// All rectangles and points are in global space (origin top-left, y down).
class AccessibilityInfoInspector {
 public:
  // How many ancestors a walk up the tree visits at most, so a parent chain that loops (a
  // confused application) still ends.
  static constexpr int kMaxAncestors = 256;

  // The attribute's value when the element lists the attribute and the value can be read.
  static id valueOfExistingAttributeOfUIElement(const std::string& attribute,
                                                const AXUIElementRef& element);
  static std::string stringDescriptionOfAXValueBeingVerbose(const id& value, bool verbose);
  // None for none; "<role: title>" or "<role>" for an element whose role can be read.
  static std::optional<std::string> descriptionOfValueBeingVerbose(const id& value, bool verbose);
  // The top-most ancestor, or the element itself when it has no parent.
  static AXUIElementRef applicationElementForUIElement(const AXUIElementRef& element);
  // The element or its nearest ancestor whose short description contains the text.
  static AXUIElementRef ancestorOfElementWithShortDescription(const AXUIElementRef& element,
                                                              const std::string& text);
  // The short descriptions from the top-most ancestor down to the element; empty for none.
  static std::vector<std::string> lineageOfUIElement(const AXUIElementRef& element);
  // The lineage, one entry a line, each indented one blank more than the one above.
  static std::string lineageDescriptionOfUIElement(const AXUIElementRef& element);
  static bool lineageOfElementIncludesStringFromArray(const AXUIElementRef& element,
                                                      const std::vector<std::string>& strings);
  // Also yes when the query for the element under the pointer timed out or failed: what is
  // there is not known, and may be a button. With access off, or nothing there, no.
  static bool lineageOfElementUnderMouseIncludesStringFromArray(
      const std::vector<std::string>& strings);
  // Both questions of a press start at once, without waiting: whether the element under the
  // pointer, or anything that contains it, carries one of the strings (as
  // lineageOfElementUnderMouseIncludesStringFromArray answers), and its rectangle (as
  // rectForElementUnderMouse). The call returns at once; reply runs once the answer is in, at
  // most once, and may never run (an application that never answers).
  using ElementUnderMouseReply = std::function<void(bool includesString, NSRect rect)>;
  static void inspectElementUnderMouseWithReply(const std::vector<std::string>& strings,
                                                ElementUnderMouseReply reply);
  // The frame of the element, or of the nearest untitled scroll area that holds it.
  static NSRect rectForAccessibilityElement(const AXUIElementRef& element);
  static NSRect rectForElementUnderMouse();
  static bool currentMousePositionIsInRect(NSRect rect);
};

}  // namespace pellum
