#include "agent/mouse/QMMouseTracker.h"

#include "framework/Events.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSTimer.h"
#include "platform/Process.h"

namespace pellum {

QMMouseTracker::Ptr QMMouseTracker::sharedTracker() {
  return Process::current().sharedOrMake<QMMouseTracker>(
      [] { return std::make_shared<QMMouseTracker>(); });
}

void QMMouseTracker::startPollingWithFrequency(float seconds) {
  if (poller_ && poller_->isValid()) return;
  poller_ = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      seconds, shared_from_this(), [this](NSTimer& timer) { testButtons(&timer); }, nullptr, true);
}

void QMMouseTracker::stopPolling() {
  if (poller_ && poller_->isValid()) {
    poller_->invalidate();
    poller_.reset();
  }
}

void QMMouseTracker::testButtons(NSTimer*) {
  auto center = NSNotificationCenter::defaultCenter();
  // The count before the state: a release that comes between the two reads is then seen at
  // the next poll, rather than ending a press that this poll's state still holds.
  uint64_t releases = GetButtonReleaseCount();
  bool released = releases != releasesSeen_;
  releasesSeen_ = releases;
  QMMouseButtonEvent::Ptr current = QMMouseButtonEvent::currentButtons();
  if (current->anyButtonsPressed()) {
    // A button let go and pressed again since the last poll reads the same, but the press it
    // held is over: the new one starts now, with an age and a spot of its own.
    bool pressEnded = released && lastEvent_ && lastEvent_->anyButtonsPressed();
    if (current->isEqualTo(lastEvent_.get()) && !pressEnded) {
      center->postNotificationNameObject(QMButtonWatcher_ButtonStillDown, lastEvent_);
      return;
    }
    center->postNotificationNameObject(QMButtonWatcher_ButtonUp, lastEvent_);
    center->postNotificationNameObject(QMButtonWatcher_ButtonDown, current);
    lastEvent_ = std::move(current);
    return;
  }
  if (!current->isEqualTo(lastEvent_.get())) {
    center->postNotificationNameObject(QMButtonWatcher_ButtonUp, lastEvent_);
    lastEvent_ = std::move(current);
  }
  // With every button up, the polls that follow find nothing until one goes down: the poller
  // rests until then, and the press is still seen at the poll that would have seen it.
  if (poller_ && poller_->isValid()) RestTimerUntilButtonsChange(*poller_, 0);
}

}  // namespace pellum
