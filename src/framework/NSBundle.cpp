/*
 * Finds the parts of an application folder on disk and reads its property list and localized
 * string tables. Paths are joined from path_ as plain text, and only some are checked against the
 * disk. A text lookup goes from the locale's names to stringTable, which reads and parses a file
 * the first time it is asked for. The property list is likewise read on first use. Both results
 * stay in mutable members of the bundle, so later changes on disk go unseen by the same object.
 */
#include "framework/NSBundle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "framework/PropertyList.h"
#include "platform/BundleLayout.h"
#include "platform/Process.h"

namespace pellum {

namespace fs = std::filesystem;

std::string NSBundle::bundlePathForExecutable(const std::string& executablePath) {
  // The qualified name reaches the free function; unqualified, it would find this member again and
  // recurse without end.
  return pellum::bundlePathForExecutable(executablePath);
}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  return Process::current().sharedOrMake<NSBundle>(
      [] { return std::make_shared<NSBundle>(bundlePathOfThisProgram()); });
}

void NSBundle::setMainBundlePath(const std::string& path) {
  // The new object starts with empty caches, so nothing read through an earlier main bundle
  // carries over. Unlike bundleWithPath, this does not check that the folder exists.
  Process::current().setShared(std::make_shared<NSBundle>(path));
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no directory instead of
  // throwing.
  if (path.empty() || !fs::is_directory(path, ec)) return nullptr;
  return std::make_shared<NSBundle>(path);
}

std::string NSBundle::resourcePath() const {
  return path_ + "/Contents/Resources";
}

std::string NSBundle::executablePath() const {
  auto name = objectForInfoDictionaryKey("CFBundleExecutable").stringValue();
  // Without a name in the property list the folder's own name serves: /opt/Foo.app gives
  // /opt/Foo.app/Contents/MacOS/Foo. Whether that file exists is not checked.
  return path_ + "/Contents/MacOS/" + (name ? *name : fs::path(path_).stem().string());
}

std::optional<std::string> NSBundle::pathForResourceOfType(const std::string& name,
                                                           const std::string& type) const {
  // A name that reaches outside the resources is not a resource.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  // The type becomes part of the path too, so a slash is refused here as it is in the name.
  if (type.find('/') != std::string::npos) return std::nullopt;
  std::string path = resourcePath() + "/" + name + (type.empty() ? "" : "." + type);
  std::error_code ec;
  // Folders pass this test as well as files.
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

namespace {
// The [App] Version of an application.ini that lies beside an executable in folder: how an
// application installed as a plain folder (a browser in /usr/lib/NAME) tells its version.
std::optional<std::string> applicationIniVersion(const fs::path& folder) {
  std::error_code ec;
  fs::path ini = folder / "application.ini";
  // The size is asked only of a regular file, and a failure to get it refuses the file through ec.
  // A file of exactly 1048576 bytes still passes.
  if (!fs::is_regular_file(ini, ec) || fs::file_size(ini, ec) > 1024 * 1024 || ec) {
    return std::nullopt;
  }
  bool besideExecutable = false;
  // increment overwrites ec, so an error on one entry does not end the walk, while an error of the
  // walk itself does.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders are passed over because their execute bits mean permission to enter. The ini is
    // passed over so that its own execute bit cannot make it the executable.
    if (it->path().filename() == "application.ini" || !it->is_regular_file(ec)) continue;
    constexpr auto kAnyExec =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((it->status(ec).permissions() & kAnyExec) != fs::perms::none) {
      besideExecutable = true;
      break;
    }
  }
  if (!besideExecutable) return std::nullopt;
  std::ifstream in(ini, std::ios::binary);
  std::string line, section;
  auto trim = [](std::string t) {
    size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  };
  for (bool first = true; std::getline(in, line); first = false) {
    // A byte order mark left in place would keep a first line such as [App] from being seen as a
    // section.
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t equals = line.find('=');
    // The split is at the first equals sign, so the value may hold more of them. Section and key
    // must match in case.
    if (section == "App" && equals != std::string::npos &&
        trim(line.substr(0, equals)) == "Version") {
      std::string version = trim(line.substr(equals + 1));
      // An empty Version does not end the search; a later one may still answer.
      if (!version.empty()) return version;
    }
  }
  return std::nullopt;
}
}  // namespace

const PlistValue& NSBundle::infoDictionary() const {
  if (!info_) {
    std::string plistPath = path_ + "/Contents/Info.plist";
    auto value = plist::readFile(plistPath);
    // The top level is forced to be a dictionary. Storing the empty one also counts as read, so a
    // missing or malformed file is not tried again.
    info_ = value && value->asDictionary() ? *value : PlistValue(PlistValue::Dictionary{});
    std::error_code ec;
    // Only an absent property list lets application.ini answer; one that exists but cannot be read
    // stays an empty dictionary.
    if (!value && !fs::exists(plistPath, ec)) {
      if (auto version = applicationIniVersion(path_)) {
        info_ = PlistValue(PlistValue::Dictionary{{"CFBundleVersion", PlistValue(*version)}});
      }
    }
  }
  return *info_;
}

const PlistValue& NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  return infoDictionary().objectForKey(key);
}

std::string NSBundle::bundleIdentifier() const {
  auto id = objectForInfoDictionaryKey("CFBundleIdentifier").stringValue();
  return id ? *id : std::string();
}

std::string NSBundle::description() const {
  return "NSBundle <" + path_ + ">";
}

std::vector<std::string> NSBundle::preferredLocalizations() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]
  std::string base = locale.substr(0, locale.find_first_of(".@"));
  // C.UTF-8 has been cut to C by now and so gives no names either.
  if (base.empty() || base == "C" || base == "POSIX") return {};
  // A name that could leave the resources is no language.
  if (base.find('/') != std::string::npos || base[0] == '.') return {};
  // The full name goes first, so a table for de_DE wins over one for de.
  std::vector<std::string> names{base};
  size_t underscore = base.find('_');
  // A name such as _DE has no language before the underscore, and would add an empty one.
  if (underscore != std::string::npos && underscore > 0)
    names.push_back(base.substr(0, underscore));
  return names;
}

namespace {
// Reads a quoted word at text[i] (the opening quote); answers false when it is not one.
bool readQuoted(const std::string& text, size_t& i, std::string* out) {
  // On success i stands just past the closing quote. On failure i and out may already have moved
  // on, so the caller must drop the line.
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') return true;
    if (c == '\\') {
      if (i >= text.size()) return false;
      char e = text[i++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case '"':
        case '\\':
          *out += e;
          break;
        default:
          // An unknown escape refuses the whole word rather than keeping the backslash.
          return false;
      }
      continue;
    }
    *out += c;
  }
  return false;
}

void skipBlanks(const std::string& text, size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}
}  // namespace

std::map<std::string, std::string> NSBundle::parseStringTable(const std::string& text) {
  std::map<std::string, std::string> table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // getline leaves the carriage return of a CRLF file; the check for leftovers at the end would
    // then refuse the entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = 0;
    skipBlanks(line, i);
    if (i == line.size() || line[i] == '#' || line.compare(i, 2, "//") == 0) continue;
    std::string key, value;
    if (!readQuoted(line, i, &key)) continue;
    skipBlanks(line, i);
    if (i == line.size() || line[i++] != '=') continue;
    skipBlanks(line, i);
    if (!readQuoted(line, i, &value)) continue;
    skipBlanks(line, i);
    if (i < line.size() && line[i] == ';') ++i;
    skipBlanks(line, i);
    // Text after the entry, even a comment, makes the line no entry.
    if (i != line.size()) continue;
    // When a key is repeated, the last entry wins.
    table[key] = value;
  }
  return table;
}

const std::map<std::string, std::string>* NSBundle::stringTable(const std::string& localization,
                                                                const std::string& table) const {
  std::string where = localization + ".lproj/" + table + ".strings";
  auto it = tables_.find(where);
  // An absent file is remembered as an empty optional, so it is looked for once. Map nodes do not
  // move as the map grows, so the returned pointer holds as long as the bundle does.
  if (it == tables_.end()) {
    std::optional<std::map<std::string, std::string>> parsed;
    std::ifstream in(resourcePath() + "/" + where, std::ios::binary);
    if (in) {
      std::stringstream bytes;
      bytes << in.rdbuf();
      parsed = parseStringTable(bytes.str());
    }
    it = tables_.emplace(where, std::move(parsed)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::string NSBundle::localizedStringForKeyValueTable(const std::string& key,
                                                      const std::string& value,
                                                      const std::string& table) const {
  std::string name = table.empty() ? "Localizable" : table;
  // Both parts of the table's path are checked before stringTable joins them: the name here, the
  // languages in preferredLocalizations. The name is not empty at this point, so name[0] exists.
  if (name.find('/') == std::string::npos && name[0] != '.') {
    std::vector<std::string> localizations = preferredLocalizations();
    // For en_US this makes en_US, en, en; the repeat is answered from the cache.
    localizations.push_back("en");
    for (const std::string& l : localizations) {
      const auto* strings = stringTable(l, name);
      if (strings == nullptr) continue;
      auto found = strings->find(key);
      // An entry whose text is empty still counts as found.
      if (found != strings->end()) return found->second;
    }
  }
  return value.empty() ? key : value;
}

}  // namespace pellum
