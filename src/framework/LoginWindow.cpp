/*
 * Keeps a folder of autostart entries matching the list of login items in a settings domain.
 * loginItemsDidChange drives the work: itemPaths reads the list, entryFileName gives each path a
 * fixed file name, desktopEntryText renders the wanted content, and inspect tells whose file is on
 * disk and what it holds. Entries that differ are written, then marked entries that no item wants
 * are removed. The folder comes from autostartFolder, and an empty answer skips the file work but
 * not the notification. The chosen folder and the record of logged failures live as shared objects
 * of the current process.
 */
#include "framework/LoginWindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "framework/Files.h"
#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSPathUtilities.h"
#include "platform/Process.h"

namespace pellum {

namespace {

constexpr char kFilePrefix[] = "pellum-login-";
constexpr char kFileSuffix[] = ".desktop";
constexpr off_t kMaxEntrySize = 1 << 20;

struct AutostartFolderChoice {
  std::string folder;
};

// Entries whose failure was logged already, so that a folder that stays unwritable costs one
// line per entry and not one per write.
struct LoggedFailures {
  std::set<std::string> paths;
};

// How many bytes at the start of text are whole UTF-8 sequences (no overlong forms, surrogates,
// code points past U+10FFFF or NUL).
size_t utf8Prefix(std::string_view text) {
  const gchar* end = nullptr;
  g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);
  return static_cast<size_t>(end - text.data());
}

bool isUtf8(const std::string& text) {
  return utf8Prefix(text) == text.size();
}

// The text of a regular file of ours: none when it is missing, is not a regular file (a link
// is not followed), is too big, or lacks the mark.
enum class Existing { Missing, Ours, NotOurs };
Existing inspect(const std::string& path, std::string* text) {
  struct stat st {};
  // An entry that cannot be examined for another reason, such as a denied folder, counts as not
  // ours, so it is neither overwritten nor removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Existing::Missing : Existing::NotOurs;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxEntrySize) return Existing::NotOurs;
  // The path may have changed since lstat: O_NOFOLLOW makes open fail on a link, and O_NONBLOCK
  // keeps it from waiting on a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Existing::NotOurs;
  std::string bytes;
  char buf[8192];
  ssize_t n;
  // The size is bounded again here because the file can grow after lstat; reading stops at most
  // one buffer past the limit.
  while ((n = read(fd, buf, sizeof buf)) > 0 &&
         bytes.size() <= static_cast<size_t>(kMaxEntrySize)) {
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  g_autoptr(GKeyFile) entry = g_key_file_new();
  if (!g_key_file_load_from_data(entry, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr) ||
      !g_key_file_has_key(entry, G_KEY_FILE_DESKTOP_GROUP, LoginWindow::kMarkerKey, nullptr)) {
    return Existing::NotOurs;
  }
  if (text != nullptr) *text = std::move(bytes);
  return Existing::Ours;
}

}  // namespace

void LoginWindow::setAutostartFolder(const std::string& folder) {
  Process::current().setShared(
      std::make_shared<AutostartFolderChoice>(AutostartFolderChoice{folder}));
}

std::string LoginWindow::autostartFolder(const std::string& storeFolder) {
  if (Process* p = Process::currentOrNull()) {
    auto choice = p->shared<AutostartFolderChoice>();
    if (choice && !choice->folder.empty()) return choice->folder;
  }
  // With "/c/pellum/defaults/" the slash is dropped, the tail matches and the answer is
  // "/c/autostart". A store that is exactly the tail has no configuration folder in front and gets
  // none.
  std::string store = storeFolder;
  while (store.size() > 1 && store.back() == '/') store.pop_back();
  const std::string tail = "/pellum/defaults";
  if (store.size() <= tail.size() ||
      store.compare(store.size() - tail.size(), tail.size(), tail) != 0) {
    return {};
  }
  return store.substr(0, store.size() - tail.size()) + "/autostart";
}

std::vector<std::string> LoginWindow::itemPaths(const PlistValue::Dictionary& domain) {
  std::vector<std::string> paths;
  auto list = domain.find(kItemsKey);
  if (list == domain.end() || list->second.asArray() == nullptr) return paths;
  std::set<std::string> seen;
  for (const PlistValue& item : *list->second.asArray()) {
    const std::string* path = item.objectForKey("Path").asString();
    if (path == nullptr || path->empty() || path->find('\0') != std::string::npos) continue;
    if (seen.insert(*path).second) paths.push_back(*path);
  }
  return paths;
}

// The name depends on the path alone, so a later run finds the entry an earlier one wrote. The
// hash is padded to 16 hex digits, and digits has one more place for the closing NUL.
std::string LoginWindow::entryFileName(const std::string& path) {
  // FNV-1a: stable across runs and builds, which std::hash is not.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kFilePrefix) + digits + kFileSuffix;
}

std::string LoginWindow::commandForPath(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a bundle counts as a bundle. A path that does not exist is
  // returned unchanged and still gets an entry.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return NSBundle(path).executablePath();
  }
  return path;
}

namespace {
// Turns a$b into "a\$b" and 5% into "5%%", quotes included.
std::string quoteArgument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    // A field code starts with %; a literal one is written twice.
    if (c == '%') out += '%';
  }
  return out + "\"";
}
}  // namespace

std::string LoginWindow::execValueForCommand(const std::string& command) {
  if (command.find('%') == std::string::npos) return quoteArgument(command);
  // The path travels as $0, so the shell never parses it as script text, and exec puts the program
  // in the shell's place. For /opt/5%/run the last argument is "/opt/5%%/run".
  return "/bin/sh -c " + quoteArgument("exec \"$0\"") + " " + quoteArgument(command);
}

namespace {
// A bundle's own text for key, when it has one that an entry can hold.
std::string bundleText(const std::string& path, const char* key) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  NSBundle bundle(path);
  const std::string* text = bundle.objectForInfoDictionaryKey(key).asString();
  // An empty answer covers a plain file, a missing key and unusable text alike, so callers have
  // one case to fall back from.
  if (text == nullptr || !isUtf8(*text) || text->find('\0') != std::string::npos) return {};
  return *text;
}

// The path for a log line: bytes that are not UTF-8 as \xNN.
std::string printable(const std::string& path) {
  // The bytes of "caf" followed by E9 come out as caf\xE9: each pass copies the valid run, then
  // spells out one bad byte and goes on after it.
  std::string out;
  for (size_t i = 0; i < path.size();) {
    size_t valid = utf8Prefix(std::string_view(path).substr(i));
    out += path.substr(i, valid);
    i += valid;
    if (i < path.size()) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(path[i]));
      out += hex;
      ++i;
    }
  }
  return out;
}

// What the user knows the item by: the bundle's display name, else its file name.
std::string displayName(const std::string& path) {
  std::string name = bundleText(path, "CFBundleDisplayName");
  if (!name.empty()) return name;
  name = baseName(path);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
    name.resize(name.size() - 4);
  return name;
}
}  // namespace

std::string LoginWindow::desktopEntryText(const std::string& path) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  // Each value gets the key file's string escapes (\\, \n, \t, \r, \s), the Exec value too: the
  // desktop-entry rules undo them before they undo its quoting, so that a backslash in a quoted
  // argument is written as four.
  auto set = [&](const char* key, const std::string& value) {
    g_key_file_set_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, value.c_str());
  };
  set(G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  set(G_KEY_FILE_DESKTOP_KEY_VERSION, "1.0");
  set(G_KEY_FILE_DESKTOP_KEY_NAME, displayName(path));
  std::string comment = bundleText(path, "NSHumanReadableDescription");
  set(G_KEY_FILE_DESKTOP_KEY_COMMENT,
      comment.empty() ? "Opened at login, as listed in the login items" : comment);
  std::string icon = bundleText(path, "CFBundleIconName");
  if (!icon.empty()) set(G_KEY_FILE_DESKTOP_KEY_ICON, icon);
  set(G_KEY_FILE_DESKTOP_KEY_EXEC, execValueForCommand(commandForPath(path)));
  // NoDisplay keeps the entry out of application menus without stopping its start at login.
  g_key_file_set_boolean(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
  set(kMarkerKey, path);
  gsize length = 0;
  g_autofree gchar* text = g_key_file_to_data(entry, &length, nullptr);
  return std::string(text, length);
}

// Both are checked because the entry holds both: the path in the marker and the command in Exec. A
// bundle's executable name can be bad even when its path is good.
bool LoginWindow::canOpenAtLogin(const std::string& path) {
  return isUtf8(path) && isUtf8(commandForPath(path));
}

bool LoginWindow::loginItemsDidChange(const PlistValue::Dictionary& domain,
                                      const std::string& storeFolder) {
  bool ok = true;
  std::string folder = autostartFolder(storeFolder);
  if (!folder.empty()) {
    Process* process = Process::currentOrNull();
    // Without a process the record lasts for this call only, so the next call logs the same
    // failure again.
    auto logged = process != nullptr ? process->sharedOrMake<LoggedFailures>(
                                           [] { return std::make_shared<LoggedFailures>(); })
                                     : std::make_shared<LoggedFailures>();
    auto failed = [&](const std::string& path, const std::string& why) {
      ok = false;
      if (logged->paths.insert(path).second) {
        NSLog("The login item entry %s could not be kept up to date (%s)", path.c_str(),
              why.c_str());
      }
    };

    std::map<std::string, std::string> wanted;  // file name -> item path
    for (const std::string& p : itemPaths(domain)) {
      // An item refused here is logged but does not turn the answer false, as it has no entry to
      // keep in step.
      if (canOpenAtLogin(p)) {
        wanted.emplace(entryFileName(p), p);
      } else if (logged->paths.insert(p).second) {
        NSLog(
            "%s cannot be started at login from %s: the path is not valid UTF-8, which an "
            "autostart entry cannot hold",
            printable(displayName(p)).c_str(), printable(p).c_str());
      }
    }

    // The folder is created only when there is something to put in it. If that fails, removal is
    // skipped too.
    if (!wanted.empty() && !files::makeFolders(folder, 0700)) {
      failed(folder, std::strerror(errno));
    } else {
      for (const auto& [file, itemPath] : wanted) {
        std::string entryPath = stringByAppendingPathComponent(folder, file);
        std::string text = desktopEntryText(itemPath);
        std::string current;
        Existing existing = inspect(entryPath, &current);
        if (existing == Existing::NotOurs) {
          failed(entryPath, "a file that is not ours is in the way");
          continue;
        }
        if (existing == Existing::Ours && current == text) continue;
        std::string error;
        if (files::writeAtomically(entryPath, text, 0644, &error)) {
          // Forgetting the failure lets a new one for this entry be logged again.
          logged->paths.erase(entryPath);
        } else {
          failed(entryPath, error);
        }
      }
      if (DIR* dir = opendir(folder.c_str())) {
        // Names are gathered first and removed after closedir, so this loop does not change the
        // folder while reading it.
        std::vector<std::string> stale;
        while (struct dirent* e = readdir(dir)) {
          std::string file = e->d_name;
          if (file.compare(0, std::strlen(kFilePrefix), kFilePrefix) != 0) continue;
          if (file.size() < std::strlen(kFileSuffix) ||
              file.compare(file.size() - std::strlen(kFileSuffix), std::string::npos,
                           kFileSuffix) != 0) {
            continue;
          }
          if (wanted.count(file) == 0) stale.push_back(file);
        }
        closedir(dir);
        for (const std::string& file : stale) {
          std::string entryPath = stringByAppendingPathComponent(folder, file);
          if (inspect(entryPath, nullptr) != Existing::Ours) continue;
          // An entry already gone is what was wanted, so ENOENT is no failure.
          if (unlink(entryPath.c_str()) != 0 && errno != ENOENT) {
            failed(entryPath, std::strerror(errno));
          }
        }
      }
    }
  }
  if (Process::currentOrNull() != nullptr) {
    // Observers are told even after a failure or without a folder, because the domain itself was
    // written.
    NSNotificationCenter::defaultCenter()->postNotificationNameObject(kItemsDidChangeNotification,
                                                                      nullptr);
  }
  return ok;
}

}  // namespace pellum
