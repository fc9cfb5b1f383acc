#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

class X11ReleaseWatcher;

// Synthetic mouse and keyboard events on X11, through XTest.
//
// A posted mouse event reports the state of the primary and the secondary button, and this
// backend makes clients see that state, which plain XTest cannot always do on its own:
//
// - XTest presses go through the XTEST slave of our master pointer. The master keeps a button
//   down while any of its slaves holds it, so a synthetic release of a button that the user
//   also holds delivers nothing. And a synthetic press of a button that the user already holds
//   delivers nothing either.
// - A grabbed slave is detached from its master while the grab lasts. So a press that the user
//   holds is ended for clients by an XTest press and release of that button during a momentary
//   XInput2 grab of the physical slaves; the master then sees the button up, and the user's
//   later real release of it delivers nothing. A synthetic release of a button that the user
//   also holds goes past the user's devices the same way.
// - GTK widgets ignore a secondary press while their primary press is under way, so a
//   secondary press first ends a primary press that clients see, by that grab if the user holds
//   it.
//
// So the right-click approach (primary and secondary reported down while the user holds the
// primary) gives clients the end of the primary press and then a secondary press, and the
// cursor keeps following the user's hand; its both-up, after the user's real release, releases
// the secondary. A both-up posted while the user holds the primary ends that press for clients,
// as the control-click approach needs before its own click. A button reported down again, as
// the second event of the right-click approach does, is a drag: only a change to down presses.
//
// Buttons are numbered as clients see them (the primary is X button 1 after the user's button
// map), and pressed through the XTEST slave's physical button that the maps turn into it. Only
// what this backend pressed is remembered; what clients see is asked of the server
// (XQueryPointer) at each post. The physical devices' own state, which X11MouseService reads
// from raw events, is untouched: raw events come from the slave that made them even while it is
// grabbed, and XTest input comes from the XTEST slave, which that service ignores.
//
// A physical primary press that the press holder holds (X11PressHold) is let go of inside its
// grab before this backend ends it for clients, so that they never see it; an XTest press of the
// primary that this backend posts is handed on by the hold before the next event goes out. Every
// XTest button and key this backend holds is mirrored to the holder, which releases them when
// the agent dies or stops.
//
// Nothing stays pressed: the destructor releases what this backend holds, the first both-up
// event also releases what the XTEST slave still holds from an earlier process that was killed
// (or from any other XTest client: the server cannot tell them apart), and the press holder
// releases what is mirrored to it when the process ends any other way (a crash, SIGKILL).
class X11EventPosting : public EventPostingService {
 public:
  explicit X11EventPosting(X11Session& session);
  ~X11EventPosting() override;
  X11EventPosting(const X11EventPosting&) = delete;
  X11EventPosting& operator=(const X11EventPosting&) = delete;

  // Moves the pointer (XTestFakeMotionEvent) when asked, then brings the primary (button 1)
  // and, with a buttonCount of 2 or more, the secondary (button 2) to the state given.
  void postMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down) override;
  // Key code 59 is Control, 55 Super, 56 Shift, 57 Caps Lock and 58 Alt, at the X keycode of
  // their left-hand keysym in the current keymap; other codes at their key's position.
  void postKeyboardEvent(uint16_t keyChar, uint16_t virtualKey, bool keyDown) override;
  // X has no counterpart: it never holds back local events after a synthetic one. The value is
  // only kept.
  void setLocalEventsSuppressionInterval(double seconds) override;
  double localEventsSuppressionInterval() const { return suppressionInterval_; }

  // Releases what the XTEST slave holds of what this backend posts (the buttons that clients
  // see as the primary and the secondary, the modifiers), whoever pressed it, once no physical
  // button is held: checked again every 100 ms for at most a minute, on the GLib main loop.
  void releasePostedInput() override;

  // Releases every button and key this backend holds.
  void releaseAll();
  // The XTest buttons and X keycodes this backend holds, ascending.
  std::vector<int> heldButtons() const;
  std::vector<int> heldKeys() const { return {keys_.begin(), keys_.end()}; }

  // The agent is leaving: the press that the holder holds is handed on, so that the
  // application has the press the user is making, and later both-up events end only what this
  // backend pressed, not the user's press.
  void leaving();
  // The press holder was lost (killed, stopped, gone): a primary press that it held reached no
  // client. While the user still holds it and no client has it, it is given to clients now
  // through XTest, and released at the user's let-go.
  void makeUpLostPress();
  void setReleaseWatcher(X11ReleaseWatcher* watcher) { watcher_ = watcher; }

 private:
  struct Devices;
  Devices findDevices();
  // The XTEST slave's button that clients see as `logical`.
  int xtestButtonFor(int logical, const Devices& devices);
  unsigned int pointerMask();
  bool clientsSee(int logical) { return (pointerMask() & (0x80u << logical)) != 0; }
  void press(int logical, const Devices& devices);
  void release(int logical, const Devices& devices);
  // Ends, for clients, a press of `logical` that this backend does not hold.
  void endForeignPress(int logical, const Devices& devices);
  void pressAndReleaseWhileGrabbed(int xtestButton, const Devices& devices);
  void sweepXTestSlave(const Devices& devices);
  // releasePostedInput's work: false while a physical button still holds it back.
  bool releasePostedInputNow();
  void sendButton(int xtestButton, bool down);
  void sendKey(int keycode, bool down);
  int keycodeFor(uint16_t virtualKey);

  X11Session& session_;
  X11ReleaseWatcher* watcher_ = nullptr;
  std::map<int, int> pressed_;    // button as clients see it -> the XTest button we pressed
  std::set<int> keys_;            // X keycodes we pressed
  bool reportedPrimary_ = false;  // the state the last post gave
  bool reportedSecondary_ = false;
  bool swept_ = false;
  unsigned releaseSource_ = 0;  // the GLib source that waits for the user's let-go
  int releaseTries_ = 0;
  double suppressionInterval_ = 0.25;
  bool leaving_ = false;
  // Whether a device is an XTEST slave, by its id and name: a device never changes kind, and
  // an id given again to another device comes with that device's name.
  std::map<std::pair<int, std::string>, bool> xtestKinds_;
};

}  // namespace pellum::lnx
