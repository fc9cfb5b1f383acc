#pragma once

#include "framework/NSPreferencePane.h"

namespace pellum {

class PLMSwitchController;

// The pane that the preferences application loads: it hands the selection events to the
// switch controller that its interface file connects.
class PellumPref : public NSPreferencePane {
 public:
  void mainViewDidLoad() override;
  void didSelect() override;
  // Stops listening; the base's didUnselect is not called.
  void didUnselect() override;

  PLMSwitchController* prefsController() const { return prefsController_; }
  void setPrefsController(PLMSwitchController* controller) { prefsController_ = controller; }

  static void registerClass();

 private:
  PLMSwitchController* prefsController_ = nullptr;
};

}  // namespace pellum
