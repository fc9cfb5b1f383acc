/*
 * Finds which screen a point lies on by testing each screen's frame in turn.
 */
#include "agent/engine/NSScreen_CoordinateAdditions.h"

namespace pellum {

std::shared_ptr<NSScreen> NSScreen_CoordinateAdditions::screenForPoint(NSPoint p) {
  for (auto& screen : NSScreen::screens()) {
    if (NSPointInRect(p, screen->frame())) return screen;
  }
  return nullptr;
}

}  // namespace pellum
