#pragma once

// Controls. Without a toolkit peer they are headless: they keep their state, count their
// redraws and send their actions, which is all the agent's own controls ever do.

#include <string>

#include "framework/NSObject.h"
#include "framework/NSView.h"
#include "platform/PlistValue.h"

namespace pellum {

class NSControl : public NSView {
 public:
  NSObject* target() const { return target_; }
  void setTarget(NSObject* target) { target_ = target; }
  const std::string& action() const { return action_; }
  void setAction(std::string action) { action_ = std::move(action); }
  // Sends action to target with this control as sender; answers whether it was delivered.
  bool sendActionTo(const std::string& action, NSObject* target);

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled) {
    enabled_ = enabled;
    syncPeer();
  }

  const PlistValue& objectValue() const { return value_; }
  virtual void setObjectValue(const PlistValue& value) {
    value_ = value;
    syncPeer();
  }
  float floatValue() const { return value_.floatValue(); }
  double doubleValue() const { return value_.doubleValue(); }
  int intValue() const { return value_.intValue(); }
  std::string stringValue() const;
  void setFloatValue(float value) { setObjectValue(PlistValue(value)); }
  void setDoubleValue(double value) { setObjectValue(PlistValue(value)); }
  void setIntValue(int value) { setObjectValue(PlistValue(value)); }
  void setStringValue(const std::string& value) { setObjectValue(PlistValue(value)); }

  // Whether the user can work the control now: it is enabled, and no sheet covers its window.
  bool acceptsUserInput() const;

  static void registerClass();

 private:
  NSObject* target_ = nullptr;
  std::string action_;
  bool enabled_ = true;
  PlistValue value_;
};

// Registers the views', controls' and windows' classes, their properties for interface files
// among them.
void registerControlClasses();

}  // namespace pellum
