#pragma once

#include <functional>
#include <optional>

#include "platform/Services.h"

namespace pellum {
class Process;
}

namespace pellum::sim {

class Desktop;

// The simulated desktop's window pick: a pick under way records "picker on", and the hand's
// next click, which a test or transcript gives with click(), ends it with "picker off" and
// answers the process that asked, inside that process. While another program holds the
// pointer (setPointerHeld) a pick answers unavailable at once.
class WindowPicker : public WindowPickerService {
 public:
  explicit WindowPicker(Desktop& desktop) : desktop_(desktop) {}

  void pickWindow(std::function<void(const WindowPick&)> done) override;
  void cancelPick() override;

  bool picking() const { return pending_.has_value(); }
  // The hand clicks, or presses Escape: ends the pick under way with what that gives. Answers
  // false when no pick is under way.
  bool click(const WindowPick& pick);
  void setPointerHeld(bool held) { pointerHeld_ = held; }

 private:
  struct Pending {
    Process* asker;
    std::function<void(const WindowPick&)> done;
  };
  void finish(const WindowPick& pick);

  Desktop& desktop_;
  std::optional<Pending> pending_;
  bool pointerHeld_ = false;
};

}  // namespace pellum::sim
