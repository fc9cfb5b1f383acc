#include "framework/LoginWindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSNotificationCenter.h"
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

// A string value of a key file: backslashes, line breaks, tabs and carriage returns escaped,
// and a leading blank as \s so that it survives.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The text of a regular file of ours: none when it is missing, is not a regular file (a link
// is not followed), is too big, or lacks the mark.
enum class Existing { Missing, Ours, NotOurs };
Existing inspect(const std::string& path, std::string* text) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Existing::Missing : Existing::NotOurs;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxEntrySize) return Existing::NotOurs;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Existing::NotOurs;
  std::string bytes;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 &&
         bytes.size() <= static_cast<size_t>(kMaxEntrySize)) {
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream lines(bytes);
  std::string line;
  std::string mark = std::string(LoginWindow::kMarkerKey) + "=";
  while (std::getline(lines, line)) {
    if (line.compare(0, mark.size(), mark) == 0) {
      if (text != nullptr) *text = std::move(bytes);
      return Existing::Ours;
    }
  }
  return Existing::NotOurs;
}

bool makeFolders(const std::string& path) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeEntry(const std::string& folder, const std::string& path, const std::string& text,
                std::string* error) {
  std::string temporary = folder + "/." + baseName(path) + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = fchmod(fd, 0644) == 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(name.data());
    *error = std::strerror(e);
  }
  return ok;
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
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return NSBundle(path).executablePath();
  }
  return path;
}

namespace {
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
  return "/bin/sh -c " + quoteArgument("exec \"$0\"") + " " + quoteArgument(command);
}

namespace {
// A bundle's own text for key, when it has one that an entry can hold.
std::string bundleText(const std::string& path, const char* key) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  NSBundle bundle(path);
  const std::string* text = bundle.objectForInfoDictionaryKey(key).asString();
  if (text == nullptr || !isUtf8(*text) || text->find('\0') != std::string::npos) return {};
  return *text;
}

// The path for a log line: bytes that are not UTF-8 as \xNN.
std::string printable(const std::string& path) {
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
  std::string name = displayName(path);
  std::string comment = bundleText(path, "NSHumanReadableDescription");
  if (comment.empty()) comment = "Opened at login, as listed in the login items";
  std::string icon = bundleText(path, "CFBundleIconName");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         escapeValue(name) + "\nComment=" + escapeValue(comment) + "\n" +
         (icon.empty() ? "" : "Icon=" + escapeValue(icon) + "\n") +
         "Exec=" + escapeValue(execValueForCommand(commandForPath(path))) +
         "\n"
         "NoDisplay=true\n" +
         kMarkerKey + "=" + escapeValue(path) + "\n";
}

bool LoginWindow::canOpenAtLogin(const std::string& path) {
  return isUtf8(path) && isUtf8(commandForPath(path));
}

bool LoginWindow::loginItemsDidChange(const PlistValue::Dictionary& domain,
                                      const std::string& storeFolder) {
  bool ok = true;
  std::string folder = autostartFolder(storeFolder);
  if (!folder.empty()) {
    Process* process = Process::currentOrNull();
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
      if (canOpenAtLogin(p)) {
        wanted.emplace(entryFileName(p), p);
      } else if (logged->paths.insert(p).second) {
        NSLog(
            "%s cannot be started at login from %s: the path is not valid UTF-8, which an "
            "autostart entry cannot hold",
            printable(displayName(p)).c_str(), printable(p).c_str());
      }
    }

    if (!wanted.empty() && !makeFolders(folder)) {
      failed(folder, std::strerror(errno));
    } else {
      for (const auto& [file, itemPath] : wanted) {
        std::string entryPath = folder + "/" + file;
        std::string text = desktopEntryText(itemPath);
        std::string current;
        Existing existing = inspect(entryPath, &current);
        if (existing == Existing::NotOurs) {
          failed(entryPath, "a file that is not ours is in the way");
          continue;
        }
        if (existing == Existing::Ours && current == text) continue;
        std::string error;
        if (writeEntry(folder, entryPath, text, &error)) {
          logged->paths.erase(entryPath);
        } else {
          failed(entryPath, error);
        }
      }
      if (DIR* dir = opendir(folder.c_str())) {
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
          std::string entryPath = folder + "/" + file;
          if (inspect(entryPath, nullptr) != Existing::Ours) continue;
          if (unlink(entryPath.c_str()) != 0 && errno != ENOENT) {
            failed(entryPath, std::strerror(errno));
          }
        }
      }
    }
  }
  if (Process::currentOrNull() != nullptr) {
    NSNotificationCenter::defaultCenter()->postNotificationNameObject(kItemsDidChangeNotification,
                                                                      nullptr);
  }
  return ok;
}

}  // namespace pellum
