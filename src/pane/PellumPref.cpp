/*
 * Relays the pane's selection and deselection to the connected switch controller; without one,
 * selecting still reaches the base class.
 */
#include "pane/PellumPref.h"

#include "framework/ClassBuilder.h"
#include "pane/PLMSwitchController.h"

namespace pellum {

void PellumPref::mainViewDidLoad() {
  NSPreferencePane::mainViewDidLoad();
}

void PellumPref::didSelect() {
  if (prefsController_ != nullptr) prefsController_->setupUI();
  NSPreferencePane::didSelect();
}

void PellumPref::didUnselect() {
  if (prefsController_ != nullptr) prefsController_->closePrefpane();
}

void PellumPref::registerClass() {
  // The outlet name is the key by which an interface file reaches setPrefsController.
  ClassBuilder<PellumPref>("PellumPref", "NSPreferencePane")
      .outlet("prefsController", &PellumPref::setPrefsController);
}

}  // namespace pellum
