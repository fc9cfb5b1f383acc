/*
 * Boxes a small struct together with a tag that says which struct it is. AXValueCreate checks kind
 * and pointer before it constructs; the constructor and getValue then copy raw bytes between the
 * caller's memory and the member that matches the tag. The free functions take any object and
 * recognise an AXValue by dynamic cast, so null and other objects yield the illegal kind or false.
 */
#include "framework/AXValue.h"

#include <cstring>

#include "platform/PlistValue.h"

namespace pellum {

namespace {
bool isKnownKind(AXValueType type) {
  // Relies on the known kinds being consecutive: 1 to 5 pass, 0 and 6 do not.
  return type >= kAXValueCGPointType && type <= kAXValueAXErrorType;
}
}  // namespace

AXValue::AXValue(AXValueType type, const void* payload) : type_(type) {
  // Without a payload the members keep their zeroed defaults.
  if (payload == nullptr) return;
  // The void pointer carries no size, so each case reads the full size of its member; the payload
  // must point to at least that much.
  switch (type) {
    case kAXValueCGPointType:
      std::memcpy(&point_, payload, sizeof point_);
      break;
    case kAXValueCGSizeType:
      std::memcpy(&size_, payload, sizeof size_);
      break;
    case kAXValueCGRectType:
      std::memcpy(&rect_, payload, sizeof rect_);
      break;
    case kAXValueCFRangeType:
      std::memcpy(&range_, payload, sizeof range_);
      break;
    case kAXValueAXErrorType:
      std::memcpy(&error_, payload, sizeof error_);
      break;
    default:
      break;
  }
}

bool AXValue::getValue(AXValueType type, void* out) const {
  // Kinds are not converted: asking a rectangle for a point fails and does not give its origin. On
  // failure out is left untouched.
  if (type != type_ || out == nullptr) return false;
  switch (type) {
    case kAXValueCGPointType:
      std::memcpy(out, &point_, sizeof point_);
      return true;
    case kAXValueCGSizeType:
      std::memcpy(out, &size_, sizeof size_);
      return true;
    case kAXValueCGRectType:
      std::memcpy(out, &rect_, sizeof rect_);
      return true;
    case kAXValueCFRangeType:
      std::memcpy(out, &range_, sizeof range_);
      return true;
    case kAXValueAXErrorType:
      std::memcpy(out, &error_, sizeof error_);
      return true;
    // A value of kind 9 asked for kind 9 passes the first test but ends here, as it has no numbers
    // to give.
    default:
      return false;
  }
}

std::string AXValue::description() const {
  auto g = [](float f) { return formatNumber(f); };
  switch (type_) {
    case kAXValueCGPointType:
      return "<AXValue point x=" + g(point_.x) + " y=" + g(point_.y) + ">";
    case kAXValueCGSizeType:
      return "<AXValue size w=" + g(size_.width) + " h=" + g(size_.height) + ">";
    case kAXValueCGRectType:
      return "<AXValue rect x=" + g(rect_.origin.x) + " y=" + g(rect_.origin.y) +
             " w=" + g(rect_.size.width) + " h=" + g(rect_.size.height) + ">";
    case kAXValueCFRangeType:
      return "<AXValue range pos=" + std::to_string(range_.location) +
             " len=" + std::to_string(range_.length) + ">";
    case kAXValueAXErrorType:
      return "<AXValue error " + std::to_string(error_) + ">";
    default:
      return "<AXValue kind " + std::to_string(type_) + ">";
  }
}

AXValueRef AXValueCreate(AXValueType type, const void* valuePtr) {
  if (type == kAXValueIllegalType) return nullptr;
  // A known kind needs its struct, so kind 1 with a null pointer makes no value. Kind 9 does make
  // one, but its pointer is dropped unread because the size behind it is unknown.
  if (isKnownKind(type) && valuePtr == nullptr) return nullptr;
  return std::make_shared<AXValue>(type, isKnownKind(type) ? valuePtr : nullptr);
}

AXValueType AXValueGetType(const id& value) {
  const auto* v = dynamic_cast<const AXValue*>(value.get());
  return v != nullptr ? v->type() : kAXValueIllegalType;
}

bool AXValueGetValue(const id& value, AXValueType type, void* valuePtr) {
  const auto* v = dynamic_cast<const AXValue*>(value.get());
  return v != nullptr && v->getValue(type, valuePtr);
}

}  // namespace pellum
