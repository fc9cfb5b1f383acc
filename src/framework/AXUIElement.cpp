#include "framework/AXUIElement.h"

#include <cstring>

#include "platform/PlistValue.h"
#include "platform/Process.h"

namespace pellum {

namespace {

AccessibilityService* service() {
  Process* p = Process::currentOrNull();
  return p != nullptr ? p->services().accessibility : nullptr;
}

AXError toAXError(AccessibilityService::Status status) {
  using S = AccessibilityService::Status;
  switch (status) {
    case S::success:
      return kAXErrorSuccess;
    case S::disabled:
      return kAXErrorAPIDisabled;
    case S::invalidElement:
      return kAXErrorInvalidUIElement;
    case S::timedOut:
      return kAXErrorCannotComplete;
    case S::attributeUnsupported:
      return kAXErrorAttributeUnsupported;
    case S::noValue:
      return kAXErrorNoValue;
    case S::failure:
      break;
  }
  return kAXErrorFailure;
}

// The layer's object for a value as the backend reports it; none for a null element.
id boxed(const AccessibilityService::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return std::make_shared<CFString>(*text);
  if (const auto* handle = std::get_if<AccessibilityHandle>(&value)) {
    return *handle != nullptr ? std::make_shared<AXUIElement>(*handle) : nullptr;
  }
  if (const auto* point = std::get_if<NSPoint>(&value)) {
    return AXValueCreate(kAXValueCGPointType, point);
  }
  if (const auto* size = std::get_if<NSSize>(&value))
    return AXValueCreate(kAXValueCGSizeType, size);
  return AXValueCreate(kAXValueCGRectType, &std::get<NSRect>(value));
}

bool isKnownKind(AXValueType type) {
  return type >= kAXValueCGPointType && type <= kAXValueAXErrorType;
}

enum TypeID : CFTypeID { kNone = 0, kElement, kValue, kArray, kString, kObject };

}  // namespace

std::string CFArray::description() const {
  std::string text = "(";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) text += ", ";
    text += items_[i] != nullptr ? items_[i]->description() : "(null)";
  }
  return text + ")";
}

AXValue::AXValue(AXValueType type, const void* payload) : type_(type) {
  if (payload == nullptr) return;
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

std::string AXUIElement::description() const {
  if (isSystemWide()) return "<AXUIElement system-wide>";
  AccessibilityService* s = service();
  return s != nullptr ? "<AXUIElement " + s->describe(handle_) + ">" : "<AXUIElement>";
}

CFTypeID CFGetTypeID(const id& object) {
  if (object == nullptr) return kNone;
  if (dynamic_cast<const AXUIElement*>(object.get()) != nullptr) return kElement;
  if (dynamic_cast<const AXValue*>(object.get()) != nullptr) return kValue;
  if (dynamic_cast<const CFArray*>(object.get()) != nullptr) return kArray;
  if (dynamic_cast<const CFString*>(object.get()) != nullptr) return kString;
  return kObject;
}
CFTypeID AXUIElementGetTypeID() {
  return kElement;
}
CFTypeID AXValueGetTypeID() {
  return kValue;
}
CFTypeID CFArrayGetTypeID() {
  return kArray;
}
CFTypeID CFStringGetTypeID() {
  return kString;
}
CFTypeID NSObjectGetTypeID() {
  return kObject;
}

bool AXAPIEnabled() {
  AccessibilityService* s = service();
  return s != nullptr && s->enabled();
}

AXUIElementRef AXUIElementCreateSystemWide() {
  return std::make_shared<AXUIElement>(nullptr);
}

AXError AXUIElementCopyElementAtPosition(const AXUIElementRef& application, float x, float y,
                                         AXUIElementRef* element) {
  if (element == nullptr) return kAXErrorIllegalArgument;
  *element = nullptr;
  if (application == nullptr || !application->isSystemWide()) return kAXErrorIllegalArgument;
  AccessibilityService* s = service();
  if (s == nullptr) return kAXErrorAPIDisabled;
  AccessibilityHandle found;
  AXError error = toAXError(s->elementAtPosition(NSPoint{x, y}, &found));
  if (error != kAXErrorSuccess) return error;
  if (found == nullptr) return kAXErrorNoValue;
  *element = std::make_shared<AXUIElement>(std::move(found));
  return kAXErrorSuccess;
}

AXError AXUIElementCopyAttributeNames(const AXUIElementRef& element, CFArrayRef* names) {
  if (names == nullptr) return kAXErrorIllegalArgument;
  *names = nullptr;
  if (element == nullptr) return kAXErrorIllegalArgument;
  AccessibilityService* s = service();
  if (s == nullptr) return kAXErrorAPIDisabled;
  std::vector<std::string> found;
  if (element->isSystemWide()) {
    // The system-wide element only answers hit tests; it has no attributes of its own.
    if (!s->enabled()) return kAXErrorAPIDisabled;
  } else {
    AXError error = toAXError(s->attributeNames(element->handle(), &found));
    if (error != kAXErrorSuccess) return error;
  }
  std::vector<id> items;
  items.reserve(found.size());
  for (auto& name : found) items.push_back(std::make_shared<CFString>(std::move(name)));
  *names = std::make_shared<CFArray>(std::move(items));
  return kAXErrorSuccess;
}

AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                      id* value) {
  if (value == nullptr) return kAXErrorIllegalArgument;
  *value = nullptr;
  if (element == nullptr) return kAXErrorIllegalArgument;
  AccessibilityService* s = service();
  if (s == nullptr) return kAXErrorAPIDisabled;
  if (element->isSystemWide()) {
    return s->enabled() ? kAXErrorAttributeUnsupported : kAXErrorAPIDisabled;
  }
  AccessibilityService::Value found;
  AXError error = toAXError(s->attributeValue(element->handle(), attribute, &found));
  if (error != kAXErrorSuccess) return error;
  *value = boxed(found);
  return *value != nullptr ? kAXErrorSuccess : kAXErrorNoValue;
}

AXValueRef AXValueCreate(AXValueType type, const void* valuePtr) {
  if (type == kAXValueIllegalType) return nullptr;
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
