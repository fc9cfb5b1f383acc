#pragma once

// The desktop's accessibility tree through AT-SPI2 (libatspi), in X root coordinates, which are
// global space: origin top-left of the screen, y down.
//
// Whether access is on is the session bus's accessibility status: the IsEnabled property of
// interface org.a11y.Status on org.a11y.Bus, never auto-started.
// With it off, or with no accessibility bus, every hit test answers disabled and libatspi is
// not touched.
//
// There is no system-wide hit test in AT-SPI that works, so elementAtPosition walks the
// desktop's applications and their showing, non-minimised windows that contain the point, picks
// the one on top, and then asks for the child at the point downwards until there is none, the
// answer is the element itself, or kMaxDepth is reached. AT-SPI knows no stacking order across
// windows: a pop-up window (a context menu) wins over a frame, then an active window, then the
// window of the most recently registered application, created last.
//
// Every call is a blocking D-Bus query to the application that owns the element. A hung
// application must cost the agent little, so:
// - each call waits at most about kCallTimeoutMs (libatspi waits up to twice its time-out on the
//   direct connection it keeps to an application, so it is given half);
// - a hit test stops at kQueryBudget in all, and gives up at the first call that times out;
// - an application whose call timed out is passed over by later calls until it answers a ping,
//   which libatspi's own connection delivers on the GLib main loop.
// So one press start over a hung application (a hit test and the reads of the lineage, then a
// second hit test) costs about one time-out. libatspi is set up once, when access is first on,
// and never runs a main loop of its own; its cache is not used.
//
// Each answer (the status, a hit test at a pixel, an element's role, states, name, parent and
// extents) is asked once per turn of the GLib main loop and remembered until the next turn, so
// that one piece of work sees one picture of the desktop: a press start asks for the element
// under the pointer twice and walks its ancestors twice, and pays for each question once. A
// caller that wants to see a change turns the loop first. Time-outs and failures are not kept.
//
// Element handles hold a reference to their AtspiAccessible and drop it when they go.

#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::lnx {

class AtSpiAccessibility : public AccessibilityService {
 public:
  static constexpr int kCallTimeoutMs = 200;
  static constexpr Nanos kQueryBudget = 200'000'000;
  static constexpr int kMaxDepth = 64;

  // clock tells the time for the time-outs. sessionBusAddress names the bus whose accessibility
  // status counts; empty, the session bus of the environment.
  explicit AtSpiAccessibility(RunLoopDriver& clock, const std::string& sessionBusAddress = "");
  ~AtSpiAccessibility() override;
  AtSpiAccessibility(const AtSpiAccessibility&) = delete;
  AtSpiAccessibility& operator=(const AtSpiAccessibility&) = delete;

  bool enabled() override;
  Status elementAtPosition(NSPoint point, AccessibilityHandle* element) override;
  // "AXRole" always; "AXTitle" when the element has a name; "AXParent" below the application;
  // "AXPosition" and "AXSize" when it has screen extents.
  Status attributeNames(const AccessibilityHandle& element,
                        std::vector<std::string>* names) override;
  Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                        Value* value) override;
  // The owning application's bus name and the element's object path.
  std::string describe(const AccessibilityHandle& element) override;

  // The applications passed over until they answer again, by bus name.
  std::vector<std::string> unresponsiveApplications() const;

  struct Internals;

 private:
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::lnx
