#pragma once

#include <string>

namespace pellum {

// Keeps an application in, or out of, the user's login items: the login window's
// AutoLaunchedApplicationDictionary in its settings domain "loginwindow". Every change re-reads
// the store and then replaces the whole domain, carrying over every item and key it does not
// add or remove; items that are not dictionaries, or whose "Path" is not a string, match
// nothing and stay. A list that is there but is not an array is left alone: it reads as empty
// and nothing is added to it, as that would throw it away.
//
// An item matches a path when its "Path", in standard form, equals the path exactly. An empty
// path stands for the running program's own bundle, in standard form.
class loginItemsSynchronizer {
 public:
  static void setAppLaunchesAtLoginForApp(bool flag, const std::string& path);
  static bool doesAppLaunchAtLogin(const std::string& path);
  // Appends {"Path": path, "Hide": NO} unless some item matches already.
  static void setAppLaunchesAtLoginToYESforApp(const std::string& path);
  // Removes the first matching item and every item equal to it; writes nothing when none
  // matches.
  static void setAppLaunchesAtLoginToNOforApp(const std::string& path);
  // Whether the first matching item opens hidden.
  static bool isAppLaunchAtLoginHiddenforApp(const std::string& path);
  // Makes the first matching item open shown; answers whether it changed anything.
  static bool setLaunchAtLoginHiddenToNoforApp(const std::string& path);
};

}  // namespace pellum
