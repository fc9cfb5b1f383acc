#pragma once

#include <cstdint>

namespace pellum {

// A pointer position as the window-system event calls give it: global space, origin at the
// top-left corner of the main display, v growing downwards.
struct Point {
  int16_t v = 0;
  int16_t h = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct NSPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const NSPoint&, const NSPoint&) = default;
};
using CGPoint = NSPoint;

struct NSSize {
  float width = 0;
  float height = 0;
  friend bool operator==(const NSSize&, const NSSize&) = default;
};

struct NSRect {
  NSPoint origin;
  NSSize size;
  friend bool operator==(const NSRect&, const NSRect&) = default;
};

inline constexpr NSRect NSZeroRect{};

inline NSRect NSMakeRect(float x, float y, float w, float h) {
  return NSRect{{x, y}, {w, h}};
}
inline float NSMinX(const NSRect& r) {
  return r.origin.x;
}
inline float NSMinY(const NSRect& r) {
  return r.origin.y;
}
inline float NSMaxX(const NSRect& r) {
  return r.origin.x + r.size.width;
}
inline float NSMaxY(const NSRect& r) {
  return r.origin.y + r.size.height;
}
inline float NSWidth(const NSRect& r) {
  return r.size.width;
}
inline float NSHeight(const NSRect& r) {
  return r.size.height;
}

// The rectangle seen from a space whose y runs the other way, both spaces having their origin
// on the same edge of a screen of this height: global space (y down) and screen space (y up)
// about the primary screen, in either direction.
inline NSRect flippedRect(const NSRect& r, float height) {
  return NSMakeRect(r.origin.x, height - r.origin.y - r.size.height, r.size.width, r.size.height);
}

// Low edges are inside, high edges outside; a rectangle without width or height holds no point.
inline bool NSPointInRect(NSPoint p, const NSRect& r) {
  return p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r);
}

}  // namespace pellum
