#pragma once

// The simulated desktop: a virtual clock, the user's hand (buttons, pointer, keys), the
// processes that run on it, and the recorded output that tests and transcripts read.
//
// The clock is virtual and stands still while code runs. It moves only in runUntil() and
// runBefore(), which fire the timers of every process in order of due time (and, for one
// instant, in the order they were scheduled), each inside its own process. Nothing sleeps:
// a test that needs 1.5 s runs the clock to 1.5 s. A process that asks to stop is torn down
// at the instant it asked, right after the callback that asked has returned.
//
// Silent entries (the fires of a resting timer) run at their time too, so they keep their
// place among the others exactly as the fires of a timer that never rested would, but they
// wake nobody. A process's wake-ups are counted as the real desktop would have them: each
// instant at which it runs something other than a silent entry, and each change of the hand's
// buttons that wakes one of its timers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Services.h"
#include "platform/sim/AccessibilityTree.h"
#include "platform/sim/Bus.h"
#include "platform/sim/WindowPicker.h"
#include "platform/sim/Workspace.h"

namespace pellum::sim {

// A text in double quotes as output lines write it: \" for a quote, \\ for a backslash, \n for
// a line break.
std::string quotedForOutput(const std::string& text);

struct OutputLine {
  Nanos time;
  std::string process;  // empty for lines of the desktop itself
  std::string text;
};

class Desktop : public RunLoopDriver,
                public MouseService,
                public KeyboardService,
                public EventPostingService {
 public:
  Desktop();
  ~Desktop() override;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts a process on this desktop; it becomes current for the duration of launch, which
  // typically loads and awakens its objects. Answers the process, which the desktop owns.
  Process& startProcess(const std::string& name, const std::function<void()>& launch = {});
  // Ends a process at once: its objects are torn down inside it.
  void endProcess(Process& process);
  Process* findProcess(const std::string& name);
  bool isRunning(const Process& process) const;

  // The clock.
  Nanos now() override { return now_; }
  // Fires every timer due before t, then sets the clock to t.
  void runBefore(Nanos t);
  // Fires every timer due at or before t, then sets the clock to t.
  void runUntil(Nanos t);

  // The hand. Every change of the buttons is reported to the processes at once, as a real
  // backend reports the physical buttons' changes.
  void pressButtons(uint32_t mask) { setButtons(buttons_ | mask); }
  void releaseButtons(uint32_t mask) { setButtons(buttons_ & ~mask); }
  uint32_t heldButtons() const { return buttons_; }
  void movePointer(Point p) { pointer_ = p; }
  void setKeys(const KeyMap& keys) { keys_ = keys; }

  // The accessibility elements of the applications on screen, shared by every process.
  AccessibilityTree& accessibility() { return accessibility_; }
  // The screens, the frontmost application, the top panel and the speakers.
  Workspace& workspace() { return workspace_; }
  // The session bus between the processes of this desktop.
  Bus& bus() { return bus_; }
  // Picking a window with the pointer.
  WindowPicker& windowPicker() { return windowPicker_; }

  // Runs fn inside a process, as an event delivered to it would, and then tears down the
  // process if fn asked it to stop.
  void runInProcess(Process& process, const std::function<void()>& fn);

  // How often the process has woken since it started (see above).
  uint64_t wakeUps(const Process& process) const;
  // Whether the mouse reports its changes (it does unless told otherwise). Without reports no
  // timer rests on the buttons, so the polls run as they would on a desktop that cannot tell.
  void setReportsButtonChanges(bool reports) { reportsButtonChanges_ = reports; }

  // Recorded output, in the order it happened.
  const std::vector<OutputLine>& output() const { return output_; }
  void clearOutput() { output_.clear(); }
  // Records a line for the current process (or the desktop itself when there is none).
  void record(std::string text);

  // RunLoopDriver
  void deadlineChanged() override {}
  void run() override {}
  void stop() override;
  // MouseService: posted events never change the hardware state.
  uint32_t currentButtonState() override { return buttons_; }
  Point globalMouse() override { return pointer_; }
  bool reportsButtonChanges() const override { return reportsButtonChanges_; }
  // Each change of the hand's buttons that lets at least one go counts once.
  uint64_t buttonReleaseCount() override { return releases_; }
  // As the X11 backend holds each primary press until it is handed on, or until a secondary
  // press is posted during it: counted, never recorded, since the hold changes no event that a
  // transcript shows.
  void handOnPress() override;
  // The primary presses handed on so far.
  uint64_t pressesHandedOn() const { return pressesHandedOn_; }
  // KeyboardService
  KeyMap keys() override { return keys_; }
  // EventPostingService: a posted event that updates the cursor moves the pointer, as the
  // window server does.
  void postMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down) override;
  void postKeyboardEvent(uint16_t keyChar, uint16_t virtualKey, bool keyDown) override;
  void setLocalEventsSuppressionInterval(double seconds) override;
  // Releases what the posted events left down, as the line "release left=up right=up key N up"
  // (only what was down), at once or at the hand's let-go.
  void releasePostedInput() override;
  // What the posted events left down: bit 0 the primary, bit 1 the secondary.
  uint32_t postedButtons() const { return postedButtons_; }

  // The services of this desktop, as each of its processes gets them with a log of its own.
  Services services();

 private:
  struct Running;
  bool fireOne(Nanos limit, bool inclusive);
  void reapStopped();
  void setButtons(uint32_t buttons);
  void releasePosted(const std::string& process);
  void wokeUp(Running& running);

  Nanos now_ = 0;
  uint32_t buttons_ = 0;
  uint64_t releases_ = 0;
  uint64_t pressesHandedOn_ = 0;
  bool pressHeld_ = false;
  uint32_t postedButtons_ = 0;
  std::vector<uint16_t> postedKeys_;  // virtual key codes, in the order pressed
  std::string releaseAsker_;          // the process that asked for a release at the let-go
  bool reportsButtonChanges_ = true;
  Point pointer_{};
  KeyMap keys_{};
  AccessibilityTree accessibility_;
  Workspace workspace_{*this};
  Bus bus_{*this};
  WindowPicker windowPicker_{*this};
  std::vector<OutputLine> output_;
  std::vector<std::unique_ptr<Running>> processes_;
};

}  // namespace pellum::sim
