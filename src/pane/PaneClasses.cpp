/*
 * Registers superclasses ahead of their subclasses: NSPreferencePane before PellumPref, and
 * BGAppController before PLMSwitchController.
 */
#include "pane/PaneClasses.h"

#include "framework/NSControl.h"
#include "framework/NSPreferencePane.h"
#include "pane/BGAppController.h"
#include "pane/PLMSwitchController.h"
#include "pane/PellumPref.h"

namespace pellum {

void registerPaneClasses() {
  static bool registered = false;
  if (registered) return;
  // Set before the registrations, so a repeated call returns at once.
  registered = true;
  registerControlClasses();
  NSPreferencePane::registerClass();
  BGAppController::registerClass();
  PLMSwitchController::registerClass();
  PellumPref::registerClass();
}

}  // namespace pellum
