#pragma once

#include <memory>

#include "agent/mouse/QMMouseButtonEvent.h"
#include "framework/NSObject.h"
#include "framework/NSTimer.h"

namespace pellum {

inline constexpr const char* QMButtonWatcher_ButtonDown = "QMButtonWatcher_ButtonDown";
inline constexpr const char* QMButtonWatcher_ButtonStillDown = "QMButtonWatcher_ButtonStillDown";
inline constexpr const char* QMButtonWatcher_ButtonUp = "QMButtonWatcher_ButtonUp";

// Samples the hardware buttons on a repeating timer and posts down, still-down and up on the
// default notification centre. There is one per process.
//
// A sample alone cannot tell a press held through from one let go and pressed again between two
// polls: the state reads the same. The backend's count of releases can, so a press ends at the
// first poll after its button was let go, even when the button is down again by then; that poll
// posts up for the old press and down for the new one.
class QMMouseTracker : public NSObject {
 public:
  using Ptr = std::shared_ptr<QMMouseTracker>;

  // The shared tracker, made on the first call (the class operation QMMouseTracker). init
  // answers the same object: every way of making a tracker yields it.
  static Ptr sharedTracker();
  static Ptr init() { return sharedTracker(); }

  // The argument is the interval between polls in seconds. A running timer keeps its interval.
  void startPollingWithFrequency(float seconds);
  void stopPolling();
  // One poll.
  void testButtons(NSTimer* timer);

  const QMMouseButtonEvent::Ptr& lastEvent() const { return lastEvent_; }
  const std::shared_ptr<NSTimer>& poller() const { return poller_; }

  QMMouseTracker() = default;  // for the shared instance only; use sharedTracker()

 private:
  QMMouseButtonEvent::Ptr lastEvent_;
  std::shared_ptr<NSTimer> poller_;
  // The backend's release count at the latest poll.
  uint64_t releasesSeen_ = 0;
};

}  // namespace pellum
