/*
 * Waits until a chosen combination of mouse buttons has been held long enough, then offers the
 * press to a hook that a subclass can override. After awakeFromNib, the still-down notifications
 * that QMMouseTracker posts at its polls lead to the hook, and the button-up notification forgets
 * the press. Both share activatedEvents_, which keeps an accepted press from being offered again
 * while it lasts. The two take... actions change the watched combination or the delay, then
 * refresh the controls.
 */
#include "agent/engine/SimpleButtonController.h"

#include "agent/mouse/QMMouseTracker.h"
#include "framework/ClassBuilder.h"
#include "framework/NSControl.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"

namespace pellum {

SimpleButtonController::~SimpleButtonController() {
  // The observers registered in awakeFromNib capture this, so they must be gone before the object
  // is.
  NSNotificationCenter::defaultCenter()->removeObserver(this);
}

void SimpleButtonController::setStartingValues() {
  setEvent(QMMouseButtonEvent::noButtons());
  setClickDelay(0.3f);
}

void SimpleButtonController::awakeFromNib() {
  setStartingValues();
  auto center = NSNotificationCenter::defaultCenter();
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { buttonEventHappened(n); },
      QMButtonWatcher_ButtonStillDown, nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { buttonEventEnded(n); }, QMButtonWatcher_ButtonUp,
      nullptr);
  // The set is made after setStartingValues, so the setEvent call there finds no set and records
  // nothing.
  activatedEvents_.emplace();
  updateUI();
}

bool SimpleButtonController::respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr&) {
  return true;
}

bool SimpleButtonController::myEventMatchesEvent(const QMMouseButtonEvent* event) const {
  return event != nullptr && event->isEqualTo(event_.get());
}

void SimpleButtonController::buttonEventHappened(const NSNotification& notification) {
  auto held = std::dynamic_pointer_cast<QMMouseButtonEvent>(notification.object());
  // Compares button states and also rejects null, so held can be dereferenced below. The set
  // lookup that follows goes by object instead: a second press of the same buttons is a new object
  // and is offered afresh.
  if (!myEventMatchesEvent(held.get())) return;
  if (activatedEvents_ && activatedEvents_->count(held)) return;
  if (!(held->age() > static_cast<double>(clickDelay_))) return;
  if (respondToMouseButtonEvent(held) && activatedEvents_) activatedEvents_->insert(held);
}

void SimpleButtonController::buttonEventEnded(const NSNotification& notification) {
  auto ended = std::dynamic_pointer_cast<QMMouseButtonEvent>(notification.object());
  if (ended && activatedEvents_) activatedEvents_->erase(ended);
}

void SimpleButtonController::setEvent(QMMouseButtonEvent::Ptr event) {
  event_ = std::move(event);
  // If the new event is the very press still being held, as when the user has just picked it,
  // marking it as acted on keeps it from triggering until its button-up erases it.
  if (activatedEvents_ && event_) activatedEvents_->insert(event_);
}

bool SimpleButtonController::waitingForValideEvent() const {
  return event_ && event_->anyButtonsPressed();
}

void SimpleButtonController::takeButtonEventFrom(NSObject* sender) {
  if (auto* source = dynamic_cast<ButtonEventSource*>(sender)) setEvent(source->event());
  updateUI();
}

void SimpleButtonController::takeDelayFrom(NSObject* sender) {
  if (auto* control = dynamic_cast<NSControl*>(sender)) setClickDelay(control->floatValue());
  setEvent(event_);
  updateUI();
}

void SimpleButtonController::updateUI() {
  bool waiting = waitingForValideEvent();
  if (delaySlider_ != nullptr) {
    delaySlider_->setEnabled(waiting);
    delaySlider_->setFloatValue(clickDelay_);
  }
  if (delayReporterField_ != nullptr) {
    delayReporterField_->setEnabled(waiting);
    delayReporterField_->setFloatValue(clickDelay_);
    delayReporterField_->setNeedsDisplay(true);
  }
}

void SimpleButtonController::registerClass() {
  ClassBuilder<SimpleButtonController>("SimpleButtonController", "NSObject")
      .action("takeButtonEventFrom:", &SimpleButtonController::takeButtonEventFrom)
      .action("takeDelayFrom:", &SimpleButtonController::takeDelayFrom)
      .outlet("delaySlider", &SimpleButtonController::setDelaySlider)
      .outlet("delayReporterField", &SimpleButtonController::setDelayReporterField);
}

}  // namespace pellum
