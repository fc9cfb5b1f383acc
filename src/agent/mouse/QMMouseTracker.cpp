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
  QMMouseButtonEvent::Ptr current = QMMouseButtonEvent::currentButtons();
  if (current->anyButtonsPressed()) {
    if (current->isEqualTo(lastEvent_.get())) {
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
