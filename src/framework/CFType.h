#pragma once

// The type identifiers of the accessibility values, as CFGetTypeID reports them.

#include "framework/NSObject.h"

namespace pellum {

using CFIndex = long;

using CFTypeID = unsigned long;
CFTypeID CFGetTypeID(const id& object);  // 0 for none
CFTypeID AXUIElementGetTypeID();
CFTypeID AXValueGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFStringGetTypeID();
CFTypeID NSObjectGetTypeID();  // any other object

}  // namespace pellum
