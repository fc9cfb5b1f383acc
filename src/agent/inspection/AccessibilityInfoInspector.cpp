/*
 * Finds the element under the pointer and climbs its AXParent chain, turning each element into a
 * short text such as "<AXButton: OK>" that is searched for the given strings. The climbs share
 * parentOf for the step up and shortDescription for the text, so the exact form of that text
 * decides what matches. The question asked at a press comes in a form that waits and a form with a
 * reply, and both count a query that got no answer as a match. Frames are read from AXSize and
 * AXPosition, taken from an enclosing untitled scroll area when there is one.
 */
#include "agent/inspection/AccessibilityInfoInspector.h"

#include <algorithm>

#include "framework/AXError.h"
#include "framework/AXUIElement.h"
#include "framework/AXValue.h"
#include "framework/CFArray.h"
#include "framework/CFString.h"
#include "framework/CFType.h"
#include "framework/Events.h"
#include "platform/PlistValue.h"

namespace pellum {

namespace {

using Inspector = AccessibilityInfoInspector;

// A parent that is missing, or a value that is not an element, becomes null here, and the walks up
// the tree stop on that.
AXUIElementRef parentOf(const AXUIElementRef& element) {
  return std::dynamic_pointer_cast<AXUIElement>(
      Inspector::valueOfExistingAttributeOfUIElement("AXParent", element));
}

// None becomes an empty text, in which contains finds nothing.
std::string shortDescription(const AXUIElementRef& element) {
  return Inspector::descriptionOfValueBeingVerbose(element, false).value_or("");
}

// A literal, case-sensitive search. An empty text is found nowhere, so a blank entry in a list
// of roles matches nothing rather than everything.
bool contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

NSPoint mouseLocation() {
  Point p;
  GetMouse(&p);
  return NSPoint{static_cast<float>(p.h), static_cast<float>(p.v)};
}

// Null stands both for a failed query and for a spot with nothing there; a caller that must tell
// them apart passes error.
AXUIElementRef elementUnderMouse(AXError* error = nullptr) {
  NSPoint p = mouseLocation();
  AXUIElementRef systemWide = AXUIElementCreateSystemWide();
  AXUIElementRef element;
  AXError e = AXUIElementCopyElementAtPosition(systemWide, p.x, p.y, &element);
  if (error != nullptr) *error = e;
  return e == kAXErrorSuccess ? element : nullptr;
}

// The application under the pointer did not answer, or could not be told: not the same as
// nothing being there. A press there is refused, since clicking blind would activate a button.
bool unanswered(AXError error) {
  return error == kAXErrorCannotComplete || error == kAXErrorFailure;
}

std::string pointFormat(const char* x, const char* y, float a, float b) {
  return std::string(x) + formatNumber(a) + " " + y + formatNumber(b);
}

}  // namespace

// Asks for the list of names first and for the value only when the name is in it, so a successful
// read takes two queries. A listed attribute can still fail to give a value, and that returns null
// as well, so callers cannot tell the cases apart.
id Inspector::valueOfExistingAttributeOfUIElement(const std::string& attribute,
                                                  const AXUIElementRef& element) {
  CFArrayRef names;
  if (AXUIElementCopyAttributeNames(element, &names) != kAXErrorSuccess || names == nullptr) {
    return nullptr;
  }
  bool listed = std::any_of(names->items().begin(), names->items().end(), [&](const id& name) {
    const auto* text = dynamic_cast<const CFString*>(name.get());
    return text != nullptr && text->text() == attribute;
  });
  if (!listed) return nullptr;
  id value;
  if (AXUIElementCopyAttributeValue(element, attribute, &value) != kAXErrorSuccess) return nullptr;
  return value;
}

std::string Inspector::stringDescriptionOfAXValueBeingVerbose(const id& value, bool verbose) {
  switch (AXValueGetType(value)) {
    case kAXValueCGPointType: {
      CGPoint p;
      if (!AXValueGetValue(value, kAXValueCGPointType, &p)) break;
      std::string s = pointFormat("x=", "y=", p.x, p.y);
      return verbose ? "<AXPointValue " + s + ">" : s;
    }
    case kAXValueCGSizeType: {
      CGSize z;
      if (!AXValueGetValue(value, kAXValueCGSizeType, &z)) break;
      std::string s = pointFormat("w=", "h=", z.width, z.height);
      return verbose ? "<AXSizeValue " + s + ">" : s;
    }
    case kAXValueCGRectType: {
      CGRect r;
      if (!AXValueGetValue(value, kAXValueCGRectType, &r)) break;
      std::string s = pointFormat("x=", "y=", r.origin.x, r.origin.y) + " " +
                      pointFormat("w=", "h=", r.size.width, r.size.height);
      return verbose ? "<AXRectValue  " + s + ">" : s;
    }
    case kAXValueCFRangeType: {
      CFRange r;
      if (!AXValueGetValue(value, kAXValueCFRangeType, &r)) break;
      std::string s = "pos=" + std::to_string(r.location) + " len=" + std::to_string(r.length);
      return verbose ? "<AXRangeValue " + s + ">" : s;
    }
    default:
      break;
  }
  return "AXValue???";
}

// Verbose reaches only the AXValue kinds; arrays, elements and other values read the same either
// way.
std::optional<std::string> Inspector::descriptionOfValueBeingVerbose(const id& value,
                                                                     bool verbose) {
  if (value == nullptr) return std::nullopt;
  if (AXValueGetType(value) != kAXValueIllegalType) {
    return stringDescriptionOfAXValueBeingVerbose(value, verbose);
  }
  if (CFGetTypeID(value) == CFArrayGetTypeID()) {
    return "<array of size " + std::to_string(static_cast<const CFArray&>(*value).count()) + ">";
  }
  if (CFGetTypeID(value) == AXUIElementGetTypeID()) {
    auto element = std::static_pointer_cast<AXUIElement>(value);
    id role;
    // The role is asked for directly, without the listing check that the title goes through. An
    // element whose role cannot be read drops out of this block and gets its own description at
    // the end.
    if (AXUIElementCopyAttributeValue(element, "AXRole", &role) == kAXErrorSuccess &&
        role != nullptr) {
      id title = valueOfExistingAttributeOfUIElement("AXTitle", element);
      // A title that can be read gives the colon form, even if the title is empty.
      // rectForAccessibilityElement depends on this: "<AXScrollArea>" is found in the form without
      // a title but not in "<AXScrollArea: Log>".
      if (title != nullptr) return "<" + role->description() + ": " + title->description() + ">";
      return "<" + role->description() + ">";
    }
  }
  return value->description();
}

// Climbs at most 256 parents. When the chain is longer or loops, the element reached at the limit
// is returned, not null; a null element gives null.
AXUIElementRef Inspector::applicationElementForUIElement(const AXUIElementRef& element) {
  AXUIElementRef top = element;
  for (int i = 0; top != nullptr && i < kMaxAncestors; ++i) {
    AXUIElementRef parent = parentOf(top);
    if (parent == nullptr) break;
    top = std::move(parent);
  }
  return top;
}

// The element itself is tested first, so up to 257 elements are looked at: itself and 256
// ancestors. An empty text matches none of them and gives null after the whole climb.
AXUIElementRef Inspector::ancestorOfElementWithShortDescription(const AXUIElementRef& element,
                                                                const std::string& text) {
  AXUIElementRef e = element;
  for (int i = 0; e != nullptr && i <= kMaxAncestors; ++i) {
    if (contains(shortDescription(e), text)) return e;
    e = parentOf(e);
  }
  return nullptr;
}

std::vector<std::string> Inspector::lineageOfUIElement(const AXUIElementRef& element) {
  std::vector<std::string> lineage;
  AXUIElementRef e = element;
  for (int i = 0; e != nullptr && i <= kMaxAncestors; ++i) {
    lineage.push_back(shortDescription(e));
    e = parentOf(e);
  }
  // The walk pushed the element first and its top-most ancestor last. The indentation in
  // lineageDescriptionOfUIElement needs the ancestor first.
  std::reverse(lineage.begin(), lineage.end());
  return lineage;
}

std::string Inspector::lineageDescriptionOfUIElement(const AXUIElementRef& element) {
  if (!AXAPIEnabled()) return "";
  std::string text;
  std::string indentation;
  for (const auto& entry : lineageOfUIElement(element)) {
    text += indentation + entry + "\n";
    indentation += " ";
  }
  return text;
}

// The entries hold titles as well as roles, so a string may match in either: "AXButton" matches
// "<AXButton: OK>", and "OK" does too.
bool Inspector::lineageOfElementIncludesStringFromArray(const AXUIElementRef& element,
                                                        const std::vector<std::string>& strings) {
  if (!AXAPIEnabled()) return false;
  std::vector<std::string> lineage = lineageOfUIElement(element);
  // Goes from the element outward. The lineage has been read in full by now, so an early match
  // saves comparisons but no queries.
  for (auto entry = lineage.rbegin(); entry != lineage.rend(); ++entry) {
    for (const auto& s : strings) {
      if (contains(*entry, s)) return true;
    }
  }
  return false;
}

bool Inspector::lineageOfElementUnderMouseIncludesStringFromArray(
    const std::vector<std::string>& strings) {
  if (!AXAPIEnabled()) return false;
  AXError error = kAXErrorSuccess;
  AXUIElementRef element = elementUnderMouse(&error);
  // Has to come before the null test: a failed query also leaves element null and would otherwise
  // answer no.
  if (unanswered(error)) return true;
  return element != nullptr && lineageOfElementIncludesStringFromArray(element, strings);
}

// With access off, reply runs before this call returns, so the caller must be ready for that.
void Inspector::inspectElementUnderMouseWithReply(const std::vector<std::string>& strings,
                                                  ElementUnderMouseReply reply) {
  if (!AXAPIEnabled()) {
    reply(false, NSZeroRect);
    return;
  }
  NSPoint p = mouseLocation();
  // The pointer is read once, and both answers describe the one element found there, even if the
  // pointer has moved on by the time reply runs. The callback holds its own copy of the strings,
  // since the caller's list may be gone by then.
  AXUIElementCopyElementAtPositionWithReply(
      AXUIElementCreateSystemWide(), p.x, p.y,
      [strings, reply = std::move(reply)](AXError error, AXUIElementRef element) {
        // Yes with a zero rectangle means that the element is unknown, so there is no frame to
        // give.
        if (unanswered(error)) {
          reply(true, NSZeroRect);
          return;
        }
        if (element == nullptr) {
          reply(false, NSZeroRect);
          return;
        }
        // Only the hit test is answered through the callback; the lineage and the frame are read
        // here with the direct calls, one query after another.
        bool includes = lineageOfElementIncludesStringFromArray(element, strings);
        reply(includes, rectForAccessibilityElement(element));
      });
}

NSRect Inspector::rectForAccessibilityElement(const AXUIElementRef& element) {
  if (element == nullptr) return NSZeroRect;
  // An untitled scroll area stands for what it scrolls: the pointer may wander over its
  // content while the press waits.
  AXUIElementRef measured = ancestorOfElementWithShortDescription(element, "<AXScrollArea>");
  if (measured == nullptr) measured = element;
  id size = valueOfExistingAttributeOfUIElement("AXSize", measured);
  id position = valueOfExistingAttributeOfUIElement("AXPosition", measured);
  CGSize s;
  CGPoint p;
  // A frame needs both parts in their expected kinds, so a size without a position, or the
  // reverse, gives the zero rectangle.
  if (!AXValueGetValue(size, kAXValueCGSizeType, &s) ||
      !AXValueGetValue(position, kAXValueCGPointType, &p)) {
    return NSZeroRect;
  }
  return NSRect{p, s};
}

// A failed query gives the zero rectangle, just as an empty spot does. The pointer is read anew,
// so this may describe another element than an earlier question about the lineage did.
NSRect Inspector::rectForElementUnderMouse() {
  AXUIElementRef element = elementUnderMouse();
  return element != nullptr ? rectForAccessibilityElement(element) : NSZeroRect;
}

bool Inspector::currentMousePositionIsInRect(NSRect rect) {
  return NSPointInRect(mouseLocation(), rect);
}

}  // namespace pellum
