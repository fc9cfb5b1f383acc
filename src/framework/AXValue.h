#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/AXError.h"
#include "framework/CFType.h"
#include "framework/NSObject.h"
#include "platform/Geometry.h"

namespace pellum {

using CGSize = NSSize;
using CGRect = NSRect;

struct CFRange {
  CFIndex location = 0;
  CFIndex length = 0;
  friend bool operator==(const CFRange&, const CFRange&) = default;
};

enum AXValueType : uint32_t {
  kAXValueIllegalType = 0,  // not an accessibility value
  kAXValueCGPointType = 1,
  kAXValueCGSizeType = 2,
  kAXValueCGRectType = 3,
  kAXValueCFRangeType = 4,
  kAXValueAXErrorType = 5,
};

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

// Makes a value of a known kind from the matching struct: CGPoint, CGSize, CGRect, CFRange or
// AXError. Any other kind carries no payload and ignores valuePtr.
AXValueRef AXValueCreate(AXValueType type, const void* valuePtr);
// The kind of an accessibility value; kAXValueIllegalType for none and for any other object.
AXValueType AXValueGetType(const id& value);
// Copies the numbers out into the struct of that kind; false when the object is not a value
// of that kind.
bool AXValueGetValue(const id& value, AXValueType type, void* valuePtr);

}  // namespace pellum
