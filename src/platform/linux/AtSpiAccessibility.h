#pragma once

// The desktop's accessibility tree through AT-SPI2, spoken over D-Bus with GDBus, in X root
// coordinates, which are global space: origin top-left of the screen, y down.
//
// Whether access is on is the session bus's accessibility status: the IsEnabled property of
// interface org.a11y.Status on org.a11y.Bus, never auto-started. It is read once and then kept
// as the launcher's PropertiesChanged signal tells, and its owner coming and going. With it off,
// or with no accessibility bus, every hit test answers disabled and the accessibility bus is not
// touched. A session that has had access on and whose status can no longer be read (the session
// bus or the launcher gone) answers on, and every hit test fails: nothing can tell what is under
// a press, and not being able to ask is not "off".
//
// The accessibility bus is found through the launcher (org.a11y.Bus GetAddress), else the root
// window's AT_SPI_BUS property, else AT_SPI_BUS_ADDRESS, and reached on a connection of our own.
// When it closes (the bus died, or the launcher was replaced by one with a bus of its own),
// everything it told is forgotten and every hit test fails until a bus is reached again: the
// address is read afresh at the next hit test, so that applications started on a new bus are
// found. The log says once when presses start being refused for want of something to ask, and
// once when they no longer are.
//
// There is no system-wide hit test in AT-SPI that works, and AT-SPI knows no stacking order
// across windows, so elementAtPosition asks the window system first which top-level window is
// on top at the point and which process shows it (_NET_WM_PID), and then asks only the
// applications of that process: their showing, non-minimised windows, the one that is that X
// window (same rectangle) or else one that holds the point. A pop-up X window (override-redirect)
// of the process that is none of its windows in AT-SPI (GTK 4's popovers, Qt's menus) is a
// failure: a menu, most likely. So is a point on the application's X window that none of its
// accessible windows holds, or that lies outside the frame of the one that is the X window:
// the shadow that client-side decorations draw (whose width _GTK_FRAME_EXTENTS gives: a window
// is also matched by what lies inside it), or a window its tree does not list. Other
// applications, hung or not, are never asked. A window whose frame reads as invalid (Swing
// through the ATK bridge gives (-1,-1,-1,-1)) stands where its X window is. The element is then
// found by asking for the child at the point downwards until there is none, the answer is the
// element itself, an element without children (counted in GTK and Qt, by the toolkit name the
// application gives), or kMaxDepth is reached. Over a container of more than
// kMaxChildrenAskedAtPoint children in GTK or Qt, whose child-at-point costs the application
// dearly there, the child is first looked for by halving over its children in the order that its
// first and last child show (reading order, or its reverse: GTK 3 lists a grid's children
// last-added first), and the toolkit is asked only where that finds none. Where a toolkit's
// child-at-point answers nothing (GTK 4 does at many controls), the children are looked at by their
// extents instead, the last (topmost) first, bounded by kMaxChildrenPerLevel and
// kMaxChildrenLooked; a bigger container's other children are searched by halving in reading order
// (rows from the top, each from the left, as lists and grids are filled), and where that finds none
// either, the answer is a failure, not the container: a control may be among the children left
// unasked. A child whose extents are missing or invalid, or a page tab (whose extents are its tab,
// while its child is the page), is looked through to its children. At a scroll pane the children
// are always looked at by extents, since its bars lie over what it scrolls and toolkits answer the
// first child that holds the point. The page under a page tab has the tab list as its parent: it
// lies beside the tab, not inside it.
//
// Only what is shown counts. A child visible but not showing is the answer only where the toolkit
// leaves showing to its windows (GTK 4: under a window, or a parent not showing either); where
// the contents of several pages of a GTK 4 stack hold the point, the one shown is the one in
// which the toolkit's child-at-point finds anything, and where none tells, the answer is a
// failure. Where GTK 4 answers nothing until it has been asked about a level's children, it is
// asked again once they are listed. At a page tab whose toolkit answers the page for a point on
// the tab (GTK 3), the tab is the answer. A descent that ends at a tab list (the rest of a tab, the
// strip beside the tabs), a status bar or an info bar is a failure: such bars hold controls their
// toolkits do not list (GTK 3's status bar lists nothing packed into it). A combo box reads as a
// text field with a list ("AXComboBox") where the element was reached from its entry, or where it
// is editable and has editable text of its own (a browser's address bar); else it is a pop-up
// button.
//
// A toolkit that gives its extents relative to its window rather than the screen (GTK 4 on X11)
// shows as a window at 0,0 of about the X window's size: its window widget lies inside the X
// window by the shadow (_GTK_FRAME_EXTENTS) and by the margin, border and padding of a window
// that draws its own title bar, the same on either side. An application that runs scaled (GTK
// with GDK_SCALE, Qt with QT_SCALE_FACTOR) answers in its own, logical pixels: its window is the
// X window's rectangle divided by the scale. The window's place and scale, found from its frame
// against the X window's, are carried by its elements: every point asked is turned into the
// application's coordinates, and every position they report into root coordinates.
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
// Nothing waits on an application. elementAtPositionWithReply sends its questions with
// asynchronous calls and returns at once; the descent goes on as the answers come in on the
// main loop, one question after another, and the reply is given when the element and what its
// reads will ask are known (the lineage's roles, names, parents and text states, the extents it
// is measured by), so that those reads answer without a question. A hit test takes at most
// kHitTestBudget (the default delay and the wait for the answer past it) and kMaxQuestions
// questions. Slow is not hung: a question that its whole time went by unanswered makes the
// application pinged (org.freedesktop.DBus.Peer); only one that does not answer the ping within
// kPingTimeoutMs is passed over, by later hit tests too, until it answers a ping that waits as
// long as it takes. Hit tests over an application that a ping is out for wait for its answer.
// The synchronous calls (elementAtPosition, the reads) run the same questions on a main context
// of their own, each within kCallTimeoutMs and the work within kQueryBudget, and judge a silent
// application by a ping of kCallTimeoutMs at once.
//
// The windows of an application are found without reading them all: the one at the X window's
// rectangle is looked for first where it was found before, then from the newest window, and only
// that one is answered and kept for that X window; the others are read where none is that X
// window. What the windows ask is not charged to kMaxQuestions, so that an application with a
// thousand windows is answered like one with one.
//
// Ask once, keep what holds. Kept until an event says they changed: the registry's list of
// applications (its ChildrenChanged, its owner changing), each connection's process (until it
// leaves the bus), each application's windows with their states and extents (window events and
// its root's ChildrenChanged; and they count only for an X window, at its rectangle, that they
// were read for: the window system tells when a window moved, appeared or changed; a window
// becoming active or inactive changes only that), and each
// element's role, name and parent (PropertyChange; until its application leaves). A window's
// name is kept while its X window shows the same title: Qt 5 says nothing when a title changes.
// The events are registered with the registry, for toolkits that send only what is listened to.
// What may change at any time (states, extents and children below the windows) is asked once per
// piece of work: a synchronous one sees what was read in its turn of the main loop; a reply sees
// what its hit test read while it runs. Time-outs and failures are not kept, but for the hit
// test's: the synchronous hit test at a point is kept for its turn, so that one press start
// waits for one time-out at most. A caller that wants to see a change turns the loop first.
//
// Everything runs on the main thread. The reply must not destroy the backend.

#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::lnx {

class Ewmh;

class AtSpiAccessibility : public AccessibilityService {
 public:
  static constexpr Nanos kHitTestBudget = 1'750'000'000;
  static constexpr int kPingTimeoutMs = 1000;
  static constexpr int kCallTimeoutMs = 300;
  static constexpr Nanos kQueryBudget = 300'000'000;
  static constexpr int kMaxQuestions = 1024;
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxChildrenPerLevel = 64;
  // Above it, GTK's and Qt's child-at-point costs the application more than the halving costs
  // the agent (at 500 children, 2 to 5 ms of GTK 3's and Qt 5's CPU; at 5,000, 230 to 400 ms).
  static constexpr int kMaxChildrenAskedAtPoint = 500;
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
  // Sends the first questions and returns; replies on the main loop once the answers are in (or
  // at once with access off, or over an application passed over). The reads of the element
  // that the reply makes are answered from what the hit test read.
  void elementAtPositionWithReply(NSPoint point, ElementReply reply) override;
  // "AXRole" always; "AXTitle" when the element has a name; "AXParent" below the application;
  // "AXPosition" and "AXSize" when it has screen extents.
  Status attributeNames(const AccessibilityHandle& element,
                        std::vector<std::string>* names) override;
  Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                        Value* value) override;
  // The owning application's bus name and the element's object path.
  std::string describe(const AccessibilityHandle& element) override;

  // How many messages this backend has sent to other processes so far (the session bus, the
  // accessibility bus and its applications): questions, pings, event registrations and the
  // bus's own (Hello, AddMatch).
  uint64_t questionsAsked() const;
  // The applications passed over until they answer again, by bus name.
  std::vector<std::string> unresponsiveApplications() const;

  struct Internals;

 private:
  std::unique_ptr<Internals> d_;
};

}  // namespace pellum::lnx
