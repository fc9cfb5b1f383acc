#pragma once

// The desktop's accessibility tree through AT-SPI2 (libatspi), in X root coordinates, which are
// global space: origin top-left of the screen, y down.
//
// Whether access is on is the session bus's accessibility status: the IsEnabled property of
// interface org.a11y.Status on org.a11y.Bus, never auto-started.
// With it off, or with no accessibility bus, every hit test answers disabled and libatspi is
// not touched.
//
// There is no system-wide hit test in AT-SPI that works, and AT-SPI knows no stacking order
// across windows, so elementAtPosition asks the window system first which top-level window is
// on top at the point and which process shows it (_NET_WM_PID), and then asks only the
// applications of that process: their showing, non-minimised windows, the one that is that X
// window (same rectangle) or else one that holds the point. A pop-up X window (override-redirect)
// of the process that is none of its windows in AT-SPI (GTK 4's popovers, Qt's menus) is a
// failure: a menu, most likely. Other applications, hung or not, are never asked. A window whose
// frame reads as invalid (Swing through the ATK bridge gives (-1,-1,-1,-1)) stands where its X
// window is. The element is then found by asking for the child at the point downwards until there
// is none, the answer is the element itself, or kMaxDepth is reached; where a toolkit's
// child-at-point answers nothing (GTK 4 does at many controls), the children are looked at by
// their extents instead, the last (topmost) first, bounded by kMaxChildrenPerLevel and
// kMaxChildrenLooked. A child whose extents are missing or invalid, or a page tab (whose extents
// are its tab, while its child is the page), is looked through to its children. At a scroll
// pane the children are always looked at by extents, since its bars lie over what it scrolls and
// toolkits answer the first child that holds the point. The page under a page tab has the tab
// list as its parent: it lies beside the tab, not inside it.
//
// A toolkit that gives its extents relative to its window rather than the screen (GTK 4 on X11)
// shows as a window at 0,0 of the X window's size; its elements carry the X window's origin as
// an offset, added to every position they report and taken from every point asked.
//
// Where the window system says nothing but the bare root is at the point, there is no element.
// Where the window there names no process (Tk, a client of another machine), or a process that
// no application of the desktop belongs to and that has no connection to the accessibility bus
// either (a toolkit without accessibility, a sandbox with processes of its own), the element is
// in the accessible window that is that X window by its rectangle, if any; else there is none:
// a window without accessibility over one with it hides it. Without the window system, the hit
// test walks every application: windows that hold the point, a pop-up window (a context menu)
// above a frame, then an active window, then the window of the most recently registered
// application. A process on the bus that the registry does not list (the registry died or
// restarts) is a failure.
//
// Answers of the hit test: success; noValue for a real "nothing there"; timedOut or failure
// when an application that may be under the point, or the registry, did not answer. The
// caller must not take those for "nothing there".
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
// An element's role and parent are kept for as long as the element lives (up to a bound): a
// press over elements seen before does not ask for them again. The status that a press start
// read holds for the answer given at the next turn.
//
// Each other answer (the status, a hit test at a pixel, an element's states, name and
// extents) is asked once per turn of the GLib main loop and remembered until the next turn, so
// that one piece of work sees one picture of the desktop: a press start asks for the element
// under the pointer twice and walks its ancestors twice, and pays for each question once. A
// caller that wants to see a change turns the loop first. Time-outs and failures are not kept,
// but for the hit test's: one press start waits for one time-out at most.
//
// Element handles hold a reference to their AtspiAccessible and drop it when they go.

#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::lnx {

class Ewmh;

class AtSpiAccessibility : public AccessibilityService {
 public:
  static constexpr int kCallTimeoutMs = 200;
  static constexpr Nanos kQueryBudget = 200'000'000;
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxChildrenPerLevel = 64;
  static constexpr int kMaxChildrenLooked = 256;
  static constexpr int kMaxLookedThrough = 2;

  // clock tells the time for the time-outs. windows, when given, tells which process shows the
  // window at a point; without it every hit test walks all applications. sessionBusAddress
  // names the bus whose accessibility status counts; empty, the session bus of the environment.
  explicit AtSpiAccessibility(RunLoopDriver& clock, const Ewmh* windows = nullptr,
                              const std::string& sessionBusAddress = "");
  ~AtSpiAccessibility() override;
  AtSpiAccessibility(const AtSpiAccessibility&) = delete;
  AtSpiAccessibility& operator=(const AtSpiAccessibility&) = delete;

  bool enabled() override;
  Status elementAtPosition(NSPoint point, AccessibilityHandle* element) override;
  // Asks at the next turn of the main loop, after the poll that is due, and replies there; the
  // reads of the element that the reply makes in that turn are answered from what the hit test
  // read. Over the window of an application that an earlier hit test found, the application is
  // pinged first without waiting, and asked only once it has answered: a hung or busy
  // application costs the main loop nothing, and is passed over when the ping goes unanswered
  // for 5 s. With access off it replies at once.
  void elementAtPositionWithReply(NSPoint point, ElementReply reply) override;
  // "AXRole" always; "AXTitle" when the element has a name; "AXParent" below the application;
  // "AXPosition" and "AXSize" when it has screen extents.
  Status attributeNames(const AccessibilityHandle& element,
                        std::vector<std::string>* names) override;
  Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                        Value* value) override;
  // The owning application's bus name and the element's object path.
  std::string describe(const AccessibilityHandle& element) override;

  // How many questions this backend has sent to other processes so far (the session bus, the
  // accessibility bus and its applications).
  uint64_t questionsAsked() const;
  // The applications passed over until they answer again, by bus name.
  std::vector<std::string> unresponsiveApplications() const;

  struct Internals;

 private:
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::lnx
