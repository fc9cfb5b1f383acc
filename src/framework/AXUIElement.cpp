/*
 * Answers the accessibility calls from the current process's backend service: each call checks its
 * arguments, passes the question on, translates the status to an AXError and wraps what was found
 * in framework objects. An element holds a backend handle, and one made with a null handle stands
 * for the whole system. Hit tests accept only that one, while attributes are read from the
 * elements that hit tests and attribute values yield. Out parameters are set to null before the
 * backend is asked, so a failure leaves no stale value in them.
 */
#include "framework/AXUIElement.h"

#include <variant>

#include "framework/AXValue.h"
#include "framework/CFString.h"
#include "platform/Process.h"

namespace pellum {

namespace {

// Looked up at each call and not kept. Null means no current process, or one without an
// accessibility backend; the calls that return or reply with an AXError report that as
// kAXErrorAPIDisabled.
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
  // Reached for failure and for a status without a case, so an unknown answer is not read as
  // success.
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
  // What is left is taken to be a rectangle. std::get throws for anything else, so a new
  // alternative in the variant needs its own test above.
  return AXValueCreate(kAXValueCGRectType, &std::get<NSRect>(value));
}

}  // namespace

std::string AXUIElement::description() const {
  if (isSystemWide()) return "<AXUIElement system-wide>";
  AccessibilityService* s = service();
  return s != nullptr ? "<AXUIElement " + s->describe(handle_) + ">" : "<AXUIElement>";
}

// A missing backend counts as access being off.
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
  // The query can succeed and find nothing. Wrapping the null handle would produce the system-wide
  // element, so this is reported as no value.
  if (found == nullptr) return kAXErrorNoValue;
  *element = std::make_shared<AXUIElement>(std::move(found));
  return kAXErrorSuccess;
}

void AXUIElementCopyElementAtPositionWithReply(const AXUIElementRef& application, float x, float y,
                                               AXElementAtPositionReply reply) {
  // These early failures run reply before the call returns.
  if (application == nullptr || !application->isSystemWide()) {
    reply(kAXErrorIllegalArgument, nullptr);
    return;
  }
  AccessibilityService* s = service();
  if (s == nullptr) {
    reply(kAXErrorAPIDisabled, nullptr);
    return;
  }
  s->elementAtPositionWithReply(
      NSPoint{x, y},
      [reply = std::move(reply)](AccessibilityService::Status status, AccessibilityHandle found) {
        AXError error = toAXError(status);
        // Keeps the rule of the waiting form: success comes with an element, and an error comes
        // with null.
        if (error == kAXErrorSuccess && found == nullptr) error = kAXErrorNoValue;
        reply(error,
              error == kAXErrorSuccess ? std::make_shared<AXUIElement>(std::move(found)) : nullptr);
      });
}

AXError AXUIElementCopyAttributeNames(const AXUIElementRef& element, CFArrayRef* names) {
  if (names == nullptr) return kAXErrorIllegalArgument;
  *names = nullptr;
  if (element == nullptr) return kAXErrorIllegalArgument;
  AccessibilityService* s = service();
  if (s == nullptr) return kAXErrorAPIDisabled;
  std::vector<std::string> found;
  // With access on, this branch leaves found empty, so the system-wide element answers with
  // success and an empty array.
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
    // Here the system-wide element gives an error even with access on, unlike its empty but
    // successful list of names.
    return s->enabled() ? kAXErrorAttributeUnsupported : kAXErrorAPIDisabled;
  }
  AccessibilityService::Value found;
  AXError error = toAXError(s->attributeValue(element->handle(), attribute, &found));
  if (error != kAXErrorSuccess) return error;
  *value = boxed(found);
  // A null element from the backend is boxed as null, so it becomes no value and success comes
  // with an object.
  return *value != nullptr ? kAXErrorSuccess : kAXErrorNoValue;
}

}  // namespace pellum
