#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/NSObject.h"
#include "platform/PlistValue.h"

namespace pellum {

// A directory laid out as X.app/Contents/{Info.plist,MacOS/,Resources/} (or X.prefPane/...).
//
// String tables: Resources/<language>.lproj/<table>.strings, UTF-8 text with one entry a line,
//   "KEY" = "VALUE";
// Inside the quotes \" stands for a double quote, \\ for a backslash, \n for a line feed and \t
// for a tab; the semicolon may be left out. Blank lines and lines that begin with // or # are
// ignored, and so is any line that does not read as an entry.
class NSBundle : public NSObject {
 public:
  // The bundle of the running program: the X.app whose Contents/MacOS holds the executable, or
  // the executable's folder when it lives outside a bundle.
  static std::shared_ptr<NSBundle> mainBundle();
  // Makes path the current process's main bundle (the simulated desktop starts programs so).
  static void setMainBundlePath(const std::string& path);
  // The bundle at path, or null when there is no directory there.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
  // The bundle folder that holds an executable at path, by the layout above.
  static std::string bundlePathForExecutable(const std::string& executablePath);

  explicit NSBundle(std::string path) : path_(std::move(path)) {}

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const;
  std::string executablePath() const;
  // Resources/name.type when it exists, else none.
  std::optional<std::string> pathForResourceOfType(const std::string& name,
                                                   const std::string& type) const;
  // Contents/Info.plist, read once; an empty dictionary when it is missing or unreadable. A
  // folder without one, holding an executable and an application.ini, answers the latter's
  // [App] Version as "CFBundleVersion".
  const PlistValue& infoDictionary() const;
  const PlistValue& objectForInfoDictionaryKey(const std::string& key) const;
  std::string bundleIdentifier() const;
  std::string description() const override;

  // The text for key in the string table (an empty table is "Localizable") of the user's
  // language, then of "en"; when neither has the key, value, or the key itself when value is
  // empty.
  std::string localizedStringForKeyValueTable(const std::string& key, const std::string& value,
                                              const std::string& table) const;
  // The .lproj names tried for the user's locale, best first: the first of LC_ALL, LC_MESSAGES
  // and LANG that is set and not empty gives "de_DE.UTF-8" -> {"de_DE", "de"}; "C", "POSIX" or
  // nothing gives none. "en" comes after these.
  static std::vector<std::string> preferredLocalizations();
  // Parses a string table's text as described above.
  static std::map<std::string, std::string> parseStringTable(const std::string& text);

 private:
  const std::map<std::string, std::string>* stringTable(const std::string& localization,
                                                        const std::string& table) const;

  std::string path_;
  mutable std::optional<PlistValue> info_;
  // Tables read so far, by .lproj and table name; none for a table that is not there.
  mutable std::map<std::string, std::optional<std::map<std::string, std::string>>> tables_;
};

}  // namespace pellum
