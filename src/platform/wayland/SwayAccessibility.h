#pragma once

// The accessibility tree on a wlroots desktop, through AT-SPI2 spoken with GDBus, in window
// coordinates.
//
// On Wayland every toolkit reports its windows at 0,0 in screen coordinates (a client does not
// know where its window is), so a hit test in screen coordinates answers for whichever window
// comes first. The compositor knows: sway's IPC gives the window at the point, its content's
// rectangle and its process. Only the applications of that process are asked: their showing
// window of that size (the focused one among several), and then the child at the point,
// downwards, in coordinates of that window, until there is none, the answer is the element
// itself, or kMaxDepth is reached. An element's position is its window-coordinate position
// plus the window's place. A window larger than its content (a toolkit's client-side shadow) is
// taken to have its content in its middle.
//
// Every call blocks for at most kCallTimeoutMs, and a hit test for at most kMaxDepth such calls;
// a slow application gives timedOut, and other applications are never asked. The reply of
// elementAtPositionWithReply is given within the call.
//
// Not known here: pop-up surfaces (menus) are not windows in sway's tree, so a point over an
// open menu answers for the window below it.

#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/wayland/SwayIpc.h"

namespace pellum::wl {

class SwayAccessibility : public AccessibilityService {
 public:
  static constexpr int kCallTimeoutMs = 300;
  static constexpr int kMaxDepth = 64;

  explicit SwayAccessibility(SwayIpc& ipc);
  ~SwayAccessibility() override;
  SwayAccessibility(const SwayAccessibility&) = delete;
  SwayAccessibility& operator=(const SwayAccessibility&) = delete;

  // The session's accessibility status (org.a11y.Status IsEnabled).
  bool enabled() override;
  Status elementAtPosition(NSPoint point, AccessibilityHandle* element) override;
  void elementAtPositionWithReply(NSPoint point, ElementReply reply) override;
  Status attributeNames(const AccessibilityHandle& element,
                        std::vector<std::string>* names) override;
  Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                        Value* value) override;
  std::string describe(const AccessibilityHandle& element) override;

  struct Internals;

 private:
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::wl
