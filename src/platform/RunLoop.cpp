/*
 * Holds each pending entry in two containers: queue_ orders the ids by due time and sequence, and
 * entries_ owns the callbacks and the objects they keep alive. Scheduling, cancelling and firing
 * must change both together, and the driver is told afterwards so that it can wake at the right
 * time. silent_ only marks ids that should not cause a wake-up. Callbacks and destructors may call
 * back into the loop, so entries leave the containers before they run or die.
 */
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
  // The cap of 9.0e18 nanoseconds stays below the int64_t limit of about 9.22e18, which llround
  // could otherwise exceed.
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
  // The sequence is unique, so it serves as the id too, and it is never 0.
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
  // An entry that has already fired or been cancelled is simply ignored.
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
  // Collects the entries so that their destructors run after the loop; one that cancels something
  // would otherwise disturb the iterator.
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
  // Moved out first, so an onClear that cancels entries finds none and cannot disturb this loop.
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
    // With a silent entry due at 10 and an ordinary one at 20, the answer is 20.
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
  // Already removed from the queue, so fn may schedule or cancel freely; this local keeps the
  // callback and its keepAlive object until fn returns.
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
  // Only the current process's driver is told, and a process may have none.
  if (p != nullptr && &p->runLoop() == this && p->services().runLoop != nullptr) {
    p->services().runLoop->deadlineChanged();
  }
}

}  // namespace pellum
