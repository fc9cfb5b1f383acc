#pragma once

// The accessibility calls: elements of other applications' user interfaces, their attributes
// and the boxed values those attributes hold. Each call goes to the current process's
// AccessibilityService; without one, access counts as off.
//
// Attribute values are objects (`id`): CFString for texts, AXUIElement for elements, AXValue
// for points, sizes, rectangles and ranges, CFArray for lists. Coordinates are in global space:
// origin at the top-left corner of the main display, y downwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"
#include "platform/Geometry.h"
#include "platform/Services.h"

namespace pellum {

using CGSize = NSSize;
using CGRect = NSRect;
using CFIndex = long;

struct CFRange {
  CFIndex location = 0;
  CFIndex length = 0;
  friend bool operator==(const CFRange&, const CFRange&) = default;
};

enum AXError : int32_t {
  kAXErrorSuccess = 0,
  kAXErrorFailure,
  kAXErrorIllegalArgument,
  kAXErrorInvalidUIElement,  // the element no longer exists
  kAXErrorCannotComplete,    // its application did not answer in time
  kAXErrorAttributeUnsupported,
  kAXErrorNoValue,
  kAXErrorAPIDisabled,
};

enum AXValueType : uint32_t {
  kAXValueIllegalType = 0,  // not an accessibility value
  kAXValueCGPointType = 1,
  kAXValueCGSizeType = 2,
  kAXValueCGRectType = 3,
  kAXValueCFRangeType = 4,
  kAXValueAXErrorType = 5,
};

// An immutable text.
class CFString : public NSObject {
 public:
  explicit CFString(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // The text itself.
  std::string description() const override { return text_; }

 private:
  std::string text_;
};
using CFStringRef = std::shared_ptr<CFString>;

// An immutable list of objects.
class CFArray : public NSObject {
 public:
  explicit CFArray(std::vector<id> items) : items_(std::move(items)) {}
  const std::vector<id>& items() const { return items_; }
  CFIndex count() const { return static_cast<CFIndex>(items_.size()); }
  std::string description() const override;

 private:
  std::vector<id> items_;
};
using CFArrayRef = std::shared_ptr<CFArray>;

// A point, size, rectangle, range or error code, tagged with its kind. A value may also carry a
// kind with no payload that this layer knows; its numbers then cannot be extracted.
class AXValue : public NSObject {
 public:
  AXValue(AXValueType type, const void* payload);
  AXValueType type() const { return type_; }
  // Copies the payload out when type is the value's own kind and one this layer knows.
  bool getValue(AXValueType type, void* out) const;
  std::string description() const override;

 private:
  AXValueType type_;
  CGPoint point_{};
  CGSize size_{};
  CGRect rect_{};
  CFRange range_{};
  AXError error_ = kAXErrorSuccess;
};
using AXValueRef = std::shared_ptr<AXValue>;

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

// Type identifiers, as CFGetTypeID reports them.
using CFTypeID = unsigned long;
CFTypeID CFGetTypeID(const id& object);  // 0 for none
CFTypeID AXUIElementGetTypeID();
CFTypeID AXValueGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFStringGetTypeID();
CFTypeID NSObjectGetTypeID();  // any other object

// Whether assistive applications may use the calls below.
bool AXAPIEnabled();

AXUIElementRef AXUIElementCreateSystemWide();
// The element on top at (x, y), asked of the system-wide element. Any other element answers
// kAXErrorIllegalArgument. With access off the query fails (kAXErrorAPIDisabled).
AXError AXUIElementCopyElementAtPosition(const AXUIElementRef& application, float x, float y,
                                         AXUIElementRef* element);
// The names of the element's attributes, as a CFArray of CFString.
AXError AXUIElementCopyAttributeNames(const AXUIElementRef& element, CFArrayRef* names);
AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                      id* value);

// Makes a value of a known kind from the matching struct: CGPoint, CGSize, CGRect, CFRange or
// AXError. Any other kind carries no payload and ignores valuePtr.
AXValueRef AXValueCreate(AXValueType type, const void* valuePtr);
// The kind of an accessibility value; kAXValueIllegalType for none and for any other object.
AXValueType AXValueGetType(const id& value);
// Copies the numbers out into the struct of that kind; false when the object is not a value
// of that kind.
bool AXValueGetValue(const id& value, AXValueType type, void* valuePtr);

}  // namespace pellum
