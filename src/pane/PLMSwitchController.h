#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pane/BGAppController.h"

namespace pellum {

class NSButton;
class NSMatrix;
class NSPreferencePane;
class NSProgressIndicator;
class NSSlider;
class NSTableView;
class NSTextField;
class NSWindow;

// The pane's controller of the agent Pellum_bg: this system's names for the background-app
// controller, starting and stopping the agent (with its login item), the settings controls and
// the accessibility warning. Every control is an outlet that an interface file connects.
class PLMSwitchController : public BGAppController {
 public:
  // Posted on the default centre, with the controller as object, at the end of every refresh of
  // the controls, so that a host or a transcript can show them.
  static constexpr const char* kControlsDidRefreshNotification =
      "PLMSwitchControllerControlsDidRefreshNotification";
  // Posted like the refresh, after every refresh of the excluded applications' controls.
  static constexpr const char* kIgnoredAppsDidRefreshNotification =
      "PLMSwitchControllerIgnoredAppsDidRefreshNotification";
  // Posted like the refresh, after the status line was given a message.
  static constexpr const char* kStatusDidChangeNotification =
      "PLMSwitchControllerStatusDidChangeNotification";
  // Posted like the refresh, after the list of excluded applications was stored.
  static constexpr const char* kIgnoredAppsDidStoreNotification =
      "PLMSwitchControllerIgnoredAppsDidStoreNotification";
  // The longest name of an excluded application, in bytes.
  static constexpr size_t kMaxIgnoredAppNameBytes = 256;

  // Hooks.
  std::string askForStatusNotificationName() const override;
  std::string statusReturned() const override;
  std::string mustQuitNotificationName() const override;
  std::string willQuitNotificationName() const override;
  std::string mustUpdatePrefsNotificationName() const override;
  std::string prefsDomain() const override;
  // "CFBundleVersion" of the pane bundle's Info.plist as read from disk; "unknown" when it
  // cannot be read, so that the version record is never left absent.
  std::string currentVersionString() const override;

  // The pane bundle's text for key in the table "uiConstants", the key itself without one.
  std::string localizedStringForString(const std::string& key) const;

  // Settings, each getter writing its default first when the key is absent.
  float secondsUntilActivation();
  void setSecondsUntilActivated(float seconds);
  bool flashesScreen();
  void setFlashesScreen(bool flag);
  bool playsSound();
  void setPlaysSound(bool flag);
  int32_t soundToPlay();
  void setSoundToPlay(int32_t sound);
  // Unlike the others, this getter writes no default: absent reads as off on both sides, and a
  // first selection leaves the domain as it always has.
  bool showsHoldProgress();
  void setShowsHoldProgress(bool flag);

  // The excluded applications as the agent reads them (PLMSwitchController_IgnoredApps.cpp):
  // the stored strings, or the agent's own default list while the key is absent.
  struct IgnoredApps {
    std::vector<std::string> names;
    // Whether storing names would store what is stored now, or the absent key's default:
    // false for a stored value that is not an array of strings.
    bool asStored = true;
  };
  IgnoredApps ignoredApps();
  // Stores the whole list; posts the must-update request once.
  void setIgnoredApps(const std::vector<std::string>& names);

  // The slider offers the delays that the settings table gives the window.
  void awakeFromNib() override;
  // Each selection: a refresh, then listening.
  void setupUI();
  // Shows the last known state and the settings in the controls.
  void updateUI();
  bool yesItsRunning(NSObject* sender) override;
  bool noItsNot(NSObject* sender) override;
  void closePrefpane();

  // Actions.
  void showHelp(NSObject* sender);
  void togglePellum(NSObject* sender);
  void takeSecondsToActivateFrom(NSObject* sender);
  void takePlaysSoundFrom(NSObject* sender);
  void takeSoundVolumeFrom(NSObject* sender);
  void takeFlashesScreenFrom(NSObject* sender);
  void takeShowsHoldProgressFrom(NSObject* sender);
  // The excluded applications: the typed name, the selected row, the window the user picks.
  void addIgnoredApp(NSObject* sender);
  void removeIgnoredApp(NSObject* sender);
  void pickIgnoredApp(NSObject* sender);
  void selectIgnoredApp(NSObject* sender);

  // The accessibility warning (PLMSwitchController_AccessibilityWarning.cpp).
  void checkForAXAPI();
  void ignoreAXAPIWarning(NSObject* sender);
  void switchToUniversalAccessPane(NSObject* sender);
  void showUniversalAccess(NSObject* sender);

  // Outlets.
  NSTextField* statusText() const { return statusText_; }
  void setStatusText(NSTextField* v) { statusText_ = v; }
  NSButton* toggleButton() const { return toggleButton_; }
  void setToggleButton(NSButton* v) { toggleButton_ = v; }
  NSProgressIndicator* spinner() const { return spinner_; }
  void setSpinner(NSProgressIndicator* v) { spinner_ = v; }
  NSSlider* secondsToActivateSlider() const { return secondsToActivateSlider_; }
  void setSecondsToActivateSlider(NSSlider* v) { secondsToActivateSlider_ = v; }
  NSTextField* secondsToActivateText() const { return secondsToActivateText_; }
  void setSecondsToActivateText(NSTextField* v) { secondsToActivateText_ = v; }
  NSButton* flashesScreenSwitch() const { return flashesScreenSwitch_; }
  void setFlashesScreenSwitch(NSButton* v) { flashesScreenSwitch_ = v; }
  NSButton* playsSoundSwitch() const { return playsSoundSwitch_; }
  void setPlaysSoundSwitch(NSButton* v) { playsSoundSwitch_ = v; }
  NSButton* showsHoldProgressSwitch() const { return showsHoldProgressSwitch_; }
  void setShowsHoldProgressSwitch(NSButton* v) { showsHoldProgressSwitch_ = v; }
  NSMatrix* soundVolumeRadios() const { return soundVolumeRadios_; }
  void setSoundVolumeRadios(NSMatrix* v) { soundVolumeRadios_ = v; }
  NSWindow* axapiWarningSheet() const { return axapiWarningSheet_; }
  void setAxapiWarningSheet(NSWindow* v) { axapiWarningSheet_ = v; }
  NSButton* dontWarnAXAPIAgainSwitch() const { return dontWarnAXAPIAgainSwitch_; }
  void setDontWarnAXAPIAgainSwitch(NSButton* v) { dontWarnAXAPIAgainSwitch_ = v; }
  NSTableView* ignoredAppsList() const { return ignoredAppsList_; }
  void setIgnoredAppsList(NSTableView* v) { ignoredAppsList_ = v; }
  NSTextField* ignoredAppNameField() const { return ignoredAppNameField_; }
  void setIgnoredAppNameField(NSTextField* v) { ignoredAppNameField_ = v; }
  NSButton* addIgnoredAppButton() const { return addIgnoredAppButton_; }
  void setAddIgnoredAppButton(NSButton* v) { addIgnoredAppButton_ = v; }
  NSButton* removeIgnoredAppButton() const { return removeIgnoredAppButton_; }
  void setRemoveIgnoredAppButton(NSButton* v) { removeIgnoredAppButton_ = v; }
  NSButton* pickIgnoredAppButton() const { return pickIgnoredAppButton_; }
  void setPickIgnoredAppButton(NSButton* v) { pickIgnoredAppButton_ = v; }
  NSPreferencePane* prefPane() const { return prefPane_; }
  void setPrefPane(NSPreferencePane* v) { prefPane_ = v; }

  static void registerClass();

 private:
  // The agent application in the pane's resources; empty when there is none.
  std::string agentPath() const;
  // The excluded applications' controls after a refresh.
  void updateIgnoredAppsUI();
  // Adds a name, or says in the status line why not. A typed name leaves the field empty.
  void addIgnoredAppNamed(const std::string& name, bool typed);
  void showStatus(const std::string& text);

  NSTextField* statusText_ = nullptr;
  NSButton* toggleButton_ = nullptr;
  NSProgressIndicator* spinner_ = nullptr;
  NSSlider* secondsToActivateSlider_ = nullptr;
  NSTextField* secondsToActivateText_ = nullptr;
  NSButton* flashesScreenSwitch_ = nullptr;
  NSButton* playsSoundSwitch_ = nullptr;
  NSMatrix* soundVolumeRadios_ = nullptr;
  NSButton* showsHoldProgressSwitch_ = nullptr;
  NSWindow* axapiWarningSheet_ = nullptr;
  NSButton* dontWarnAXAPIAgainSwitch_ = nullptr;
  NSTableView* ignoredAppsList_ = nullptr;
  NSTextField* ignoredAppNameField_ = nullptr;
  NSButton* addIgnoredAppButton_ = nullptr;
  NSButton* removeIgnoredAppButton_ = nullptr;
  NSButton* pickIgnoredAppButton_ = nullptr;
  NSPreferencePane* prefPane_ = nullptr;
  bool picking_ = false;
  // The objects of the warning's interface file last loaded, which the two warning outlets
  // point into.
  std::vector<id> warningObjects_;
};

}  // namespace pellum
