#include "platform/wayland/HolderEventPosting.h"

#include <linux/input.h>

#include <cmath>

namespace pellum::wl {

HolderEventPosting::~HolderEventPosting() {
  releasePostedInput();
}

void HolderEventPosting::postMouseEvent(CGPoint position, bool updateMouseCursorPosition,
                                        uint32_t buttonCount, bool button1Down, bool button2Down) {
  bool secondary = buttonCount >= 2 && button2Down;
  // A drag of what this backend holds: the clone moves as far as the posts' positions differ.
  if (updateMouseCursorPosition && dragFrom_ && (button1Down || secondary)) {
    int dx = static_cast<int>(std::lround(position.x - dragFrom_->x));
    int dy = static_cast<int>(std::lround(position.y - dragFrom_->y));
    holder_.move(dx, dy);
  }
  // The user's held press becomes the click (the secondary goes down), or is ended before a
  // click of this backend's own (both reported up while nothing posted is down: not the release
  // of an earlier click, which must not take a new press that the holder may hold by then).
  bool endsPrimary =
      (secondary && !secondary_) || (!button1Down && !secondary && !primary_ && !secondary_);
  if (endsPrimary) holder_.letGo();
  if (secondary != secondary_) holder_.post(BTN_RIGHT, secondary);
  // The primary is the user's own while a press is held or was let go of; this backend presses
  // it only for a click of its own, reported down with the secondary up.
  if (button1Down && !primary_ && !secondary) {
    holder_.post(BTN_LEFT, true);
    pressedPrimary_ = true;
  } else if (!button1Down && pressedPrimary_) {
    holder_.post(BTN_LEFT, false);
    pressedPrimary_ = false;
  }
  primary_ = button1Down;
  secondary_ = secondary;
  if (primary_ || secondary_) {
    dragFrom_ = position;
  } else {
    dragFrom_.reset();
  }
}

void HolderEventPosting::releasePostedInput() {
  if (secondary_) holder_.post(BTN_RIGHT, false);
  if (pressedPrimary_) holder_.post(BTN_LEFT, false);
  secondary_ = false;
  pressedPrimary_ = false;
  primary_ = false;
  dragFrom_.reset();
}

}  // namespace pellum::wl
