// The applications the agent leaves alone, edited in the pane: a list, a typed name, and a
// window the user picks with the pointer. The list is stored whole under one key on every
// change, as the agent reads it at every test.

#include <algorithm>

#include "framework/NSButton.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSWorkspace.h"
#include "pane/PLMSwitchController.h"
#include "shared/SettingsDomain.h"

namespace pellum {

namespace {
// The agent decides this one application by its version alone, whatever the list holds.
constexpr char kVersionRuledApp[] = "Firefox";

std::string replacingName(std::string text, const std::string& name) {
  size_t at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}
}  // namespace

PLMSwitchController::IgnoredApps PLMSwitchController::ignoredApps() {
  IgnoredApps apps;
  PlistValue stored = prefForKey(settings::kIgnoredApps.key);
  // The agent stores its own list when it finds none; until then that is what it goes by.
  if (stored.isNone()) {
    apps.names.assign(settings::kIgnoredApps.defaultNames.begin(),
                      settings::kIgnoredApps.defaultNames.end());
    return apps;
  }
  // The agent skips what is not a string, and a value that is not an array excludes nothing.
  const PlistValue::Array* array = stored.asArray();
  apps.asStored = array != nullptr;
  if (array == nullptr) return apps;
  for (const PlistValue& item : *array) {
    if (const std::string* name = item.asString())
      apps.names.push_back(*name);
    else
      apps.asStored = false;
  }
  return apps;
}

void PLMSwitchController::setIgnoredApps(const std::vector<std::string>& names) {
  PlistValue::Array array(names.begin(), names.end());
  setPrefOfKeyToObject(settings::kIgnoredApps.key, PlistValue(std::move(array)));
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(
      kIgnoredAppsDidStoreNotification, weak_from_this().lock());
}

void PLMSwitchController::updateIgnoredAppsUI() {
  bool running = isRunning();
  // The agent went: a pick under way would change nothing, so the crosshair goes too.
  if (picking_ && !running) NSWorkspace::sharedWorkspace()->cancelApplicationWindowPick();
  if (ignoredAppsList_ != nullptr) {
    ignoredAppsList_->setRows(ignoredApps().names);
    ignoredAppsList_->setEnabled(running);
  }
  if (ignoredAppNameField_ != nullptr) ignoredAppNameField_->setEnabled(running);
  if (addIgnoredAppButton_ != nullptr) addIgnoredAppButton_->setEnabled(running);
  if (pickIgnoredAppButton_ != nullptr) pickIgnoredAppButton_->setEnabled(running && !picking_);
  if (removeIgnoredAppButton_ != nullptr) {
    removeIgnoredAppButton_->setEnabled(running && ignoredAppsList_ != nullptr &&
                                        ignoredAppsList_->selectedRow() >= 0);
  }
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(
      kIgnoredAppsDidRefreshNotification, weak_from_this().lock());
}

void PLMSwitchController::showStatus(const std::string& text) {
  if (statusText_ == nullptr) return;
  statusText_->setStringValue(text);
  statusText_->setNeedsDisplay(true);
  NSNotificationCenter::defaultCenter()->postNotificationNameObject(kStatusDidChangeNotification,
                                                                    weak_from_this().lock());
}

void PLMSwitchController::addIgnoredAppNamed(const std::string& name, bool typed) {
  if (name.empty()) {
    showStatus(localizedStringForString("Type the name of an application first."));
    return;
  }
  if (name.size() > kMaxIgnoredAppNameBytes) {
    showStatus(localizedStringForString("A name can be at most 256 bytes long."));
    return;
  }
  IgnoredApps apps = ignoredApps();
  auto found = std::find(apps.names.begin(), apps.names.end(), name);
  if (found != apps.names.end()) {
    if (ignoredAppsList_ != nullptr) {
      ignoredAppsList_->selectRow(static_cast<int>(found - apps.names.begin()));
      updateIgnoredAppsUI();
    }
    showStatus(replacingName(localizedStringForString("“%@” is already in the list."), name));
    return;
  }
  apps.names.push_back(name);
  setIgnoredApps(apps.names);
  // The field is ready for the next name; a picked name leaves what the user typed there.
  if (typed && ignoredAppNameField_ != nullptr) ignoredAppNameField_->setStringValue("");
  // The new row is selected, as the one the user just made.
  if (ignoredAppsList_ != nullptr) {
    ignoredAppsList_->setRows(apps.names);
    ignoredAppsList_->selectRow(static_cast<int>(apps.names.size()) - 1);
  }
  updateUI();
  if (!apps.asStored) {
    showStatus(localizedStringForString(
        "The stored setting held more than names; it now holds the names shown."));
  } else if (name == kVersionRuledApp) {
    showStatus(localizedStringForString(
        "“Firefox” is decided by its version; the list does not change that."));
  }
}

void PLMSwitchController::addIgnoredApp(NSObject*) {
  if (!isRunning() || ignoredAppNameField_ == nullptr) return;
  addIgnoredAppNamed(ignoredAppNameField_->stringValue(), true);
}

void PLMSwitchController::removeIgnoredApp(NSObject*) {
  if (!isRunning() || ignoredAppsList_ == nullptr) return;
  int row = ignoredAppsList_->selectedRow();
  if (row < 0) return;
  std::string name = ignoredAppsList_->rows()[static_cast<size_t>(row)];
  // The list as stored now, which another process may have changed since it was shown.
  IgnoredApps apps = ignoredApps();
  auto found = std::find(apps.names.begin(), apps.names.end(), name);
  ignoredAppsList_->selectRow(-1);
  if (found == apps.names.end()) {
    updateUI();
    return;
  }
  apps.names.erase(found);
  setIgnoredApps(apps.names);
  updateUI();
  if (!apps.asStored) {
    showStatus(localizedStringForString(
        "The stored setting held more than names; it now holds the names shown."));
  }
}

void PLMSwitchController::selectIgnoredApp(NSObject*) {
  updateIgnoredAppsUI();
}

void PLMSwitchController::pickIgnoredApp(NSObject*) {
  if (!isRunning() || picking_) return;
  picking_ = true;
  updateIgnoredAppsUI();
  showStatus(
      localizedStringForString("Click a window to exclude its application, or press Escape."));
  std::weak_ptr<NSObject> weak = weak_from_this();
  NSWorkspace::sharedWorkspace()->pickApplicationWindow([this, weak](const WindowPick& pick) {
    id self = weak.lock();
    if (!self) return;
    picking_ = false;
    updateIgnoredAppsUI();
    // The controls went off with the agent meanwhile: nothing is changed.
    if (!isRunning()) {
      showStatus("");
      return;
    }
    switch (pick.result) {
      case WindowPick::Result::picked:
        showStatus("");
        addIgnoredAppNamed(pick.applicationName, false);
        break;
      case WindowPick::Result::cancelled:
        showStatus("");
        break;
      case WindowPick::Result::noApplication:
        showStatus(localizedStringForString("That window does not name its application."));
        break;
      case WindowPick::Result::unavailable:
        showStatus(
            localizedStringForString("Another program holds the pointer; try again in a moment."));
        break;
    }
  });
}

}  // namespace pellum
