#pragma once

// The accessibility calls: elements of other applications' user interfaces, their attributes
// and the boxed values those attributes hold. Each call goes to the current process's
// AccessibilityService; without one, access counts as off.
//
// Attribute values are objects (`id`): CFString for texts, AXUIElement for elements, AXValue
// for points, sizes, rectangles and ranges, CFArray for lists. Coordinates are in global space:
// origin at the top-left corner of the main display, y downwards.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/AXError.h"
#include "framework/CFArray.h"
#include "framework/NSObject.h"
#include "platform/Services.h"

namespace pellum {

// One element of a user interface, or the system-wide element that stands for the whole
// desktop. It wraps the backend's handle; copying the reference keeps the handle alive.
class AXUIElement : public NSObject {
 public:
  // A null handle is the system-wide element.
  explicit AXUIElement(AccessibilityHandle handle) : handle_(std::move(handle)) {}
  const AccessibilityHandle& handle() const { return handle_; }
  bool isSystemWide() const { return handle_ == nullptr; }
  std::string description() const override;

 private:
  AccessibilityHandle handle_;
};
using AXUIElementRef = std::shared_ptr<AXUIElement>;

// Whether assistive applications may use the calls below.
bool AXAPIEnabled();

AXUIElementRef AXUIElementCreateSystemWide();
// The element on top at (x, y), asked of the system-wide element. Any other element answers
// kAXErrorIllegalArgument. With access off the query fails (kAXErrorAPIDisabled).
AXError AXUIElementCopyElementAtPosition(const AXUIElementRef& application, float x, float y,
                                         AXUIElementRef* element);
// The same hit test without waiting for it: the call returns at once and reply runs on the main
// run loop with the error and the element once the answer is in (within the call when it is
// known already). Reading the element and its ancestors afterwards does not wait either. reply
// runs at most once and may never run: the caller bounds its wait.
using AXElementAtPositionReply = std::function<void(AXError error, AXUIElementRef element)>;
void AXUIElementCopyElementAtPositionWithReply(const AXUIElementRef& application, float x, float y,
                                               AXElementAtPositionReply reply);
// The names of the element's attributes, as a CFArray of CFString.
AXError AXUIElementCopyAttributeNames(const AXUIElementRef& element, CFArrayRef* names);
AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                      id* value);

}  // namespace pellum
