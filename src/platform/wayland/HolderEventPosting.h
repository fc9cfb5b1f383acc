#pragma once

#include <optional>

#include "platform/Services.h"
#include "platform/wayland/EvdevHolder.h"

namespace pellum::wl {

// Synthetic mouse events on Wayland, pressed on the press holder's clone of the user's mouse:
// the compositor takes them for the user's own, at the pointer, whatever window is there.
//
// A posted event reports the state of the primary and the secondary button. The user's primary
// press that the holder holds is let go of (EvdevHolder::letGo) as soon as a post reports the
// secondary button down, or reports both up while the user holds it: the application never
// sees it, and the holder swallows its release. The clone then presses what the posts report
// and the user does not hold: the secondary button of the right-click approach, the primary
// of the control-click approach's own click.
//
// The clone is a relative device, and the compositor places the pointer: a post does not move
// the pointer to its position, except while a posted button is held, where a later post's
// position is a drag from the earlier one (the right-click approach's two pixels) and the clone
// moves by the difference. A release is posted where the pointer is.
//
// Keys are not posted: the holder clones no keyboard yet, so the control-click approach's click
// goes out without Control.
class HolderEventPosting : public EventPostingService {
 public:
  explicit HolderEventPosting(EvdevHolder& holder) : holder_(holder) {}
  // Releases what the clone holds for this backend.
  ~HolderEventPosting() override;
  HolderEventPosting(const HolderEventPosting&) = delete;
  HolderEventPosting& operator=(const HolderEventPosting&) = delete;

  void postMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down) override;
  void postKeyboardEvent(uint16_t, uint16_t, bool) override {}
  // The compositor holds back no local events after a synthetic one: the value is only kept.
  void setLocalEventsSuppressionInterval(double seconds) override { interval_ = seconds; }
  double localEventsSuppressionInterval() const { return interval_; }
  // The holder releases what its clone holds for a program that is gone; this asks it now.
  void releasePostedInput() override;

 private:
  EvdevHolder& holder_;
  bool primary_ = false;  // the state the last post reported
  bool secondary_ = false;
  bool pressedPrimary_ = false;  // on the clone, by this backend
  std::optional<CGPoint> dragFrom_;
  double interval_ = 0.25;
};

}  // namespace pellum::wl
