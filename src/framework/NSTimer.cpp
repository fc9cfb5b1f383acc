#include "framework/NSTimer.h"

#include <string>

namespace pellum {

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
    double seconds, id target, Action action, id userInfo, bool repeats) {
  std::shared_ptr<NSTimer> timer(new NSTimer());
  // A timer of no interval would fire in a tight loop; the run loop's resolution is 0.1 ms.
  timer->interval_ = std::max<Nanos>(secondsToNanos(seconds), 100'000);
  timer->repeats_ = repeats;
  timer->valid_ = true;
  timer->target_ = std::move(target);
  timer->userInfo_ = std::move(userInfo);
  timer->action_ = std::move(action);
  timer->runLoop_ = &RunLoop::current();
  timer->scheduleNext(timer->runLoop_->now() + timer->interval_);
  return timer;
}

NSTimer::~NSTimer() = default;

void NSTimer::scheduleNext(Nanos when) {
  due_ = when;
  std::weak_ptr<NSTimer> weak = std::static_pointer_cast<NSTimer>(shared_from_this());
  // The run loop keeps a scheduled timer alive, as it keeps its target.
  entry_ = runLoop_->schedule(
      when,
      [weak] {
        if (auto self = weak.lock()) self->timerFired();
      },
      shared_from_this(), nullptr,
      [weak] {
        if (auto self = weak.lock()) self->forget();
      });
  if (resting_) runLoop_->setSilent(entry_, true);
}

void NSTimer::timerFired() {
  entry_ = 0;
  if (!valid_) return;
  auto self = std::static_pointer_cast<NSTimer>(shared_from_this());
  if (repeats_) {
    Nanos now = runLoop_->now();
    Nanos next = due_ + interval_;
    if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
    scheduleNext(next);
  } else {
    valid_ = false;
  }
  if (resting_) return;  // a fire of the grid that has nothing to do
  Action action = action_;
  action(*this);
  if (!valid_) {
    target_.reset();
    action_ = nullptr;
  }
}

void NSTimer::forget() {
  valid_ = false;
  resting_ = false;
  entry_ = 0;
  target_.reset();
  action_ = nullptr;
}

void NSTimer::rest() {
  if (!valid_ || !repeats_ || resting_) return;
  resting_ = true;
  if (entry_ != 0) runLoop_->setSilent(entry_, true);
}

void NSTimer::wake() {
  if (!resting_) return;
  resting_ = false;
  if (!valid_ || entry_ == 0) return;
  Nanos now = runLoop_->now();
  if (due_ >= now) {
    runLoop_->setSilent(entry_, false);
    return;
  }
  // The process slept through fires of the grid (the GLib driver runs silent entries only when
  // something else wakes it): the next fire is the first of the grid from now on.
  auto self = std::static_pointer_cast<NSTimer>(shared_from_this());
  RunLoop::EntryId stale = entry_;
  scheduleNext(due_ + (now - due_ + interval_ - 1) / interval_ * interval_);
  runLoop_->cancel(stale);
}

void NSTimer::invalidate() {
  if (!valid_) return;
  valid_ = false;
  resting_ = false;
  auto self = std::static_pointer_cast<NSTimer>(shared_from_this());
  if (entry_ != 0) runLoop_->cancel(entry_);
  entry_ = 0;
  target_.reset();
  action_ = nullptr;
}

void NSTimer::fire() {
  if (!valid_) return;
  auto self = std::static_pointer_cast<NSTimer>(shared_from_this());
  Action action = action_;
  action(*this);
  if (!repeats_) invalidate();
}

std::string NSTimer::description() const {
  return "<NSTimer interval=" + std::to_string(nanosToSeconds(interval_)) +
         (valid_ ? " valid>" : " invalid>");
}

}  // namespace pellum
