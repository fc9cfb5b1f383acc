/*
 * Carries out a click according to the button's type and registers the button's interface file
 * properties. performClick changes the state through setState, where the type asks for it, and
 * then sends the action. The property setters answer false for a value of the wrong kind, leaving
 * the button unchanged.
 */
#include "framework/NSButton.h"
#include "framework/ClassBuilder.h"

namespace pellum {

void NSButton::performClick(NSObject*) {
  if (!acceptsUserInput()) return;
  switch (type_) {
    case NSButtonType::pushOnPushOff:
    case NSButtonType::switchButton:
      // Any state but 0 counts as on, so 1 goes to 0 and 0 to 1.
      setState(state() != 0 ? 0 : 1);
      break;
    case NSButtonType::radioButton:
      setState(1);
      break;
    case NSButtonType::momentaryPushIn:
      break;
  }
  // The state is set first, so that the target already reads the new one from the sender.
  sendActionTo(action(), target());
}

void NSButton::registerClass() {
  ClassBuilder<NSButton>("NSButton", "NSControl")
      .property("title",
                [](NSObject& self, const PlistValue& v) {
                  if (!v.asString()) return false;
                  static_cast<NSButton&>(self).setTitle(*v.asString());
                  return true;
                })
      .property("state",
                [](NSObject& self, const PlistValue& v) {
                  if (v.type() != PlistValue::Type::Integer) return false;
                  static_cast<NSButton&>(self).setState(v.intValue());
                  return true;
                })
      .property("buttonType", [](NSObject& self, const PlistValue& v) {
        const std::string* name = v.asString();
        if (name == nullptr) return false;
        NSButtonType type;
        if (*name == "push")
          type = NSButtonType::momentaryPushIn;
        else if (*name == "toggle")
          type = NSButtonType::pushOnPushOff;
        else if (*name == "checkbox")
          type = NSButtonType::switchButton;
        else if (*name == "radio")
          type = NSButtonType::radioButton;
        else
          return false;
        static_cast<NSButton&>(self).setButtonType(type);
        return true;
      });
}

}  // namespace pellum
