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

}  // namespace pellum
