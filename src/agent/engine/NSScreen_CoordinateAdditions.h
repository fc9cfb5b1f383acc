#pragma once

#include <memory>

#include "framework/NSScreen.h"

namespace pellum {

// Additions to the platform's screens.
struct NSScreen_CoordinateAdditions {
  // The first screen, in the platform's order (the primary first), whose frame holds p
  // (screen space); null when none does.
  static std::shared_ptr<NSScreen> screenForPoint(NSPoint p);
};

}  // namespace pellum
