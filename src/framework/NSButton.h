#pragma once

#include <string>

#include "framework/NSControl.h"

namespace pellum {

enum class NSButtonType {
  momentaryPushIn,  // a push button: a click only sends the action
  pushOnPushOff,    // a toggle: each click flips the state
  switchButton,     // a checkbox: each click flips the state
  radioButton,      // a click turns it on
};

// A button. Its state is its object value, as a number: 0 off, 1 on.
class NSButton : public NSControl {
 public:
  NSButton() { setState(0); }

  const std::string& title() const { return title_; }
  void setTitle(std::string title) {
    title_ = std::move(title);
    syncPeer();
  }
  NSButtonType buttonType() const { return type_; }
  void setButtonType(NSButtonType type) { type_ = type; }
  int state() const { return intValue(); }
  void setState(int state) { setObjectValue(PlistValue(state)); }

  // The user's click: a toggle or checkbox flips its state and a radio button turns on, then
  // the action goes to the target. A click that the button does not accept does nothing.
  void performClick(NSObject* sender);

  static void registerClass();

 private:
  std::string title_;
  NSButtonType type_ = NSButtonType::momentaryPushIn;
};

}  // namespace pellum
