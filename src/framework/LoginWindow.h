#pragma once

// The desktop's login window: what it opens when the user logs in. The list is the
// "loginwindow" settings domain's AutoLaunchedApplicationDictionary, an array of dictionaries
// with "Path" (string) and "Hide" (boolean). After every write of that domain the items are
// kept in step with XDG autostart entries, so that each really starts at the next login:
//
//   - one entry per distinct path, <autostart>/pellum-login-<16 hex digits>.desktop, the digits
//     a hash of the path; the entry carries the key X-Pellum-Login-Item (the item's path) in
//     its [Desktop Entry] group, which marks it as ours (entries are written and read as GLib's
//     key files, as the desktop reads them). A bundle names itself in it: Name from its
//     CFBundleDisplayName, Comment from its NSHumanReadableDescription and Icon from its
//     CFBundleIconName (an icon theme's name), where its Info.plist has them;
//   - a path that is not valid UTF-8 gets no entry, as an entry cannot hold it (GLib would drop
//     it for a missing Exec): one log line says so, and canOpenAtLogin() answers false;
//   - an entry of ours whose item is gone is removed; a file without the mark, or that is not a
//     regular file, is never written or removed, even under one of our names;
//   - items that are not dictionaries, or whose "Path" is not a non-empty string, get no entry
//     and are left in the domain as they are; "Hide" has no autostart equivalent and is ignored.
//
// The autostart folder belongs to the configuration folder of the settings store: for a store
// at CONFIG/pellum/defaults (the user's: $XDG_CONFIG_HOME or ~/.config) it is CONFIG/autostart.
// A store anywhere else (tests, the simulated desktop's own folder) has none unless a folder was
// chosen for the process with setAutostartFolder(), so that nothing but the user's own store
// touches the user's login.

#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace pellum {

class LoginWindow {
 public:
  static constexpr const char* kDomain = "loginwindow";
  static constexpr const char* kItemsKey = "AutoLaunchedApplicationDictionary";
  // Posted on the current process's default centre, with no object, after every write of the
  // domain, once the entries are in step.
  static constexpr const char* kItemsDidChangeNotification =
      "LoginWindowItemsDidChangeNotification";
  static constexpr const char* kMarkerKey = "X-Pellum-Login-Item";

  // Chooses the current process's autostart folder; an empty folder goes back to the rule above.
  static void setAutostartFolder(const std::string& folder);
  // The autostart folder for a settings store kept in storeFolder; empty for none.
  static std::string autostartFolder(const std::string& storeFolder);

  // The domain, as it now holds, was written to the store in storeFolder: brings the entries in
  // step and posts kItemsDidChangeNotification. Answers whether every entry is in step; a
  // failure is logged once per entry and tried again at the next write.
  static bool loginItemsDidChange(const PlistValue::Dictionary& domain,
                                  const std::string& storeFolder);

  // The paths of the items that get an entry, in list order, each once.
  static std::vector<std::string> itemPaths(const PlistValue::Dictionary& domain);
  static std::string entryFileName(const std::string& path);
  // What opens path at login: a folder is a bundle and runs its executable; anything else is
  // run itself.
  static std::string commandForPath(const std::string& path);
  // The Exec value that runs one program with no arguments, before the file's own escaping: the
  // path quoted, with ", `, $ and \ escaped by a backslash, and % doubled. GLib checks that the
  // program of an entry exists without undoing the doubled %, and so drops an entry whose
  // program path has a %; such a path is handed to /bin/sh as an argument instead, where the %%
  // is undone as the rules say: /bin/sh -c "exec \"\$0\"" "PATH".
  static std::string execValueForCommand(const std::string& command);
  // The whole text of the entry for path.
  static std::string desktopEntryText(const std::string& path);
  // Whether path can be opened at login through an autostart entry.
  static bool canOpenAtLogin(const std::string& path);
};

}  // namespace pellum
