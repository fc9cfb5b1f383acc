/*
 * Holds at most one window pick and answers it through the callback given with it. A new request
 * first cancels the pick under way; that, click() and cancelPick() all end in finish().
 */
#include "platform/sim/WindowPicker.h"

#include "platform/Process.h"
#include "platform/sim/Desktop.h"

namespace pellum::sim {

void WindowPicker::pickWindow(std::function<void(const WindowPick&)> done) {
  if (pending_) finish(WindowPick{WindowPick::Result::cancelled, {}});
  if (pointerHeld_) {
    done(WindowPick{WindowPick::Result::unavailable, {}});
    return;
  }
  desktop_.record("picker on");
  pending_ = Pending{Process::currentOrNull(), std::move(done)};
}

void WindowPicker::cancelPick() {
  if (pending_) finish(WindowPick{WindowPick::Result::cancelled, {}});
}

bool WindowPicker::click(const WindowPick& pick) {
  if (!pending_) return false;
  finish(pick);
  return true;
}

void WindowPicker::finish(const WindowPick& pick) {
  Pending p = std::move(*pending_);
  // Cleared before the callback runs, so that done can start a new pick.
  pending_.reset();
  auto end = [&] {
    desktop_.record("picker off");
    p.done(pick);
  };
  if (p.asker == nullptr || p.asker == Process::currentOrNull()) {
    end();
  } else {
    desktop_.runInProcess(*p.asker, end);
  }
}

}  // namespace pellum::sim
