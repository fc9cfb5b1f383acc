/*
 * Fills the class registry with the control classes and the agent's own classes, so that they can
 * be looked up by name; a static flag makes every call after the first return at once.
 */
#include "agent/shell/AgentClasses.h"

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "agent/engine/SimpleButtonController.h"
#include "agent/shell/ClickCountingControl.h"
#include "agent/shell/QuitNotificationWatcher.h"
#include "agent/shell/ReloadPrefsNotificationWatcher.h"
#include "framework/NSControl.h"

namespace pellum {

void registerAgentClasses() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  registerControlClasses();
  SimpleButtonController::registerClass();
  LeftMouseButtonWatcher::registerClass();
  ClickCountingControl::registerClass();
  QuitNotificationWatcher::registerClass();
  ReloadPrefsNotificationWatcher::registerClass();
}

}  // namespace pellum
