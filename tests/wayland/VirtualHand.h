#pragma once

#include <memory>
#include <string>

namespace pellum::test {

// The user's hand on a compositor without input devices: a wlroots virtual pointer, which the
// seat takes for a pointer like any other. Moves go to positions of the layout.
class VirtualHand {
 public:
  // Connects to the compositor of WAYLAND_DISPLAY in the runtime folder given; throws
  // std::runtime_error when it has no virtual pointers.
  VirtualHand(const std::string& runtimeDir, const std::string& display);
  ~VirtualHand();
  VirtualHand(const VirtualHand&) = delete;
  VirtualHand& operator=(const VirtualHand&) = delete;

  // To x, y of a layout of width by height.
  void moveTo(int x, int y, int width, int height);
  void moveBy(double dx, double dy);

  struct Internals;

 private:
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::test
