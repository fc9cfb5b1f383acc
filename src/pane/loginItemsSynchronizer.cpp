/*
 * Edits the login window's item list by reading its whole settings domain, changing a local copy
 * and writing that copy back. The public calls synchronize the defaults first, so that lookups see
 * what other processes have stored, and the general setter synchronizes again to push its own
 * change out. Adding and removing both ask doesAppLaunchAtLogin first, so a request that is
 * already met writes nothing. Un-hiding an item is built from a removal followed by an addition.
 */
#include "pane/loginItemsSynchronizer.h"

#include <algorithm>
#include <optional>

#include "framework/LoginWindow.h"
#include "framework/NSBundle.h"
#include "framework/NSPathUtilities.h"
#include "framework/NSUserDefaults.h"

namespace pellum {

namespace {

const char* const kPathKey = "Path";
const char* const kHideKey = "Hide";

std::string pathOrMainBundle(const std::string& path) {
  return path.empty() ? stringByStandardizingPath(NSBundle::mainBundle()->bundlePath()) : path;
}

// Only the stored path is brought to standard form here, so the caller's must already be in it: a
// stored "/Applications/A.app/" matches "/Applications/A.app", but not the other way round.
bool matches(const PlistValue& item, const std::string& path) {
  const std::string* itemPath = item.objectForKey(kPathKey).asString();
  return itemPath != nullptr && stringByStandardizingPath(*itemPath) == path;
}

std::optional<PlistValue::Dictionary> readDomain() {
  return NSUserDefaults::standardUserDefaults()->persistentDomainForName(LoginWindow::kDomain);
}

// The list, or null when the domain has none that is an array.
const PlistValue::Array* listIn(const std::optional<PlistValue::Dictionary>& domain) {
  if (!domain) return nullptr;
  auto found = domain->find(LoginWindow::kItemsKey);
  return found == domain->end() ? nullptr : found->second.asArray();
}

// The first item that matches; null when none does.
std::optional<PlistValue> firstMatch(const std::string& path) {
  auto domain = readDomain();
  // The list points into domain, which must therefore outlive it; the item is returned as a copy
  // for the same reason.
  const PlistValue::Array* list = listIn(domain);
  if (list == nullptr) return std::nullopt;
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const PlistValue& item) { return matches(item, path); });
  if (it == list->end()) return std::nullopt;
  return *it;
}

}  // namespace

void loginItemsSynchronizer::setAppLaunchesAtLoginForApp(bool flag, const std::string& path) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  defaults->synchronize();
  if (flag) {
    setAppLaunchesAtLoginToYESforApp(path);
  } else {
    setAppLaunchesAtLoginToNOforApp(path);
  }
  defaults->synchronize();
}

bool loginItemsSynchronizer::doesAppLaunchAtLogin(const std::string& path) {
  NSUserDefaults::standardUserDefaults()->synchronize();
  return firstMatch(pathOrMainBundle(path)).has_value();
}

void loginItemsSynchronizer::setAppLaunchesAtLoginToYESforApp(const std::string& path) {
  if (doesAppLaunchAtLogin(path)) return;
  PlistValue::Dictionary item{{kPathKey, PlistValue(pathOrMainBundle(path))},
                              {kHideKey, PlistValue(false)}};
  PlistValue::Dictionary domain = readDomain().value_or(PlistValue::Dictionary{});
  // Indexing creates an empty entry when the key is absent, which the next line turns into an
  // array; an existing list is edited in place inside the copied domain.
  PlistValue& list = domain[LoginWindow::kItemsKey];
  if (list.isNone()) list = PlistValue(PlistValue::Array{});
  // Something that is not a list is not ours to replace.
  if (list.asArray() == nullptr) return;
  list.asArray()->push_back(PlistValue(std::move(item)));
  NSUserDefaults::standardUserDefaults()->setPersistentDomainForName(domain, LoginWindow::kDomain);
}

void loginItemsSynchronizer::setAppLaunchesAtLoginToNOforApp(const std::string& path) {
  if (!doesAppLaunchAtLogin(path)) return;
  std::string wanted = pathOrMainBundle(path);
  PlistValue::Dictionary domain = readDomain().value_or(PlistValue::Dictionary{});
  PlistValue::Array* list = domain[LoginWindow::kItemsKey].asArray();
  if (list == nullptr) return;
  auto first = std::find_if(list->begin(), list->end(),
                            [&](const PlistValue& item) { return matches(item, wanted); });
  if (first == list->end()) return;
  // A copy, because erasing shifts the array's elements and a reference to the first match would
  // change its value midway. An item with the same path but another "Hide" value is not equal to
  // it, and stays.
  PlistValue removed = *first;
  std::erase(*list, removed);
  NSUserDefaults::standardUserDefaults()->setPersistentDomainForName(domain, LoginWindow::kDomain);
}

bool loginItemsSynchronizer::isAppLaunchAtLoginHiddenforApp(const std::string& path) {
  if (!doesAppLaunchAtLogin(path)) return false;
  NSUserDefaults::standardUserDefaults()->synchronize();
  auto item = firstMatch(pathOrMainBundle(path));
  // An item without a "Hide" value is expected to read as 0, that is, as shown.
  return item && item->objectForKey(kHideKey).intValue() != 0;
}

bool loginItemsSynchronizer::setLaunchAtLoginHiddenToNoforApp(const std::string& path) {
  if (!isAppLaunchAtLoginHiddenforApp(path)) return false;
  // The removal must come first, as the addition does nothing while a matching item exists. The
  // new item goes to the end of the list, so the application can lose its place in the order.
  setAppLaunchesAtLoginToNOforApp(path);
  setAppLaunchesAtLoginToYESforApp(path);
  NSUserDefaults::standardUserDefaults()->synchronize();
  return true;
}

}  // namespace pellum
