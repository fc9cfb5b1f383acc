#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "agent/mouse/QMMouseButtonEvent.h"
#include "framework/NSNotification.h"
#include "framework/NSSlider.h"
#include "framework/NSTextField.h"

namespace pellum {

// The generic press-and-hold controller: when a press of the watched combination has lasted
// longer than clickDelay, respondToMouseButtonEvent is asked to act on it, at every still-down
// poll until it answers true. A press acted on is not offered again until it ends.
class SimpleButtonController : public NSObject, public ButtonEventReceiver {
 public:
  SimpleButtonController() = default;
  ~SimpleButtonController() override;

  // Hook, called once at the start of awakening.
  virtual void setStartingValues();
  void awakeFromNib() override;
  // Hook: true means the press was acted on.
  virtual bool respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr& event);

  bool myEventMatchesEvent(const QMMouseButtonEvent* event) const;
  void buttonEventHappened(const NSNotification& notification);
  void buttonEventEnded(const NSNotification& notification);

  QMMouseButtonEvent::Ptr event() const { return event_; }
  void setEvent(QMMouseButtonEvent::Ptr event) override;
  bool waitingForValideEvent() const;
  float clickDelay() const { return clickDelay_; }
  void setClickDelay(float delay) { clickDelay_ = delay; }

  // Actions.
  void takeButtonEventFrom(NSObject* sender);
  void takeDelayFrom(NSObject* sender);
  void updateUI();

  void setDelaySlider(NSSlider* slider) { delaySlider_ = slider; }
  void setDelayReporterField(NSTextField* field) { delayReporterField_ = field; }
  NSSlider* delaySlider() const { return delaySlider_; }
  NSTextField* delayReporterField() const { return delayReporterField_; }

  // The presses acted on, by identity (a shared_ptr hashes its pointer); none until awakening.
  using EventSet = std::unordered_set<QMMouseButtonEvent::Ptr>;
  const std::optional<EventSet>& activatedEvents() const { return activatedEvents_; }

  static void registerClass();

 private:
  QMMouseButtonEvent::Ptr event_;
  std::optional<EventSet> activatedEvents_;
  float clickDelay_ = 0;
  NSSlider* delaySlider_ = nullptr;
  NSTextField* delayReporterField_ = nullptr;
};

}  // namespace pellum
