// The tests that decide whether a long press may become a click, and how.

#include <algorithm>

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "agent/engine/NSScreen_CoordinateAdditions.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSScreen.h"
#include "framework/NSUserDefaults.h"
#include "framework/NSWorkspace.h"
#include "shared/SettingsDomain.h"

namespace pellum {

namespace {
// The leading integer of a text: blanks, an optional sign and digits; 0 without digits.
long leadingInteger(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  // The sign is compared first and then stepped over, and just one is taken: "-5" gives -5, while
  // "+-5" stops at the second sign and gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // Tested before the multiplication, so value never passes 1,000,000,009, which fits even a
    // 32-bit long.
    if (value > 100'000'000) break;  // big enough to answer; no overflow
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

// A missing key and a value that is not text both read as empty.
std::string textOf(const PlistValue::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.asString()) return {};
  return *it->second.asString();
}
}  // namespace

bool LeftMouseButtonWatcher::canSimulateRightClickInCurrentApplication() {
  return canSimulateRightClickInApplication(NSWorkspace::sharedWorkspace()->activeApplication());
}

bool LeftMouseButtonWatcher::canSimulateRightClickInApplication(const PlistValue::Dictionary& app) {
  if (NSApplication::sharedApplication()->isActiveGivenActiveApplication(app)) return false;
  std::string name = textOf(app, "NSApplicationName");
  // Firefox is decided by its version alone: this returns before the ignored list is read, so
  // listing it there changes nothing.
  if (name == "Firefox") {
    return shouldSimulateControlKeyDownInFirefoxAtAppPath(textOf(app, "NSApplicationPath"));
  }
  auto defaults = NSUserDefaults::standardUserDefaults();
  const PlistValue* stored = &defaults->objectForKey(settings::kIgnoredApps.key);
  // Only an absent list is filled with the defaults and stored. An empty array stays empty, so a
  // user can clear the list.
  if (stored->isNone()) {
    PlistValue::Array list;
    for (const char* n : settings::kIgnoredApps.defaultNames) list.emplace_back(n);
    defaults->setObjectForKey(PlistValue(list), settings::kIgnoredApps.key);
    stored = &defaults->objectForKey(settings::kIgnoredApps.key);
  }
  std::vector<std::string> ignored;
  // A list that is not an array excludes nothing; it is the user's, so it is left as it is.
  if (const auto* array = stored->asArray()) {
    for (const auto& item : *array) {
      if (item.asString()) ignored.push_back(*item.asString());
    }
  }
  // Joins the local copy only, so it is refused whatever the stored list holds and is not written
  // to the settings.
  ignored.push_back("Trampoline");
  // Names must match whole and in case.
  return std::find(ignored.begin(), ignored.end(), name) == ignored.end();
}

// True from major version 2 on: "3.6.1" is cut to "3" and passes, "1.5" gives 1 and fails. Without
// a bundle or a version text the press is refused.
bool LeftMouseButtonWatcher::shouldSimulateControlKeyDownInFirefoxAtAppPath(
    const std::string& path) {
  auto bundle = NSBundle::bundleWithPath(path);
  if (!bundle) return false;
  auto version = bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue();
  if (!version) return false;
  return leadingInteger(version->substr(0, version->find('.'))) > 1;
}

bool LeftMouseButtonWatcher::isInsideVisibleFrame() {
  NSPoint p = NSEventMouseLocation();
  // A pointer on no screen counts as outside.
  auto screen = NSScreen_CoordinateAdditions::screenForPoint(p);
  return screen && NSPointInRect(p, screen->visibleFrame());
}

bool LeftMouseButtonWatcher::shouldUseReverseApproachForApplicationNamed(
    const std::string& name) const {
  // funkyApps_ is filled by setStartingValues; until then, or without a readable list, no name
  // matches.
  return std::find(funkyApps_.begin(), funkyApps_.end(), name) != funkyApps_.end();
}

}  // namespace pellum
