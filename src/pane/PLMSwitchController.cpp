/*
 * Drives the pane's controls for a background agent: it starts and stops the agent, shows whether
 * it runs, and copies settings between the controls and the preferences domain. The stored
 * settings are the one source of truth: an action writes its value through a setter, then updateUI
 * reads it back and redraws the controls. The base class's yesItsRunning and noItsNot report the
 * agent's state, and both lead to updateUI as well. Outlets may be unconnected, so they are tested
 * before use. setupUI begins a selection of the pane and closePrefpane ends it.
 */
#include "pane/PLMSwitchController.h"

#include "framework/ClassBuilder.h"
#include "framework/Events.h"
#include "framework/LoginWindow.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSButton.h"
#include "framework/NSControl.h"
#include "framework/NSLog.h"
#include "framework/NSMatrix.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSPreferencePane.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSWindow.h"
#include "framework/NSWorkspace.h"
#include "pane/NSBundle_IntrospectiveAdditions.h"
#include "pane/loginItemsSynchronizer.h"
#include "shared/SettingsDomain.h"

namespace pellum {

namespace {
constexpr char kStringTable[] = "uiConstants";
// kStart and kStop are keys into the string table. The localized kStop is also what togglePellum
// compares the button's title with, so both places must look it up in the same way.
constexpr char kStart[] = "Start";
constexpr char kStop[] = "Stop";
constexpr char kCannotStartAtLogin[] =
    "Pellum cannot be started at login from this folder: its path is not valid UTF-8.";

// A checkbox's state as a flag; anything that is not a button reads as off.
bool isChecked(NSObject* sender) {
  // The cast yields null for a null sender too, so that also reads as off. Any non-zero state
  // counts as on.
  auto* button = dynamic_cast<NSButton*>(sender);
  return button != nullptr && button->state() != 0;
}
}  // namespace

// This hook and the ones down to prefsDomain hand the base class constants from the shared
// settings header. Change a name there rather than here, so that everything built on that header
// stays in step.
std::string PLMSwitchController::askForStatusNotificationName() const {
  return settings::kAreYouRunningNotification;
}
std::string PLMSwitchController::statusReturned() const {
  return settings::kIsRunningNotification;
}
std::string PLMSwitchController::mustQuitNotificationName() const {
  return settings::kMustQuitNotification;
}
std::string PLMSwitchController::willQuitNotificationName() const {
  return settings::kWillTerminateNotification;
}
std::string PLMSwitchController::mustUpdatePrefsNotificationName() const {
  return settings::kMustUpdatePrefsNotification;
}
std::string PLMSwitchController::prefsDomain() const {
  return settings::kDomain;
}

std::string PLMSwitchController::currentVersionString() const {
  if (prefPane_ == nullptr || !prefPane_->bundle()) return "unknown";
  PlistValue version = NSBundle_IntrospectiveAdditions::infoplistValueForKey(*prefPane_->bundle(),
                                                                             "CFBundleVersion");
  // None stands for a missing file as well as a missing key, so this one test covers both.
  if (version.isNone()) return "unknown";
  return version.description();
}

std::string PLMSwitchController::localizedStringForString(const std::string& key) const {
  if (prefPane_ == nullptr || !prefPane_->bundle()) return key;
  // The key is passed a second time as the fallback value: if the table has no entry for "Stop",
  // the result is "Stop".
  return prefPane_->bundle()->localizedStringForKeyValueTable(key, key, kStringTable);
}

// Not const, because the first call may write. With the key absent, the default goes through the
// setter, which also posts a must-update request, and the value is then read back from the store
// like any other.
float PLMSwitchController::secondsUntilActivation() {
  if (!prefHasKey(settings::kSecondsUntilActivated.key)) {
    setSecondsUntilActivated(settings::kSecondsUntilActivated.defaultFloat());
  }
  return prefForKey(settings::kSecondsUntilActivated.key).floatValue();
}

// Stores the number as given. The offered range is applied to the slider in awakeFromNib, not
// here.
void PLMSwitchController::setSecondsUntilActivated(float seconds) {
  setPrefOfKeyToObject(settings::kSecondsUntilActivated.key, PlistValue(seconds));
}

bool PLMSwitchController::flashesScreen() {
  if (!prefHasKey(settings::kFlashesScreen.key)) {
    // The integer default converts to the setter's bool, so any non-zero default is stored as 1.
    // playsSound does the same.
    setFlashesScreen(settings::kFlashesScreen.defaultInt());
  }
  return prefForKey(settings::kFlashesScreen.key).intValue() != 0;
}

// Flags are stored as the integers 1 and 0, which the getters read back with intValue.
void PLMSwitchController::setFlashesScreen(bool flag) {
  setPrefOfKeyToObject(settings::kFlashesScreen.key, PlistValue(flag ? 1 : 0));
}

bool PLMSwitchController::playsSound() {
  if (!prefHasKey(settings::kPlaysSound.key)) setPlaysSound(settings::kPlaysSound.defaultInt());
  return prefForKey(settings::kPlaysSound.key).intValue() != 0;
}

void PLMSwitchController::setPlaysSound(bool flag) {
  setPrefOfKeyToObject(settings::kPlaysSound.key, PlistValue(flag ? 1 : 0));
}

// The number is a column of the volume radios, counted from 0: updateUI selects that column and
// takeSoundVolumeFrom stores it.
int32_t PLMSwitchController::soundToPlay() {
  if (!prefHasKey(settings::kSoundToPlay.key)) setSoundToPlay(settings::kSoundToPlay.defaultInt());
  return prefForKey(settings::kSoundToPlay.key).intValue();
}

void PLMSwitchController::setSoundToPlay(int32_t sound) {
  setPrefOfKeyToObject(settings::kSoundToPlay.key, PlistValue(sound));
}

bool PLMSwitchController::showsHoldProgress() {
  return prefForKey(settings::kShowsHoldProgress.key).intValue() != 0;
}

void PLMSwitchController::setShowsHoldProgress(bool flag) {
  setPrefOfKeyToObject(settings::kShowsHoldProgress.key, PlistValue(flag ? 1 : 0));
}

void PLMSwitchController::awakeFromNib() {
  BGAppController::awakeFromNib();
  if (secondsToActivateSlider_ == nullptr) return;
  // Being constexpr, this dereference is checked by the compiler: a settings entry without an
  // offered range would not build, rather than fail when the pane loads.
  constexpr settings::Range kOffered = *settings::kSecondsUntilActivated.offered;
  secondsToActivateSlider_->setMinValue(kOffered.lowest);
  secondsToActivateSlider_->setMaxValue(kOffered.highest);
  secondsToActivateSlider_->setIncrement(kOffered.step);
}

void PLMSwitchController::setupUI() {
  NSLogDebug("%s", "-[PLMSwitchController setupUI]");
  if (spinner_ != nullptr) {
    spinner_->setDisplayedWhenStopped(false);
    spinner_->startAnimation(this);
  }
  if (toggleButton_ != nullptr) toggleButton_->setEnabled(false);
  // Draws the last known state before listening starts; later word of the agent redraws it through
  // yesItsRunning or noItsNot.
  updateUI();
  startListening();
}

void PLMSwitchController::updateUI() {
  // These three outlets are required: if one is missing nothing below runs, neither the writing of
  // defaults nor the notifications. The setting controls further down are optional, and each is
  // tested on its own.
  if (spinner_ == nullptr || toggleButton_ == nullptr || statusText_ == nullptr) return;
  spinner_->stopAnimation(this);
  toggleButton_->setTitle(localizedStringForString(isRunning() ? kStop : kStart));
  toggleButton_->setEnabled(true);
  toggleButton_->setNeedsDisplay(true);
  // Empty, unless the agent that runs cannot be started at login, which the user would not
  // otherwise learn until the next login.
  std::string path = isRunning() ? agentPath() : std::string();
  // Every full refresh overwrites the status line, so a message that should stay has to be shown
  // after updateUI, as addIgnoredAppNamed does. With the agent stopped, path is empty and the line
  // is cleared.
  statusText_->setStringValue(!path.empty() && !LoginWindow::canOpenAtLogin(path)
                                  ? localizedStringForString(kCannotStartAtLogin)
                                  : std::string());
  statusText_->setNeedsDisplay(true);
  // The getters run whether or not a control is connected, so the first refresh writes every
  // default, in this order.
  float seconds = secondsUntilActivation();
  if (secondsToActivateSlider_ != nullptr) {
    // The stored value is shown even while the agent is stopped; only the enabled state follows
    // the agent.
    secondsToActivateSlider_->setFloatValue(seconds);
    secondsToActivateSlider_->setEnabled(isRunning());
  }
  seconds = secondsUntilActivation();
  if (secondsToActivateText_ != nullptr) secondsToActivateText_->setFloatValue(seconds);
  bool flash = flashesScreen();
  if (flashesScreenSwitch_ != nullptr) {
    flashesScreenSwitch_->setState(flash ? 1 : 0);
    flashesScreenSwitch_->setEnabled(isRunning());
  }
  bool sound = playsSound();
  if (playsSoundSwitch_ != nullptr) {
    playsSoundSwitch_->setState(sound ? 1 : 0);
    playsSoundSwitch_->setEnabled(isRunning());
  }
  int32_t which = soundToPlay();
  if (soundVolumeRadios_ != nullptr) {
    // The radios form a single row, so a stored 2 selects the third cell.
    soundVolumeRadios_->selectCellAtRowColumn(0, which);
    // Reads the state given to the sound switch just above, so this block must stay after it. The
    // radios are enabled only if the agent runs and the switch is connected and on.
    soundVolumeRadios_->setEnabled(isRunning() && playsSoundSwitch_ != nullptr &&
                                   playsSoundSwitch_->state() != 0);
  }
  // This getter can be called inside the test, as it has no default to write when the control is
  // missing.
  if (showsHoldProgressSwitch_ != nullptr) {
    showsHoldProgressSwitch_->setState(showsHoldProgress() ? 1 : 0);
    showsHoldProgressSwitch_->setEnabled(isRunning());
  }
  // Posts its own notification, so observers hear of the excluded applications before they hear of
  // the whole refresh.
  updateIgnoredAppsUI();
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(kControlsDidRefreshNotification,
                                                                    weak_from_this().lock());
}

bool PLMSwitchController::yesItsRunning(NSObject* sender) {
  // If the base class returns false, nothing is redrawn and no window is raised.
  if (!BGAppController::yesItsRunning(sender)) return false;
  updateUI();
  NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
  NSWindow* window = toggleButton_ != nullptr ? toggleButton_->window() : nullptr;
  // A false result here does not mean that nothing happened: the controls are already refreshed
  // and the application activated.
  if (window == nullptr) return false;
  window->makeKeyAndOrderFront(this);
  // Comes last because the warning is a sheet, attached to the window that was just brought to the
  // front.
  checkForAXAPI();
  return true;
}

bool PLMSwitchController::noItsNot(NSObject* sender) {
  if (!BGAppController::noItsNot(sender)) return false;
  // Word that the agent is gone (its will-terminate message, which the window also hears when
  // the agent's name leaves the bus: killed, it says nothing), not the status time-out: what it
  // may have left pressed is released at the user's let-go.
  if (sender != this) ReleasePostedInput();
  updateUI();
  return true;
}

void PLMSwitchController::closePrefpane() {
  // picking_ is not cleared here; that is done by the callback that pickIgnoredApp handed to the
  // workspace.
  if (picking_) NSWorkspace::sharedWorkspace()->cancelApplicationWindowPick();
  stopListening();
}

void PLMSwitchController::showHelp(NSObject*) {
  if (prefPane_ == nullptr || !prefPane_->bundle()) return;
  auto path = prefPane_->bundle()->pathForResourceOfType("Readme", "html");
  if (path) NSWorkspace::sharedWorkspace()->openFile(*path);
}

std::string PLMSwitchController::agentPath() const {
  if (prefPane_ == nullptr || !prefPane_->bundle()) return {};
  // A missing resource becomes an empty string, which callers take to mean that there is no agent.
  return prefPane_->bundle()->pathForResourceOfType("Pellum_bg", "app").value_or("");
}

void PLMSwitchController::togglePellum(NSObject* sender) {
  std::string path = agentPath();
  auto* button = dynamic_cast<NSButton*>(sender);
  // The button's title decides, not isRunning(), so the user gets what the button offered even if
  // the agent's state has changed since. Any other title, or a sender that is not a button, takes
  // the start path.
  if (button != nullptr && button->title() == localizedStringForString(kStop)) {
    sendMustQuit();
    // Without an agent there is no login item of its own: an empty path would name the host.
    if (!path.empty()) loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, path);
    return;
  }
  path = agentPath();
  // Without an agent in the bundle there is nothing to open, and no login item is made.
  if (path.empty()) return;
  NSWorkspace::sharedWorkspace()->openFile(path);
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, path);
}

// Each setting action stores its control's value through its setter, whose write posts a
// must-update request, refreshes the controls, which then show what was stored, and posts the
// request once more: every change asks the agent at least twice to re-read, which costs it
// nothing when the file has not changed since.
void PLMSwitchController::takeSecondsToActivateFrom(NSObject* sender) {
  auto* control = dynamic_cast<NSControl*>(sender);
  // A slider at 2.5 stores 2.5, and the refresh then puts 2.5 in both the slider and the text
  // field.
  setSecondsUntilActivated(control != nullptr ? control->floatValue() : 0.0f);
  updateUI();
  sendMustUpdatePrefs();
}

void PLMSwitchController::takePlaysSoundFrom(NSObject* sender) {
  setPlaysSound(isChecked(sender));
  // The refresh also enables or disables the volume radios, which depend on this switch.
  updateUI();
  sendMustUpdatePrefs();
}

void PLMSwitchController::takeSoundVolumeFrom(NSObject* sender) {
  auto* matrix = dynamic_cast<NSMatrix*>(sender);
  // The column index is stored unchanged, the reverse of the selection made in updateUI.
  setSoundToPlay(matrix != nullptr ? matrix->selectedColumn() : 0);
  updateUI();
  sendMustUpdatePrefs();
}

void PLMSwitchController::takeFlashesScreenFrom(NSObject* sender) {
  setFlashesScreen(isChecked(sender));
  updateUI();
  sendMustUpdatePrefs();
}

void PLMSwitchController::takeShowsHoldProgressFrom(NSObject* sender) {
  setShowsHoldProgress(isChecked(sender));
  updateUI();
  sendMustUpdatePrefs();
}

void PLMSwitchController::registerClass() {
  using C = PLMSwitchController;
  // Interface files connect by these strings, so a renamed outlet or action must be changed in
  // both places. The two warning outlets are filled when checkForAXAPI loads the warning's own
  // interface file with this controller as owner.
  ClassBuilder<C>("PLMSwitchController", "BGAppController")
      .outlet("statusText", &C::setStatusText)
      .outlet("toggleButton", &C::setToggleButton)
      .outlet("spinner", &C::setSpinner)
      .outlet("secondsToActivateSlider", &C::setSecondsToActivateSlider)
      .outlet("secondsToActivateText", &C::setSecondsToActivateText)
      .outlet("flashesScreenSwitch", &C::setFlashesScreenSwitch)
      .outlet("playsSoundSwitch", &C::setPlaysSoundSwitch)
      .outlet("soundVolumeRadios", &C::setSoundVolumeRadios)
      .outlet("showsHoldProgressSwitch", &C::setShowsHoldProgressSwitch)
      .outlet("axapiWarningSheet", &C::setAxapiWarningSheet)
      .outlet("dontWarnAXAPIAgainSwitch", &C::setDontWarnAXAPIAgainSwitch)
      .outlet("ignoredAppsList", &C::setIgnoredAppsList)
      .outlet("ignoredAppNameField", &C::setIgnoredAppNameField)
      .outlet("addIgnoredAppButton", &C::setAddIgnoredAppButton)
      .outlet("removeIgnoredAppButton", &C::setRemoveIgnoredAppButton)
      .outlet("pickIgnoredAppButton", &C::setPickIgnoredAppButton)
      .outlet("prefPane", &C::setPrefPane)
      .action("showHelp:", &C::showHelp)
      .action("togglePellum:", &C::togglePellum)
      .action("takeSecondsToActivateFrom:", &C::takeSecondsToActivateFrom)
      .action("takePlaysSoundFrom:", &C::takePlaysSoundFrom)
      .action("takeSoundVolumeFrom:", &C::takeSoundVolumeFrom)
      .action("takeFlashesScreenFrom:", &C::takeFlashesScreenFrom)
      .action("takeShowsHoldProgressFrom:", &C::takeShowsHoldProgressFrom)
      .action("addIgnoredApp:", &C::addIgnoredApp)
      .action("removeIgnoredApp:", &C::removeIgnoredApp)
      .action("pickIgnoredApp:", &C::pickIgnoredApp)
      .action("selectIgnoredApp:", &C::selectIgnoredApp)
      .action("ignoreAXAPIWarning:", &C::ignoreAXAPIWarning)
      .action("switchToUniversalAccessPane:", &C::switchToUniversalAccessPane)
      .action("showUniversalAccess:", &C::showUniversalAccess);
}

}  // namespace pellum
