#pragma once

// The run loop of a process: its timers and delayed calls, fired in order of their due time and,
// for the same instant, in the order they were scheduled.
//
// Time comes from the process's RunLoopDriver only. On the simulated desktop that clock is
// virtual: it stands still while code runs and moves only when the desktop runs to a time, so
// nothing here ever sleeps, and a timer due at T fires exactly at T (never early, never late).
// On the real desktop the GLib driver wakes at the earliest deadline; a timer fires at or after
// its due time, late by however long the main thread was busy.
//
// An entry can be silent: it keeps its place among the others, but no driver wakes the process
// for it. The GLib driver runs a silent entry only once something else has woken the process;
// the simulated desktop runs it at its time, without counting a wake-up, so that it keeps its
// place exactly. A resting timer's fires are silent (see NSTimer::rest).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/NSObject.h"
#include "platform/Services.h"

namespace pellum {

// Rounds an interval in seconds to whole nanoseconds, once, when it is set.
Nanos secondsToNanos(double seconds);
double nanosToSeconds(Nanos nanos);

class RunLoop {
 public:
  using EntryId = uint64_t;

  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The current process's run loop (NSRunLoop currentRunLoop / mainRunLoop: one thread each).
  static RunLoop& current();

  // The driver's clock.
  Nanos now() const;

  // Schedules fn at `when`. keepAlive is held until the entry runs or is cancelled; target, when
  // given, lets cancelTarget() drop the entry.
  EntryId schedule(Nanos when, std::function<void()> fn, std::shared_ptr<void> keepAlive = nullptr,
                   const void* target = nullptr, std::function<void()> onClear = nullptr);
  void cancel(EntryId id);
  // Drops every pending entry scheduled for target.
  void cancelTarget(const void* target);
  // Drops everything (at termination, so that the objects the entries keep alive can go); an
  // entry's onClear runs first, so that a timer can let go of its target.
  void clear();
  // Makes a pending entry silent, or wakes it again.
  void setSilent(EntryId id, bool silent);

  // When the process has to wake next: its earliest entry that is not silent.
  std::optional<Nanos> nextDeadline() const;
  struct Due {
    Nanos when;
    bool silent;
  };
  // The earliest entry, silent or not.
  std::optional<Due> nextEntry() const;
  // Runs the earliest entry, silent or not, when it is due at or before now; answers whether
  // one ran.
  bool fireNext(Nanos now);
  // Runs every entry due at or before now, including those that firing schedules for now.
  void fireDue(Nanos now);

  // Runs until stop(); returns at once on the simulated desktop.
  void run();
  void stop();

 private:
  struct Key {
    Nanos when;
    uint64_t sequence;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    std::function<void()> fn;
    std::shared_ptr<void> keepAlive;
    const void* target;
    std::function<void()> onClear;
  };
  void notifyDriver();

  std::set<std::pair<Key, EntryId>> queue_;
  std::unordered_map<EntryId, std::pair<Key, Entry>> entries_;
  std::unordered_set<EntryId> silent_;
};

// A value of the run loop's clock.
class NSDate {
 public:
  NSDate() = default;
  explicit NSDate(Nanos at) : at_(at) {}
  static NSDate date();
  // Negative for a date in the past.
  double timeIntervalSinceNow() const;
  double timeIntervalSinceDate(const NSDate& other) const;
  Nanos nanos() const { return at_; }

 private:
  Nanos at_ = 0;
};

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

// Delayed calls (performSelector:withObject:afterDelay:): call runs on the current run loop
// after delay seconds, keeping target alive until then.
void performSelectorWithObjectAfterDelay(const id& target, std::function<void()> call,
                                         double delay);
// Drops every delayed call still pending for target (cancelPreviousPerformRequestsWithTarget:).
void cancelPreviousPerformRequestsWithTarget(const NSObject* target);

}  // namespace pellum
