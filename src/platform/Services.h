#pragma once

// The entry points through which a backend (the simulated desktop or the real Linux services)
// serves the platform layer. Backends answer through these interfaces and report through the
// calls at the end of this file, and through nothing else; the system's code never sees them,
// and they hold no state of the system's.
//
// The GTK backend (src/platform/gtk) has a second contract besides: it is the toolkit of the
// framework's views and controls. It implements framework/NibToolkit.h (told of each interface
// file loaded, it makes the widgets) and framework/Peer.h (one widget mirrors one object, synced
// after each of the object's changes), and on the user's input it calls the object as a click
// or an edit would (performClick, setDoubleValue then sendActionTo, performClickOnRow...), on
// the main loop. The object keeps the state; the widget only shows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/Geometry.h"
#include "platform/PlistValue.h"

namespace pellum {

using Nanos = int64_t;  // nanoseconds on the run loop's monotonic clock

// Drives the run loops: tells the time and sleeps until the earliest timer of the current
// process is due, or until stop().
class RunLoopDriver {
 public:
  virtual ~RunLoopDriver() = default;
  virtual Nanos now() = 0;
  // The earliest deadline of the current process's run loop has changed.
  virtual void deadlineChanged() = 0;
  // Runs the current process's run loop until stop(); a simulated desktop returns at once, as
  // its clock only moves when a test or transcript moves it.
  virtual void run() = 0;
  virtual void stop() = 0;
};

// Hardware mouse buttons and the pointer.
class MouseService {
 public:
  virtual ~MouseService() = default;
  // Bit i set means button i is down: 0 primary, 1 secondary, 2 middle, 3 and up the others.
  // Only physical devices count, never synthetic presses.
  virtual uint32_t currentButtonState() = 0;
  // The pointer in global space (origin top-left of the main display, v downwards).
  virtual Point globalMouse() = 0;
  // Whether the backend calls ButtonStateChanged() at every change of currentButtonState().
  // Without that, nothing may wait for a change (timers that poll the buttons keep polling).
  virtual bool reportsButtonChanges() const { return false; }
  // How many times a button of currentButtonState() has gone up since the backend started: a
  // count that only grows, 0 throughout from a backend that cannot tell. A release and a new
  // press between two reads of the state leave it as it was; this count still shows the
  // release.
  virtual uint64_t buttonReleaseCount() { return 0; }
  // The primary press under way will not become a synthetic click: a backend that holds
  // physical presses back until that is known lets the applications have it now. Nothing when
  // no press is held.
  virtual void handOnPress() {}
};

// The keys held, as 128 key codes in 16 bytes: code k is bit (k mod 8) of byte (k div 8).
using KeyMap = std::array<uint8_t, 16>;
class KeyboardService {
 public:
  virtual ~KeyboardService() = default;
  virtual KeyMap keys() = 0;
};

// Synthetic input.
class EventPostingService {
 public:
  virtual ~EventPostingService() = default;
  virtual void postMouseEvent(CGPoint position, bool updateMouseCursorPosition,
                              uint32_t buttonCount, bool button1Down, bool button2Down) = 0;
  virtual void postKeyboardEvent(uint16_t keyChar, uint16_t virtualKey, bool keyDown) = 0;
  virtual void setLocalEventsSuppressionInterval(double seconds) = 0;
  // The program that posts synthetic input (the agent) is gone, perhaps killed with a button
  // still down: releases what synthetic input still holds of what posting presses (the primary
  // and secondary buttons, the modifiers), and nothing else, once no physical button is held,
  // as that program would have at the user's let-go. It may act later, on the run loop.
  virtual void releasePostedInput() {}
};

// The screens, in global space (origin top-left of the primary screen, y down), primary first.
struct ScreenInfo {
  NSRect frame;
  // The frame less the panels and docks that the desktop reserves.
  NSRect visibleFrame;
};
class ScreenService {
 public:
  virtual ~ScreenService() = default;
  virtual std::vector<ScreenInfo> screens() = 0;
};

// The frontmost application and opening files.
class WorkspaceService {
 public:
  virtual ~WorkspaceService() = default;
  // "NSApplicationName" and "NSApplicationPath" of the active application; empty when none.
  virtual PlistValue::Dictionary activeApplication() = 0;
  // Opens a file as the user's desktop would, and answers whether it was started. For an X.app
  // bundle, program is the executable that its Info.plist names, as the caller has read it: it
  // runs as a new process, detached from this one, when it lies in the bundle's Contents/MacOS.
  // Any other file (program empty) opens in the user's application for its type.
  virtual bool openFile(const std::string& path, const std::string& program) = 0;
};

// The user points at a window with the pointer: what the pick gave.
struct WindowPick {
  enum class Result {
    picked,         // applicationName is the class of the window clicked
    cancelled,      // Escape, a click on one of this process's own windows, or cancelPick()
    noApplication,  // the window clicked names no application (the desktop's background)
    unavailable,    // another program holds the pointer or the keyboard
  };
  Result result = Result::cancelled;
  std::string applicationName;
};

// Lets the user pick a window: the pointer shows a crosshair until the next click, which
// nothing under it receives.
class WindowPickerService {
 public:
  virtual ~WindowPickerService() = default;
  // Starts a pick; done runs once, on the main run loop, when it ends. A pick asked for while
  // one is under way ends the earlier one as cancelled first.
  virtual void pickWindow(std::function<void(const WindowPick&)> done) = 0;
  // Ends a pick under way as cancelled; nothing when there is none.
  virtual void cancelPick() = 0;
};

// What the user sees and hears of a synthetic click.
class FeedbackService {
 public:
  virtual ~FeedbackService() = default;
  // Inverts the top panel area, or restores it on the next call.
  virtual void flashMenuBar() = 0;
  // Starts playing a sound file without waiting for it; answers whether it started.
  virtual bool playSound(const std::string& name, const std::string& path) = 0;
  // Shows a ring beside the pointer (global space) filled to fraction, from 0 to 1, while a
  // press waits; a later call moves and refills the same ring.
  virtual void showHoldProgress(Point pointer, float fraction) = 0;
  // Takes the ring away; nothing when none is shown.
  virtual void hideHoldProgress() = 0;
};

// A backend's reference to one accessibility element. Each backend derives its own; the layer
// only ever hands a handle back to the backend that made it.
class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
};
using AccessibilityHandle = std::shared_ptr<const AccessibilityElement>;

// The desktop's accessibility tree, in global space (origin top-left of the main display, y
// down). Every call answers within a bounded time: an application that does not answer in time
// gives timedOut, so a hung client never blocks the caller for long.
class AccessibilityService {
 public:
  enum class Status {
    success,
    failure,
    disabled,  // assistive access is off
    invalidElement,
    timedOut,
    attributeUnsupported,
    noValue,
  };
  // An attribute's value: a text ("AXRole", "AXTitle"), an element ("AXParent"), a point
  // ("AXPosition"), a size ("AXSize") or a rectangle.
  using Value = std::variant<std::string, AccessibilityHandle, NSPoint, NSSize, NSRect>;

  virtual ~AccessibilityService() = default;
  virtual bool enabled() = 0;
  // The deepest element on top at a point; noValue when nothing is there.
  virtual Status elementAtPosition(NSPoint point, AccessibilityHandle* element) = 0;
  // The same question, answered later: the call returns at once, and reply runs on the main run
  // loop with what elementAtPosition would answer once the answer is in (within the call when
  // the backend knows it already). What the caller then reads of the element and its ancestors
  // was read along with the answer, so those reads do not wait either. reply runs at most once,
  // and may never run (an application that never answers): the caller bounds its own wait.
  using ElementReply = std::function<void(Status status, AccessibilityHandle element)>;
  virtual void elementAtPositionWithReply(NSPoint point, ElementReply reply) = 0;
  virtual Status attributeNames(const AccessibilityHandle& element,
                                std::vector<std::string>* names) = 0;
  virtual Status attributeValue(const AccessibilityHandle& element, const std::string& attribute,
                                Value* value) = 0;
  // A few words that tell the element apart in diagnostics.
  virtual std::string describe(const AccessibilityHandle& element) = 0;
};

// The bus between the processes of one user. post() sends a name to every process that listens
// to it, this one included; each hands it on from its own main run loop to
// DistributedNotificationArrived().
class DistributedNotificationService {
 public:
  // A longer name is neither sent nor delivered.
  static constexpr size_t kMaxNameLength = 256;

  virtual ~DistributedNotificationService() = default;
  virtual void post(const std::string& name) = 0;
  // The current process wants to hear name (called once per name, when its first observer
  // registers). Names it does not listen to should not reach it at all, so that traffic meant
  // for others costs it nothing.
  virtual void listen(const std::string& name) = 0;
};

// What the system's scripts ask of the desktop.
class ScriptService {
 public:
  virtual ~ScriptService() = default;
  // Opens the desktop's accessibility settings; answers whether they were opened.
  virtual bool openAccessibilitySettings() = 0;
};

// Where log lines go. A line is one event, with no date or process: the service adds those.
class LogService {
 public:
  virtual ~LogService() = default;
  virtual void log(const std::string& line) = 0;
  // A diagnostic line, of use to whoever debugs the program rather than to its user. A log that
  // keeps no priorities records it as any other line.
  virtual void debug(const std::string& line) { log(line); }
};

// What the backends report: the only calls a backend makes up into the code that uses the
// platform, defined there (the framework). Each runs on the main thread, with the process that
// the report is for current: a backend that serves several processes makes the right one
// current first.

// A mouse backend that reports changes calls this whenever the state currentButtonState()
// answers has changed (a physical button went down or up, a device holding one went away). It
// wakes the timers that rest until the buttons change (RestTimerUntilButtonsChange in
// Events.h); answers whether one was woken.
bool ButtonStateChanged();
// A distributed notification arrived from the bus. Its observers hear it from the run loop,
// once however often it arrived in this turn; a name nobody observes is dropped.
void DistributedNotificationArrived(const std::string& name);
// The session asks the process to end (a signal, the display gone): it ends as a quit request
// ends it, and whatever must be said before it goes is said. Later calls do nothing.
void TerminationRequested();
// The user's login session came to the front (true) or went to the background (false).
void SessionActiveChanged(bool active);
// The backend ends the process now: the objects of its application are released while the
// services are still there.
void ProcessEnding();
// One line for the process's log, as the system's own lines go; to standard error when the
// process has no log.
void LogLine(const std::string& line);

}  // namespace pellum
