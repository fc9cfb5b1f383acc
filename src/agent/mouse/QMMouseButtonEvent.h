#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/NSDate.h"
#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

// An immutable snapshot of the mouse buttons at one moment. Bit i of state is button i (0 left,
// 1 right, 2 middle). Two snapshots hold the same buttons when isEqualTo says so; the same
// press is the same object.
class QMMouseButtonEvent : public NSObject {
 public:
  using Ptr = std::shared_ptr<QMMouseButtonEvent>;

  static Ptr buttonEventWithButtonState(uint32_t state);
  static Ptr currentButtons();
  static Ptr noButtons();
  static Ptr buttonEventWithIndex(int32_t index);
  static Ptr leftMouseButtonDown();
  static Ptr rightMouseButtonDown();
  static Ptr middleMouseButtonDown();
  // The state stored under key in a dictionary; state 0 when the key is missing or its value is
  // not a number.
  static Ptr buttonEventWithKeyForContainer(const std::string& key,
                                            const PlistValue::Dictionary& container);
  static std::string stringForButtonAtIndex(int32_t index);

  explicit QMMouseButtonEvent(uint32_t state);  // initWithState:

  uint32_t state() const { return state_; }
  const NSDate& dateCreated() const { return dateCreated_; }
  bool anyButtonsPressed() const { return state_ != 0; }
  bool buttonAtIndexPressed(int32_t index) const;
  bool leftButtonPressed() const { return buttonAtIndexPressed(0); }
  bool rightButtonPressed() const { return buttonAtIndexPressed(1); }
  bool middleButtonPressed() const { return buttonAtIndexPressed(2); }
  bool isChord() const;
  bool isComplexButtonPress() const;
  std::vector<int> buttonsPressed() const;
  // Seconds since the snapshot was made.
  double age() const;
  bool isEqualTo(const NSObject* other) const;
  bool matchesEventIgnoringButtonAtIndex(const QMMouseButtonEvent& other, int32_t index) const;
  void saveToContainerAtKey(PlistValue::Dictionary& container, const std::string& key) const;
  std::string description() const override;

 private:
  uint32_t state_;
  NSDate dateCreated_;
};

// The optional questions and answers between the button picker, its delegate and its target.
// A delegate or target "implements" one when it derives from the class.
class ButtonEventAcceptor {
 public:
  virtual ~ButtonEventAcceptor() = default;
  virtual bool acceptEvent(const QMMouseButtonEvent::Ptr& event) = 0;
};
class ButtonEventAvailability {
 public:
  virtual ~ButtonEventAvailability() = default;
  virtual bool willAcceptEvents() = 0;
};
class ButtonEventReceiver {
 public:
  virtual ~ButtonEventReceiver() = default;
  virtual void setEvent(QMMouseButtonEvent::Ptr event) = 0;
};
class ButtonEventSource {
 public:
  virtual ~ButtonEventSource() = default;
  virtual QMMouseButtonEvent::Ptr event() const = 0;
};

}  // namespace pellum
