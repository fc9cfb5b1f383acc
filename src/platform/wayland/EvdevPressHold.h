#pragma once

#include <linux/input.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pellum::wl {

// One report of a device: its events up to and with the SYN_REPORT that ends them.
using Frame = std::vector<input_event>;

// Holds each physical press of the primary button back from the compositor until it is known
// whether it becomes a secondary click, so that an application never sees the primary press of
// a long press that did: the role the X11 press hold plays, below the compositor.
//
// Every physical mouse is grabbed (EVIOCGRAB) and its frames reach the compositor only through
// its clone, a uinput device that this writes to (emit). A frame is written to the clone at once,
// unless it presses the primary button while no other button of any mouse is down: that frame is
// held, and so is each later frame of the same mouse that is only motion within the click's
// tremor. The held frames are handed on (written to the clone in their order, then the frame
// that ended the hold) as soon as the press cannot become a click:
//
// - another button went down, on any mouse, or the wheel turned;
// - the mouse moved more than kTremor on an axis since the press, or let the button go;
// - the kernel dropped events (SYN_DROPPED): the frames held may not be the whole story;
// - the agent said so (handOn), or showed no sign of life for kSilenceBound.
//
// A press held still to the click is let go of instead (letGo): the held frames are dropped, and
// the mouse's later release of the primary button is swallowed, so that the compositor sees
// neither. The clone then presses and releases what the agent posts (post), which the
// application under the pointer gets as the only press of the gesture.
//
// No system calls: the device layer (EvdevDevices.h) reads the frames and writes what emit
// gives; the clock is the caller's.
class EvdevPressHold {
 public:
  using Clock = std::chrono::steady_clock;
  // The X11 holder's bound, for the same reasons: only a press held still waits this long, and
  // the agent's loop may be busy for much of it on a loaded machine.
  static constexpr std::chrono::milliseconds kSilenceBound{1000};
  // Relative motion within this many units on each axis, summed since the press, is tremor.
  static constexpr int kTremor = 1;
  static constexpr int kPrimary = BTN_LEFT;

  // Writes a frame to the clone of a mouse.
  using Emit = std::function<void(int mouse, const Frame& frame)>;
  explicit EvdevPressHold(Emit emit) : emit_(std::move(emit)) {}

  // A mouse grabbed with no button down, whose frames come from now on.
  void addMouse(int mouse) { buttons_[mouse]; }
  // A frame read from a grabbed mouse, at now.
  void handleFrame(int mouse, const Frame& frame, Clock::time_point now);
  // The mouse is gone (unplugged, or its reading failed): a press it held is dropped with it,
  // and what the agent pressed on its clone goes with the clone.
  void removeMouse(int mouse);

  // Hands the press held on to the compositor; nothing when none is held.
  void handOn();
  // Drops the press held and swallows its release; answers whether one was held.
  bool letGo();
  // The agent is alive: a held press may wait for it another kSilenceBound.
  void agentAlive(Clock::time_point now) { lastSign_ = now; }
  // When the hold must be given up, if one is under way.
  Clock::time_point deadline() const { return lastSign_ + kSilenceBound; }
  // Hands the press on when the deadline has passed.
  void checkDeadline(Clock::time_point now);
  bool holding() const { return held_.has_value(); }
  // Whether a physical button of any mouse is down.
  bool physicalButtonsHeld() const;

  // The agent's synthetic input, on the clone of the mouse that pressed last (the user's hand
  // is on it): a button (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE) brought to a state, and a relative
  // move. A button already in that state is not sent again.
  void post(int button, bool down);
  void postMove(int dx, int dy);
  // Releases every button the agent pressed.
  void releasePosted();
  bool postedHeld() const { return !posted_.empty(); }

 private:
  struct Hold {
    int mouse;
    std::vector<Frame> frames;
    int moved[2] = {0, 0};
  };
  void send(int mouse, const Frame& frame) { emit_(mouse, frame); }
  int postingMouse() const;

  Emit emit_;
  std::map<int, std::set<int>> buttons_;  // mouse -> physical buttons down
  std::optional<Hold> held_;
  std::set<int> swallowing_;  // mice whose next primary release is the click's
  std::set<int> posted_;      // buttons the agent holds on the clone of postedOn_
  int postedOn_ = -1;
  int lastPressed_ = -1;
  Clock::time_point lastSign_{};
};

// A frame of key events (code, value) and a SYN_REPORT, or of one relative move: for the agent's
// posts and for tests.
Frame keyFrame(std::initializer_list<std::pair<int, int>> keys);
Frame moveFrame(int dx, int dy);

}  // namespace pellum::wl
