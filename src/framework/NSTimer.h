#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/NSObject.h"
#include "platform/RunLoop.h"

namespace pellum {

// A timer on the current run loop. A scheduled timer keeps its target alive until it is
// invalidated; a repeating timer stays on its grid of start + n * interval, skipping fires
// that a busy loop missed.
//
// A repeating timer can rest (for the platform's waits on input, RestTimerUntilButtonsChange):
// while it rests its fires do nothing and wake nobody, yet it stays valid and on its grid, and
// fire() and invalidate() keep their meaning. Once woken, its next fire is the first one of
// its grid that has not passed, as if it had fired all along.
class NSTimer : public NSObject {
 public:
  using Action = std::function<void(NSTimer&)>;

  static std::shared_ptr<NSTimer> scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      double seconds, id target, Action action, id userInfo, bool repeats);
  ~NSTimer() override;

  bool isValid() const { return valid_; }
  void invalidate();
  // Runs the action now. A repeating timer keeps its schedule; a one-shot timer is then spent.
  void fire();
  double timeInterval() const { return nanosToSeconds(interval_); }
  // Rests a valid repeating timer until wake(); a one-shot timer never rests.
  void rest();
  void wake();
  bool isResting() const { return resting_; }
  const id& userInfo() const { return userInfo_; }
  std::string description() const override;

 private:
  NSTimer() = default;
  void scheduleNext(Nanos when);
  void timerFired();
  // The run loop was cleared: the timer is spent and lets go of its target.
  void forget();

  Nanos interval_ = 0;
  Nanos due_ = 0;
  bool repeats_ = false;
  bool valid_ = false;
  bool resting_ = false;
  id target_;
  id userInfo_;
  Action action_;
  RunLoop* runLoop_ = nullptr;
  RunLoop::EntryId entry_ = 0;
};

}  // namespace pellum
