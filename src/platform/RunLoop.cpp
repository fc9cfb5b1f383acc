#include "platform/RunLoop.h"

#include <cmath>

#include "platform/Process.h"

namespace pellum {

namespace {
uint64_t nextSequence() {
  // One counter for every process, so that entries of two simulated processes due at the same
  // instant run in the order they were scheduled.
  static uint64_t sequence = 0;
  return ++sequence;
}
}  // namespace

Nanos secondsToNanos(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  if (seconds > 9.0e9) return static_cast<Nanos>(9.0e18);
  return static_cast<Nanos>(std::llround(seconds * 1e9));
}

double nanosToSeconds(Nanos nanos) {
  return static_cast<double>(nanos) / 1e9;
}

RunLoop& RunLoop::current() {
  return Process::current().runLoop();
}

Nanos RunLoop::now() const {
  return Process::current().services().runLoop->now();
}

RunLoop::EntryId RunLoop::schedule(Nanos when, std::function<void()> fn,
                                   std::shared_ptr<void> keepAlive, const void* target,
                                   std::function<void()> onClear) {
  uint64_t sequence = nextSequence();
  EntryId id = sequence;
  Key key{when, sequence};
  queue_.insert({key, id});
  entries_.emplace(id, std::make_pair(key, Entry{std::move(fn), std::move(keepAlive), target,
                                                 std::move(onClear)}));
  notifyDriver();
  return id;
}

void RunLoop::cancel(EntryId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  queue_.erase({it->second.first, id});
  silent_.erase(id);
  // The entry may own the last reference to whoever is cancelling: let it go after the erase.
  auto doomed = std::move(it->second.second);
  entries_.erase(it);
  notifyDriver();
}

void RunLoop::cancelTarget(const void* target) {
  if (target == nullptr) return;
  std::vector<Entry> doomed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.second.target == target) {
      queue_.erase({it->second.first, it->first});
      silent_.erase(it->first);
      doomed.push_back(std::move(it->second.second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  notifyDriver();
}

void RunLoop::clear() {
  auto doomed = std::move(entries_);
  entries_.clear();
  queue_.clear();
  silent_.clear();
  for (auto& [id, entry] : doomed) {
    if (entry.second.onClear) entry.second.onClear();
  }
  doomed.clear();
}

void RunLoop::setSilent(EntryId id, bool silent) {
  if (entries_.find(id) == entries_.end()) return;
  bool changed = silent ? silent_.insert(id).second : silent_.erase(id) > 0;
  if (changed) notifyDriver();
}

std::optional<Nanos> RunLoop::nextDeadline() const {
  for (const auto& [key, id] : queue_) {
    if (!silent_.contains(id)) return key.when;
  }
  return std::nullopt;
}

std::optional<RunLoop::Due> RunLoop::nextEntry() const {
  if (queue_.empty()) return std::nullopt;
  const auto& [key, id] = *queue_.begin();
  return Due{key.when, silent_.contains(id)};
}

bool RunLoop::fireNext(Nanos now) {
  if (queue_.empty() || queue_.begin()->first.when > now) return false;
  EntryId id = queue_.begin()->second;
  queue_.erase(queue_.begin());
  silent_.erase(id);
  auto node = entries_.extract(id);
  Entry entry = std::move(node.mapped().second);
  notifyDriver();
  entry.fn();
  return true;
}

void RunLoop::fireDue(Nanos now) {
  while (fireNext(now)) {
  }
}

void RunLoop::run() {
  Process::current().services().runLoop->run();
}

void RunLoop::stop() {
  Process::current().services().runLoop->stop();
}

void RunLoop::notifyDriver() {
  Process* p = Process::currentOrNull();
  if (p != nullptr && &p->runLoop() == this && p->services().runLoop != nullptr) {
    p->services().runLoop->deadlineChanged();
  }
}

NSDate NSDate::date() {
  return NSDate(RunLoop::current().now());
}

double NSDate::timeIntervalSinceNow() const {
  return nanosToSeconds(at_ - RunLoop::current().now());
}

double NSDate::timeIntervalSinceDate(const NSDate& other) const {
  return nanosToSeconds(at_ - other.at_);
}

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

void performSelectorWithObjectAfterDelay(const id& target, std::function<void()> call,
                                         double delay) {
  RunLoop& loop = RunLoop::current();
  loop.schedule(loop.now() + secondsToNanos(delay), std::move(call), target, target.get());
}

void cancelPreviousPerformRequestsWithTarget(const NSObject* target) {
  RunLoop::current().cancelTarget(target);
}

}  // namespace pellum
