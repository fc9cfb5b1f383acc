/*
 * Turns button notifications into a choice that is shown in the field and sent to the target.
 * Waking starts the shared polling; the mouse entering the tracking rectangle subscribes to
 * still-down notifications and its leaving unsubscribes. A notification that the delegate turns
 * down clears event_, while one that is old enough replaces it. Both outcomes redraw the text from
 * event_ and send the action.
 */
#include "agent/shell/ClickCountingControl.h"

#include "agent/mouse/QMMouseTracker.h"
#include "framework/ClassBuilder.h"
#include "framework/NSEvent.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSView.h"

namespace pellum {

ClickCountingControl::~ClickCountingControl() {
  // The registered closures capture this, so they must be gone before the object is.
  NSNotificationCenter::defaultCenter()->removeObserver(this);
  if (trackingRectTag_ != 0) removeTrackingRect(trackingRectTag_);
  QMMouseTracker::sharedTracker()->stopPolling();
}

void ClickCountingControl::awakeFromNib() {
  NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { buttonFrameChanged(n); },
      NSViewFrameDidChangeNotification, nullptr);
  if (!event_) event_ = QMMouseButtonEvent::noButtons();
  updateDisplay();
  QMMouseTracker::sharedTracker()->startPollingWithFrequency(kPollInterval);
}

void ClickCountingControl::buttonFrameChanged(const NSNotification&) {
  // The old rectangle goes first, because its tag is the only means of removing it and is about to
  // be overwritten. Zero stands for no rectangle, which is also the state while there is no
  // window.
  if (trackingRectTag_ != 0) removeTrackingRect(trackingRectTag_);
  trackingRectTag_ = 0;
  if (window() != nullptr) {
    trackingRectTag_ = addTrackingRectOwnerUserDataAssumeInside(bounds(), this, nullptr, false);
  }
}

bool ClickCountingControl::delegateRefusesEvents() const {
  auto* gate = dynamic_cast<ButtonEventAvailability*>(delegate_);
  // A null delegate, or one that does not implement ButtonEventAvailability, refuses nothing.
  return gate != nullptr && !gate->willAcceptEvents();
}

void ClickCountingControl::mouseEntered(NSEvent*) {
  if (delegateRefusesEvents()) return;
  auto center = NSNotificationCenter::defaultCenter();
  // Removing before adding keeps a repeated entry from leaving two observers, which would handle
  // each notification twice.
  center->removeObserverNameObject(this, QMButtonWatcher_ButtonStillDown, nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { buttonEventHappened(n); },
      QMButtonWatcher_ButtonStillDown, nullptr);
  setBordered(true);
  setNeedsDisplay(true);
}

void ClickCountingControl::mouseExited(NSEvent*) {
  if (delegateRefusesEvents()) return;
  NSNotificationCenter::defaultCenter()->removeObserverNameObject(
      this, QMButtonWatcher_ButtonStillDown, nullptr);
  setBordered(false);
  setNeedsDisplay(true);
}

void ClickCountingControl::buttonEventHappened(const NSNotification& notification) {
  auto held = std::dynamic_pointer_cast<QMMouseButtonEvent>(notification.object());
  if (!held) return;
  auto* acceptor = dynamic_cast<ButtonEventAcceptor*>(delegate_);
  if (acceptor != nullptr && !acceptor->acceptEvent(held)) {
    // A refusal resets the choice, and a delegate that can receive events gets the same empty one.
    // The action is still sent below.
    event_ = QMMouseButtonEvent::noButtons();
    if (auto* receiver = dynamic_cast<ButtonEventReceiver*>(delegate_)) receiver->setEvent(event_);
  } else if (held->age() > kChoiceAge) {
    // Reached when the delegate accepts or has no say. With kChoiceAge at 0.1, an event of age
    // 0.12 is taken, while one of age 0.04 changes nothing and sends no action.
    setEvent(held);
  } else {
    return;
  }
  updateDisplay();
  sendActionTo(action(), target());
}

void ClickCountingControl::updateDisplay() {
  setStringValue(buttonNames());
  setNeedsDisplay(true);
}

std::string ClickCountingControl::buttonNames() const {
  if (!event_ || !event_->anyButtonsPressed()) return kPrompt;
  std::string text;
  for (int index : event_->buttonsPressed()) {
    text = text + (text.empty() ? "" : " & ") + QMMouseButtonEvent::stringForButtonAtIndex(index);
  }
  return text;
}

void ClickCountingControl::registerClass() {
  ClassBuilder<ClickCountingControl>("ClickCountingControl", "NSTextField")
      .outlet("delegate", &ClickCountingControl::setDelegate);
}

}  // namespace pellum
