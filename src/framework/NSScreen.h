#pragma once

#include <memory>
#include <vector>

#include "framework/NSObject.h"
#include "platform/Geometry.h"

namespace pellum {

// A screen in screen space: origin at the bottom-left corner of the primary screen, y upwards.
// This is the one place where global space (top-left origin, y down) turns into screen space:
// pixel row v of the primary screen spans [H - 1 - v, H - v) in screen space, so a point in it
// is taken at y = H - 1 - v, where H is the primary screen's height.
class NSScreen : public NSObject {
 public:
  NSScreen(NSRect frame, NSRect visibleFrame) : frame_(frame), visibleFrame_(visibleFrame) {}

  // Every screen, the primary one (the one with the top panel) first.
  static std::vector<std::shared_ptr<NSScreen>> screens();

  const NSRect& frame() const { return frame_; }
  // The frame less the top panel, docks and other reserved areas.
  const NSRect& visibleFrame() const { return visibleFrame_; }

  // Conversions between the two spaces, for points and rectangles.
  static NSPoint screenPointFromGlobal(float h, float v);
  static NSRect screenRectFromGlobal(const NSRect& global, float primaryHeight);

 private:
  NSRect frame_;
  NSRect visibleFrame_;
};

// The pointer in screen space (NSEvent mouseLocation).
NSPoint NSEventMouseLocation();

}  // namespace pellum
