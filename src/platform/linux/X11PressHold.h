#pragma once

#include <chrono>
#include <map>
#include <set>

// Xlib's own header is kept out: its macros (Bool, None, Status) break the platform's headers.
struct _XDisplay;
typedef struct _XDisplay Display;
union _XEvent;
typedef union _XEvent XEvent;

namespace pellum::lnx {

// Holds each physical press of the primary button in the server until it is known whether it
// becomes a secondary click, so that an application never sees the primary press of a long
// press that did.
//
// A passive, synchronous XInput2 grab of button 1 (as clients see it: after the user's button
// map) on the root window, for the master pointer and any modifiers, freezes the master at each
// press; the keyboard is never frozen. The press is handed on (XIAllowEvents with
// XIReplayDevice: to whatever would have had it without us, the window manager's own grabs
// included, with its own time) as soon as it cannot become a click:
//
// - it came from no physical device (XTest: the agent's own presses, xdotool);
// - another button was already down, or went down during the hold;
// - the physical device moved more than the click's tremor allows, or let the button go;
// - the agent said so (handOn), or showed no sign of life for kSilenceBound.
//
// A press held still to the click is let go of instead (letGo: XIAsyncDevice, no replay): the
// grab stays on the press, the posting layer ends it inside the grab, so the release reaches us
// and not the application, and the grab ends with the last button up. The application under
// the pointer then gets the secondary press without having seen any primary one.
//
// The master's grab alone is not enough: a client that selects XInput2 events of every device, the
// slaves too (Qt 6 does), gets the physical slave's own press first, and with it an implicit grab
// of that slave. The posting layer's momentary grab of the slave then fails, so the master keeps
// the primary down: the hold's grab lasts until the user's real release and takes the secondary
// press that should have opened the client's menu. So the slaves' own presses of the primary
// are taken too, by an XInput 1 passive grab of each pointing slave but touch screens (mice,
// touch pads, pens; asynchronous, and unlike an XInput2 grab it leaves the slave attached, so
// the cursor and the master's events go on as before); the slave is let free as soon as the
// hold ends, or the press goes by at once.
//
// Found on Xvfb: while the master is frozen, its physical slave is not, so the slave's raw
// events (motion, press, release) still come; the master's own raw events and XQueryPointer do
// not move until the hold ends (the pointer reads where it was pressed). So the slaves' own
// buttons and motion are followed from their raw events, at the moment they happen: a press
// that waited in the frozen queue behind an earlier one reaches the grab only after its raw
// release may have come already, and is handed on at once then. Motion is selected only while
// a physical button is down.
//
// The tremor is measured in screen pixels for every device: an absolute device's (a pen's)
// raw valuators are device units, scaled here as the server scales them to the screen, after
// its coordinate transformation. A touchscreen's touches are not held (see the user guide):
// the press that its pointer emulation makes has no physical press behind it (its raw events
// are flagged as emulated, and come only once it is handed on), so it is handed on at once.
// Holding it was tried: the server keeps button 1 down on the master while the finger is
// down, whatever is released, and GTK 3 opens no menu for a secondary press with button 1
// down, so a held finger would get nothing in GTK 3, which has its own touch long press.
//
// This lives in the press holder's process (X11ReleaseWatcher), on a connection of its own: a
// stopped, hung or killed agent cannot keep the pointer frozen, and the server drops the grab when
// that small process goes.
class X11PressHold {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a held press outlives the agent's last sign of life. Only a press held still waits
  // this long (the holder sees a move or a release itself), and the agent's loop may be busy for
  // a good part of it with one accessibility query on a loaded machine: shorter bounds handed
  // presses on, and so made them primary clicks, under load.
  static constexpr std::chrono::milliseconds kSilenceBound{1000};
  // A device's motion within this many screen pixels on each axis is tremor, which the click
  // tolerates too: a relative device's summed motion, an absolute one's (a pen's) distance from
  // where it pressed.
  static constexpr double kTremor = 1.0;

  explicit X11PressHold(Display* display);
  ~X11PressHold();
  X11PressHold(const X11PressHold&) = delete;
  X11PressHold& operator=(const X11PressHold&) = delete;

  // Makes the grab; false when another client holds a passive grab of button 1 on the root
  // window already (then presses go by as without us).
  bool grab();
  // Acts on an event read from the display: starts, or ends, a hold.
  void handleEvent(XEvent& event);
  // Hands the press held on to the applications; nothing when none is held.
  void handOn();
  // Lets the press held go on inside the grab, replayed to nobody; answers whether one was held.
  bool letGo();
  // The agent is alive: a held press may wait for it another kSilenceBound.
  void agentAlive() { lastSign_ = Clock::now(); }
  bool holding() const { return holding_; }
  // Whether a physical device holds a button, as its raw events tell.
  bool physicalButtonsHeld() const;
  // Gives up the grab: presses go by as without us.
  void ungrab();
  // When the hold must be given up, if one is under way.
  Clock::time_point deadline() const { return lastSign_ + kSilenceBound; }
  // Hands the press on when the deadline has passed.
  void checkDeadline();
  // Whether a physical device pressed a button since the last clearPressSeen() and the grab
  // has not had that press (yet): with the grab made, a primary press that never reaches it
  // went to another client's grab of the pointer (an open menu, a drag of another program).
  bool physicalPressUnseen() const { return pressUnseen_; }
  void clearPressSeen() { pressUnseen_ = false; }

 private:
  struct Slave {
    bool xtest = false;
    bool relative = false;
    bool directTouch = false;  // a touch screen, whose pointer presses are emulated from touches
    // An absolute device's screen pixels per device unit on each axis, as the server scales
    // its axes to the whole screen.
    double pixelsPerUnit[2] = {1, 1};
  };
  // What a physical slave's raw events showed since its last press.
  struct Hand {
    std::set<int> held;  // physical buttons
    double moved[2] = {0, 0};
    bool movedAbsolute = false;
    // An absolute device: where it pressed, in device units, once known.
    bool hasOrigin = false;
    double origin[2] = {0, 0};
  };
  bool movedTooFar(const Hand& hand) const;
  const Slave& slave(int id);
  void begin();
  void end(int mode);
  void selectMotion(bool on);
  // The XInput 1 grabs of the physical slaves' primary (see above), made anew when the devices
  // or the button map change; freeSlave ends the one a press of that slave activated.
  void grabSlaves();
  void ungrabSlaves();
  void freeSlave(int id);
  void absoluteMotion(int slaveId, Hand& hand, const void* rawEvent);
  void absoluteNow(int slaveId, Hand& hand);

  Display* display_;
  unsigned long root_;
  int xiOpcode_ = 0;
  unsigned long xtestAtom_ = 0;
  bool grabbed_ = false;
  bool holding_ = false;
  int heldMaster_ = 0;
  int heldBy_ = 0;  // the slave that pressed
  bool motionSelected_ = false;
  bool pressUnseen_ = false;
  // The server time of the last physical release, and whether it ended a hold (a replay).
  static constexpr unsigned long kReplayWindowMs = 100;
  bool replayedAtRelease_ = false;
  unsigned long replayedRelease_ = 0;
  std::map<int, Hand> hands_;
  Clock::time_point lastSign_{};
  std::map<int, Slave> slaves_;
  Display* grabs_ = nullptr;         // the connection that holds the slaves' grabs
  std::map<int, void*> slaveGrabs_;  // XDevice* of each physical slave whose primary is grabbed
};

}  // namespace pellum::lnx
