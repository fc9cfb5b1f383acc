// The last tests before a synthetic click, and the posting of its events.

#include <cstdlib>

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "agent/inspection/AccessibilityInfoInspector.h"
#include "agent/inspection/KeyboardListener.h"
#include "framework/Events.h"
#include "framework/NSLog.h"
#include "framework/NSRunLoop.h"
#include "framework/NSWorkspace.h"

namespace pellum {

namespace {
constexpr uint16_t kControlKey = 59;
constexpr double kReleaseCheckInterval = 0.1;
}  // namespace

// Stops at the first test that fails. The buttons, the session, the application and the pointer
// are looked at again here, because they may have changed since buttonEventBegan decided.
bool LeftMouseButtonWatcher::simulatedClickOK(PlistValue::Dictionary* frontmost) {
  if (!QMMouseButtonEvent::currentButtons()->anyButtonsPressed()) {
    NSLog("Uh oh, no button down");
    return false;
  }
  if (!shouldDoMyMagic()) return false;
  if (notMyUser_) return false;
  auto app = NSWorkspace::sharedWorkspace()->activeApplication();
  if (!canSimulateRightClickInApplication(app)) return false;
  if (!isInsideVisibleFrame()) return false;
  // A width of 0 means there is no element area to compare with, so the test is passed over
  // instead of refusing the click.
  if (startingAccessibilityRect_.size.width != 0 &&
      !AccessibilityInfoInspector::currentMousePositionIsInRect(startingAccessibilityRect_)) {
    return false;
  }
  if (KeyboardListener::fnKeyDown()) return false;
  if (KeyboardListener::command_and_shiftKeysDownAsModifiers()) return false;
  // The dictionary is moved out only after the last test, so the caller's copy stays untouched on
  // a refusal.
  if (frontmost != nullptr) *frontmost = std::move(app);
  return true;
}

bool LeftMouseButtonWatcher::simulateClick() {
  PlistValue::Dictionary app;
  if (!simulatedClickOK(&app)) return false;
  Point p;
  GetGlobalMouse(&p);
  // The pointer is read afresh, and one unit of drift each way is allowed: from a start at (100,
  // 200), (101, 199) still clicks and (102, 200) does not.
  if (std::abs(p.h - startingMousePosition_.h) > 1 ||
      std::abs(p.v - startingMousePosition_.v) > 1) {
    return false;
  }
  CGPoint at{static_cast<float>(p.h), static_cast<float>(p.v)};
  CGSetLocalEventsSuppressionInterval(0.1);
  auto name =
      app.count("NSApplicationName") ? app["NSApplicationName"].stringValue() : std::nullopt;
  if (shouldUseReverseApproachForApplicationNamed(name.value_or(""))) {
    simulateControlClickAtpoint(at);
  } else {
    simulateRightClickAtpoint(at);
  }
  CGSetLocalEventsSuppressionInterval(0.25);
  return true;
}

// No Control around these events: on X11 Control changes what a button means (no context menu
// in some applications, another menu or a selection toggled in others).
void LeftMouseButtonWatcher::simulateRightClickAtpoint(CGPoint point) {
  // Both buttons are reported down, as the user is still holding the left one. The right one stays
  // down after this method returns, until checkMouseUp releases it.
  CGPostMouseEvent(point, true, 2, true, true);
  CGPostMouseEvent(CGPoint{point.x + 2.0f, point.y}, true, 2, true, true);
  performSelectorWithObjectAfterDelay(
      shared_from_this(), [this] { checkMouseUp(); }, kReleaseCheckInterval);
}

// Asks again every 0.1 s for as long as the left button is held, with no limit. If the user lets
// go 0.35 s after the click, the check at about 0.4 s finds the button up and reports both buttons
// released at the pointer's current place.
void LeftMouseButtonWatcher::checkMouseUp() {
  if (QMMouseButtonEvent::currentButtons()->leftButtonPressed()) {
    performSelectorWithObjectAfterDelay(
        shared_from_this(), [this] { checkMouseUp(); }, kReleaseCheckInterval);
    return;
  }
  Point p;
  GetGlobalMouse(&p);
  CGSetLocalEventsSuppressionInterval(0.1);
  CGPostMouseEvent(CGPoint{static_cast<float>(p.h), static_cast<float>(p.v)}, true, 2, false,
                   false);
  CGSetLocalEventsSuppressionInterval(0.25);
}

void LeftMouseButtonWatcher::simulateControlClickAtpoint(CGPoint point) {
  bool control = shouldSimulateControlKeyDown();
  // The held left button is released first, so that the press below counts as a new one. Control
  // has to go down before that press and up after its release. The sequence ends with the buttons
  // up, so checkMouseUp is not needed here.
  CGPostMouseEvent(point, true, 2, false, false);
  if (control) CGPostKeyboardEvent(0, kControlKey, true);
  CGPostMouseEvent(point, true, 2, true, false);
  CGPostMouseEvent(point, true, 2, false, false);
  if (control) CGPostKeyboardEvent(0, kControlKey, false);
}

}  // namespace pellum
