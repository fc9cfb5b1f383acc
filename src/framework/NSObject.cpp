/*
 * Builds an object's diagnostic text from its registered class name and its address, so two
 * objects of one class can be told apart.
 */
#include "framework/NSObject.h"

#include <cstdio>

#include "framework/ClassRegistry.h"

namespace pellum {

std::string NSObject::className() const {
  return ClassRegistry::classNameOf(*this);
}

std::string NSObject::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + ">";
}

}  // namespace pellum
