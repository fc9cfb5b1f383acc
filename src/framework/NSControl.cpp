/*
 * Sends a control's action, decides whether the user may work it and registers the control
 * classes. Actions go to ClassRegistry through sendActionTo, with the control as sender, while the
 * property setters call virtual methods, so that a subclass's override takes effect.
 */
#include "framework/NSControl.h"

#include "framework/ClassBuilder.h"
#include "framework/ClassRegistry.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSWindow.h"

namespace pellum {

bool NSControl::sendActionTo(const std::string& action, NSObject* target) {
  // No action name or no target means nothing is sent, and the caller hears false.
  if (action.empty() || target == nullptr) return false;
  return ClassRegistry::sendAction(action, *target, this);
}

bool NSControl::acceptsUserInput() const {
  // A sheet is modal to its window: nothing else in that window takes a click.
  return enabled_ && (window() == nullptr || window()->attachedSheet() == nullptr);
}

std::string NSControl::stringValue() const {
  auto s = value_.stringValue();
  return s ? *s : std::string();
}

void NSControl::registerClass() {
  ClassBuilder<NSControl>("NSControl", "NSView")
      .property("enabled",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSControl&>(self).setEnabled(v.boolValue());
                  return true;
                })
      .property("objectValue", [](NSObject& self, const PlistValue& v) {
        static_cast<NSControl&>(self).setObjectValue(v);
        return true;
      });
}

// Parents come before the classes that name them: NSView, then NSControl, then the rest, such as
// NSButton, whose builder names NSControl.
void registerControlClasses() {
  NSView::registerClass();
  NSControl::registerClass();
  NSTextField::registerClass();
  NSSlider::registerClass();
  NSTableView::registerClass();
  NSWindow::registerClass();
  NSButton::registerClass();
  NSProgressIndicator::registerClass();
  NSMatrix::registerClass();
}

}  // namespace pellum
