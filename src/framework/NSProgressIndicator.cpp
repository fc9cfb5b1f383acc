/*
 * Tracks whether the spinner turns and asks for a redraw only when a change can alter what is
 * shown. Starting or stopping twice is harmless, and the sender is ignored.
 */
#include "framework/NSProgressIndicator.h"
#include "framework/ClassBuilder.h"

namespace pellum {

void NSProgressIndicator::startAnimation(NSObject*) {
  if (animating_) return;
  animating_ = true;
  setNeedsDisplay(true);
}

void NSProgressIndicator::stopAnimation(NSObject*) {
  if (!animating_) return;
  animating_ = false;
  setNeedsDisplay(true);
}

void NSProgressIndicator::setDisplayedWhenStopped(bool displayed) {
  if (displayed == displayedWhenStopped_) return;
  displayedWhenStopped_ = displayed;
  // While it turns, isShown() is true whatever this flag says, so no redraw is needed.
  if (!animating_) setNeedsDisplay(true);
}

void NSProgressIndicator::registerClass() {
  ClassBuilder<NSProgressIndicator>("NSProgressIndicator", "NSView")
      .property("displayedWhenStopped", [](NSObject& self, const PlistValue& v) {
        static_cast<NSProgressIndicator&>(self).setDisplayedWhenStopped(v.boolValue());
        return true;
      });
}

}  // namespace pellum
