/*
 * Sorts objects into numbered kinds by dynamic cast. CFGetTypeID and the per-type functions draw
 * on one enumeration, so a caller identifies an object by comparing their results.
 */
#include "framework/CFType.h"

#include "framework/AXUIElement.h"
#include "framework/AXValue.h"
#include "framework/CFArray.h"
#include "framework/CFString.h"

namespace pellum {

namespace {
// Numbered in order from 0, so kElement is 1 and kObject is 5.
enum TypeID : CFTypeID { kNone = 0, kElement, kValue, kArray, kString, kObject };
}  // namespace

CFTypeID CFGetTypeID(const id& object) {
  if (object == nullptr) return kNone;
  if (dynamic_cast<const AXUIElement*>(object.get()) != nullptr) return kElement;
  if (dynamic_cast<const AXValue*>(object.get()) != nullptr) return kValue;
  if (dynamic_cast<const CFArray*>(object.get()) != nullptr) return kArray;
  if (dynamic_cast<const CFString*>(object.get()) != nullptr) return kString;
  // Reached by any object that none of the casts matched.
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

}  // namespace pellum
