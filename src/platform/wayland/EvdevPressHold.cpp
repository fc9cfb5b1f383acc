/*
 * Decides frame by frame whether a mouse's input goes to its clone at once, waits in the hold, or
 * loses a release that the compositor must not see. A hold begins in handleFrame and ends when
 * handOn replays the stored frames, when letGo discards them and marks the release for swallowing,
 * or when its mouse is removed. Buttons posted for the agent are tracked apart from the physical
 * ones, and while one is down all posts stay on the clone that got it. Time comes from the caller,
 * who must call checkDeadline for the silence bound to take effect.
 */
#include "platform/wayland/EvdevPressHold.h"

#include <algorithm>
#include <cstdlib>

namespace pellum::wl {

namespace {

input_event event(int type, int code, int value) {
  input_event e{};
  e.type = static_cast<__u16>(type);
  e.code = static_cast<__u16>(code);
  e.value = value;
  return e;
}

// An empty frame counts as only sync too.
bool onlySync(const Frame& frame) {
  return std::all_of(frame.begin(), frame.end(),
                     [](const input_event& e) { return e.type == EV_SYN; });
}

}  // namespace

Frame keyFrame(std::initializer_list<std::pair<int, int>> keys) {
  Frame frame;
  for (auto [code, value] : keys) frame.push_back(event(EV_KEY, code, value));
  frame.push_back(event(EV_SYN, SYN_REPORT, 0));
  return frame;
}

Frame moveFrame(int dx, int dy) {
  Frame frame;
  if (dx != 0) frame.push_back(event(EV_REL, REL_X, dx));
  if (dy != 0) frame.push_back(event(EV_REL, REL_Y, dy));
  frame.push_back(event(EV_SYN, SYN_REPORT, 0));
  return frame;
}

void EvdevPressHold::handleFrame(int mouse, const Frame& frame, Clock::time_point now) {
  bool pressesPrimary = false, pressesOther = false, releasesPrimary = false;
  bool other = false;  // the wheel, a dropped report, anything that is not a button or motion
  int moved[2] = {0, 0};
  std::set<int>& buttons = buttons_[mouse];
  for (const input_event& e : frame) {
    if (e.type == EV_SYN) {
      if (e.code == SYN_DROPPED) other = true;
    } else if (e.type == EV_KEY) {
      // Autorepeat (value 2) matches neither branch and leaves the set of buttons as it is.
      if (e.value == 1) {
        (e.code == kPrimary ? pressesPrimary : pressesOther) = true;
        buttons.insert(e.code);
      } else if (e.value == 0) {
        if (e.code == kPrimary) releasesPrimary = true;
        buttons.erase(e.code);
      }
    } else if (e.type == EV_REL && (e.code == REL_X || e.code == REL_Y)) {
      moved[e.code == REL_X ? 0 : 1] += e.value;
    } else if (e.type == EV_REL || e.type == EV_ABS) {
      other = true;
    }
  }
  if (pressesPrimary || pressesOther) lastPressed_ = mouse;

  // The release of a press that became the click: the compositor never saw the press.
  Frame out = frame;
  // The mark is used up by the first primary release, so the mouse's next click passes whole.
  if (releasesPrimary && swallowing_.erase(mouse) > 0) {
    std::erase_if(out, [](const input_event& e) {
      return e.type == EV_KEY && e.code == kPrimary && e.value == 0;
    });
  }
  auto forward = [&] {
    // A frame that held nothing but the swallowed release is dropped, not sent as a bare
    // SYN_REPORT; one that arrived with only sync events still passes.
    if (!onlySync(out) || onlySync(frame)) send(mouse, out);
  };

  if (held_) {
    if (held_->mouse == mouse) {
      held_->moved[0] += moved[0];
      held_->moved[1] += moved[1];
      // The sums are signed: steps of +1 and -1 give 0 and keep the hold, while +1 and +1 give 2
      // and end it.
      bool still = std::abs(held_->moved[0]) <= kTremor && std::abs(held_->moved[1]) <= kTremor;
      if (still && !pressesPrimary && !pressesOther && !releasesPrimary && !other) {
        held_->frames.push_back(frame);
        return;
      }
    } else if (!pressesPrimary && !pressesOther && !other) {
      // Another mouse's motion or release: it does not touch the press held.
      forward();
      return;
    }
    // The stored press must go out first: a release sent ahead of it would leave the button down
    // for the compositor.
    handOn();
    forward();
    return;
  }

  // The loop above has already entered this press in buttons, so a size of 1 means the primary
  // alone. A press and release within one frame leave 0, and the frame is forwarded.
  bool alone = pressesPrimary && !pressesOther && !other && buttons.size() == 1 &&
               std::abs(moved[0]) <= kTremor && std::abs(moved[1]) <= kTremor && posted_.empty();
  for (const auto& [id, down] : buttons_) {
    if (id != mouse && !down.empty()) alone = false;
  }
  if (alone) {
    held_ = Hold{mouse, {frame}, {moved[0], moved[1]}};
    lastSign_ = now;
    return;
  }
  forward();
}

void EvdevPressHold::removeMouse(int mouse) {
  buttons_.erase(mouse);
  swallowing_.erase(mouse);
  if (held_ && held_->mouse == mouse) held_.reset();
  if (postedOn_ == mouse) {
    posted_.clear();
    postedOn_ = -1;
  }
  if (lastPressed_ == mouse) lastPressed_ = -1;
}

void EvdevPressHold::handOn() {
  if (!held_) return;
  // Taken out before sending, so holding() is already false when emit_ runs.
  Hold hold = std::move(*held_);
  held_.reset();
  for (const Frame& frame : hold.frames) send(hold.mouse, frame);
}

bool EvdevPressHold::letGo() {
  if (!held_) return false;
  int mouse = held_->mouse;
  held_.reset();
  // The button may have gone up in a frame that is still on its way: then there is nothing
  // left to swallow.
  if (buttons_[mouse].count(kPrimary) > 0) swallowing_.insert(mouse);
  lastPressed_ = mouse;
  return true;
}

void EvdevPressHold::checkDeadline(Clock::time_point now) {
  if (held_ && now >= deadline()) handOn();
}

bool EvdevPressHold::physicalButtonsHeld() const {
  return std::any_of(buttons_.begin(), buttons_.end(),
                     [](const auto& mouse) { return !mouse.second.empty(); });
}

// A clone with a posted button down comes first, so that drags and the release reach the device
// that got the press. Next is the mouse pressed last, then the one with the lowest number; -1 when
// there is none.
int EvdevPressHold::postingMouse() const {
  if (!posted_.empty()) return postedOn_;
  if (lastPressed_ >= 0) return lastPressed_;
  return buttons_.empty() ? -1 : buttons_.begin()->first;
}

void EvdevPressHold::post(int button, bool down) {
  // Looked up before posted_ changes: once the last button is erased, postedOn_ no longer counts.
  int mouse = postingMouse();
  if (mouse < 0) return;
  if (down) {
    if (!posted_.insert(button).second) return;
    postedOn_ = mouse;
  } else if (posted_.erase(button) == 0) {
    return;
  }
  send(mouse, keyFrame({{button, down ? 1 : 0}}));
}

void EvdevPressHold::postMove(int dx, int dy) {
  int mouse = postingMouse();
  if (mouse >= 0 && (dx != 0 || dy != 0)) send(mouse, moveFrame(dx, dy));
}

void EvdevPressHold::releasePosted() {
  // A copy, because post() erases from posted_ during the loop.
  std::set<int> held = posted_;
  for (int button : held) post(button, false);
}

}  // namespace pellum::wl
