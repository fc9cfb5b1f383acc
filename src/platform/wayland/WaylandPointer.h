#pragma once

// Where the pointer is on a Wayland desktop, which no compositor tells a client outright: a
// client learns of the pointer only over its own surfaces. So a transparent surface is put on
// the overlay layer of every output (the wlroots layer shell), the pointer's enter over one of
// them tells where it is on that output, and the output's place in the layout (xdg-output) makes
// that global space. The surfaces are taken away, and the compositor has seen them go, before
// locate() returns.
//
// While the surfaces show they take the pointer's focus from the window below, which gets a
// leave and an enter: the locator is meant to be asked while the press holder holds a press,
// when nothing is under way in that window. A compositor that tells a surface of the pointer
// only when the pointer moves needs a nudge (the holder's clone, a unit and back).
//
// Everything is on the caller's thread: each call waits for the compositor at most
// kLocateTimeoutMs.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Geometry.h"

namespace pellum::wl {

class WaylandPointerLocator {
 public:
  static constexpr int kLocateTimeoutMs = 100;

  // The compositor of WAYLAND_DISPLAY; null without one, or with one that lacks the layer shell
  // or xdg-output.
  static std::unique_ptr<WaylandPointerLocator> connect();
  ~WaylandPointerLocator();
  WaylandPointerLocator(const WaylandPointerLocator&) = delete;
  WaylandPointerLocator& operator=(const WaylandPointerLocator&) = delete;

  // The pointer in global space; none when the compositor did not say within the time (no
  // pointer at all, or no enter without a nudge). nudge, when given, runs once the surfaces
  // show.
  std::optional<NSPoint> locate(const std::function<void()>& nudge = {});

  struct Internals;

 private:
  explicit WaylandPointerLocator(std::unique_ptr<Internals> d);
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::wl
