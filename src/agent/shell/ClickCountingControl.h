#pragma once

#include "agent/mouse/QMMouseButtonEvent.h"
#include "framework/NSEvent.h"
#include "framework/NSNotification.h"
#include "framework/NSTextField.h"

namespace pellum {

// The button picker: a text field that shows the buttons held over it and offers them to its
// target. Its awakening starts the shared tracker, so without it no button is ever seen.
class ClickCountingControl : public NSTextField, public ButtonEventSource {
 public:
  static constexpr const char* kPrompt =
      "press the button you wish to use\n(except the left mouse button)";
  static constexpr float kPollInterval = 0.04f;
  static constexpr double kChoiceAge = 0.1;

  ClickCountingControl() = default;
  ~ClickCountingControl() override;

  void awakeFromNib() override;
  QMMouseButtonEvent::Ptr event() const override { return event_; }
  void setEvent(QMMouseButtonEvent::Ptr event) { event_ = std::move(event); }
  NSObject* delegate() const { return delegate_; }
  void setDelegate(NSObject* delegate) { delegate_ = delegate; }

  void buttonFrameChanged(const NSNotification& notification);
  void mouseEntered(NSEvent* event) override;
  void mouseExited(NSEvent* event) override;
  void buttonEventHappened(const NSNotification& notification);
  void updateDisplay();
  std::string buttonNames() const;

  int trackingRectTag() const { return trackingRectTag_; }

  static void registerClass();

 private:
  bool delegateRefusesEvents() const;

  int trackingRectTag_ = 0;
  QMMouseButtonEvent::Ptr event_;
  NSObject* delegate_ = nullptr;
};

}  // namespace pellum
