#include "framework/NSUserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "framework/Files.h"
#include "framework/LoginWindow.h"
#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSPathUtilities.h"
#include "framework/PropertyList.h"
#include "platform/Process.h"

namespace pellum {

namespace {

const PlistValue kNone;

// Settings are small: a few keys and a list of applications, where 10,000 names of a hundred
// bytes take 1.3 MB. Anything bigger is not ours, and reading it would cost a multiple of its
// size (PropertyList.h bounds the values too).
constexpr off_t kMaxFileSize = off_t{4} << 20;
constexpr const char* kMaxFileSizeText = "4 MiB";
constexpr size_t kMaxNameLength = 200;
// A writer that holds the folder lock for longer than this is stuck; write without it.
constexpr int kLockAttempts = 500;
constexpr long kLockPauseNanos = 2'000'000;
constexpr int kMaxBackups = 100;
// How long a writer gets to finish a file that did not parse, and how often it gets that.
constexpr long kRereadPauseNanos = 50'000'000;
constexpr int kRereads = 5;

// What happens between two reads of a file that did not parse, kept among the process's shared
// objects when a test puts its own.
struct RereadPause {
  std::function<void()> pause;
};

void pauseBeforeRereading() {
  if (auto hook = Process::current().shared<RereadPause>(); hook && hook->pause) {
    hook->pause();
    return;
  }
  struct timespec pause {
    0, kRereadPauseNanos
  };
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The folder chosen for a process by setStoreFolder(), kept among its shared objects.
struct StoreFolderChoice {
  std::string folder;
};

std::string errorText(int error) {
  return std::strerror(error);
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string environmentFolder() {
  const char* explicitFolder = std::getenv("PELLUM_DEFAULTS_DIR");
  if (explicitFolder != nullptr && *explicitFolder != '\0') return explicitFolder;
  // Relative values of XDG_CONFIG_HOME are to be ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/pellum/defaults";
  std::string home = homeFolder();
  if (home.empty()) return {};
  return home + "/.config/pellum/defaults";
}

// What a domain's file holds.
struct DiskRead {
  // Unchanged: the same bytes as the read whose hash was given, not parsed again.
  enum class Status { Missing, Readable, Unreadable, Unchanged };
  Status status = Status::Missing;
  PlistValue::Dictionary values;
  size_t hash = 0;           // of the bytes, when Readable, Unchanged or they did not parse
  bool parseFailed = false;  // Unreadable because of what the bytes hold
  bool refused = false;      // Unreadable because it is bigger than settings can be
  // The bytes did not parse and were different at each read after a pause: someone is still
  // writing them.
  bool stillChanging = false;
  std::string reason;        // why it is unreadable
  std::string writePath;     // where a new file goes: the path, or a symbolic link's final target
  bool throughLink = false;  // writePath is a readable link's target, rewritten in place
};

// What cannot be read is kept aside and replaced in the folder itself: a symbolic link is
// kept, not what it leads to, which may be anywhere.
DiskRead unreadable(DiskRead r, std::string reason, const std::string& path) {
  r.status = DiskRead::Status::Unreadable;
  r.reason = std::move(reason);
  r.writePath = path;
  r.throughLink = false;
  return r;
}

size_t hashOf(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

// Reads the domain's file at path once; when its bytes hash to knownHash they are not parsed
// again.
DiskRead readDomainFileOnce(const std::string& path, std::optional<size_t> knownHash) {
  DiskRead r;
  r.writePath = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return r;
    return unreadable(r, errorText(errno), path);
  }
  if (S_ISLNK(link.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      return unreadable(r, "a symbolic link that leads nowhere: " + errorText(errno), path);
    }
    std::string target(resolved);
    std::free(resolved);
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return unreadable(r, "a symbolic link to something that is not a regular file", path);
    }
    r.writePath = target;
    r.throughLink = true;
  } else if (!S_ISREG(link.st_mode)) {
    return unreadable(r, "not a regular file", path);
  }
  // Non-blocking, so that a FIFO swapped in after the check cannot hang the reader.
  int fd = open(r.writePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return r;
    return unreadable(r, errorText(errno), path);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return unreadable(r, "not a regular file", path);
  }
  if (st.st_size > kMaxFileSize) {
    close(fd);
    r.refused = true;
    return unreadable(r,
                      std::to_string(st.st_size) + " bytes, more than a settings file may take (" +
                          kMaxFileSizeText + ")",
                      path);
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return unreadable(r, errorText(error), path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kMaxFileSize)) {
      close(fd);
      r.refused = true;
      return unreadable(
          r, std::string("it grew past what a settings file may take (") + kMaxFileSizeText + ")",
          path);
    }
  }
  close(fd);
  r.hash = hashOf(bytes);
  // Parsing is what costs with a big file; asked to re-read, most often nothing has changed.
  if (knownHash && *knownHash == r.hash) {
    r.status = DiskRead::Status::Unchanged;
    return r;
  }
  std::string error;
  auto value = plist::parse(bytes, &error, &r.refused);
  r.parseFailed = (!value || value->asDictionary() == nullptr) && !r.refused;
  if (!value) return unreadable(r, error, path);
  if (value->asDictionary() == nullptr) return unreadable(r, "its root is not a dictionary", path);
  r.status = DiskRead::Status::Readable;
  r.values = std::move(*value->asDictionary());
  return r;
}

// An editor that saves in place truncates the file and writes it again: a read in between finds
// an empty or half-written file. So bytes that do not parse are read again after a pause, and
// again while they keep changing; only bytes that read the same twice are taken as they are.
// knownBroken is the hash of bytes found unreadable before, which need no second look.
DiskRead readDomainFile(const std::string& path, std::optional<size_t> knownHash = std::nullopt,
                        std::optional<size_t> knownBroken = std::nullopt) {
  DiskRead r = readDomainFileOnce(path, knownHash);
  if (!r.parseFailed || knownBroken == r.hash) return r;
  for (int attempt = 0; attempt < kRereads; ++attempt) {
    pauseBeforeRereading();
    DiskRead again = readDomainFileOnce(path, knownHash);
    if (!again.parseFailed || again.hash == r.hash) return again;
    r = std::move(again);
  }
  r.stillChanging = true;
  return r;
}

// Creates the missing folders of path, each with mode 0700.
bool ensureFolder(const std::string& path, std::string* error) {
  if (path.empty()) {
    *error = "no settings folder";
    return false;
  }
  return files::makeFolders(path, 0700, error);
}

// An exclusive advisory lock on a folder, which every writer of the store takes around its
// read, change and write. Closing the descriptor, or the holder's death, releases it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      struct timespec pause {
        0, kLockPauseNanos
      };
      nanosleep(&pause, nullptr);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Renames what is at path to a free name beside it; answers that name, or none.
std::optional<std::string> keepAside(const std::string& path, std::string* error) {
  for (int n = 1; n <= kMaxBackups; ++n) {
    std::string backup = path + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return backup;
    }
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot refuse to replace; the folder lock keeps other writers out.
      struct stat st {};
      if (lstat(backup.c_str(), &st) == 0) continue;
      if (rename(path.c_str(), backup.c_str()) == 0) return backup;
    }
    *error = "cannot keep the unreadable file aside: " + errorText(errno);
    return std::nullopt;
  }
  *error = "too many unreadable files kept aside already";
  return std::nullopt;
}

// Rewrites the regular file at path, which lies outside the settings folder, in place: it keeps
// its place, mode and owner, and nothing is created, renamed or removed beside it. Not atomic,
// which a file elsewhere cannot be without a temporary file beside it.
bool writeInPlace(const std::string& path, const std::string& bytes, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errorText(errno);
    return false;
  }
  struct stat st {};
  int e = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? files::writeAll(fd, bytes) : EINVAL;
  if (e == 0 && (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 || fsync(fd) != 0)) {
    e = errno;
  }
  close(fd);
  if (e != 0) *error = errorText(e);
  return e == 0;
}

// Removes temporary files that a writer killed before its rename left behind. Only safe while
// holding the folder lock, when no other write is under way.
void removeStaleTemporaries(const std::string& path) {
  std::string folder = folderName(path);
  std::string prefix = files::temporaryPrefix(path);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

// None has no file form: leave it out of arrays and dictionaries.
PlistValue withoutNone(PlistValue value) {
  if (auto* array = value.asArray()) {
    std::erase_if(*array, [](const PlistValue& v) { return v.isNone(); });
    for (auto& item : *array) item = withoutNone(std::move(item));
  } else if (auto* dict = value.asDictionary()) {
    std::erase_if(*dict, [](const auto& entry) { return entry.second.isNone(); });
    for (auto& entry : *dict) entry.second = withoutNone(std::move(entry.second));
  }
  return value;
}

}  // namespace

std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
  return Process::current().sharedOrMake<NSUserDefaults>(
      [] { return std::make_shared<NSUserDefaults>(storeFolder()); });
}

void NSUserDefaults::setStoreFolder(const std::string& folder) {
  Process& process = Process::current();
  process.setShared(std::make_shared<StoreFolderChoice>(StoreFolderChoice{folder}));
  if (auto defaults = process.shared<NSUserDefaults>()) defaults->useFolder(storeFolder());
}

std::string NSUserDefaults::storeFolder() {
  auto choice = Process::current().shared<StoreFolderChoice>();
  if (choice && !choice->folder.empty()) return choice->folder;
  return environmentFolder();
}

NSUserDefaults::NSUserDefaults(std::string folder) : folder_(std::move(folder)) {}

void NSUserDefaults::setPauseBeforeRereading(std::function<void()> pause) {
  Process::current().setShared(std::make_shared<RereadPause>(RereadPause{std::move(pause)}));
}

NSUserDefaults::~NSUserDefaults() {
  // One last try for what a failed write left in memory.
  for (auto& [name, domain] : domains_) flush(name, domain);
}

void NSUserDefaults::useFolder(std::string folder) {
  folder_ = std::move(folder);
  domains_.clear();
  folderRefusalLogged_ = false;
}

bool NSUserDefaults::folderUsable() {
  std::string resolved = files::resolvedPath(folder_);
  std::error_code ec;
  std::filesystem::path written = std::filesystem::absolute(folder_, ec).lexically_normal();
  std::string asWritten = ec ? folder_ : written.string();
  while (asWritten.size() > 1 && asWritten.back() == '/') asWritten.pop_back();
  if (resolved == asWritten) return true;
  std::string home = homeFolder();
  std::string realHome = home.empty() ? std::string() : files::resolvedPath(home);
  if (!realHome.empty() && files::isInside(resolved, realHome)) return true;
  if (!folderRefusalLogged_) {
    NSLog(
        "Refused the settings folder %s: a symbolic link leads it to %s, outside the home "
        "folder %s",
        folder_.c_str(), resolved.c_str(), home.empty() ? "(none)" : home.c_str());
    folderRefusalLogged_ = true;
  }
  return false;
}

std::string NSUserDefaults::description() const {
  return "NSUserDefaults <" + folder_ + ">";
}

bool NSUserDefaults::acceptsName(const std::string& name) {
  // Without a bundle identifier there is no application domain; that is not worth a log line.
  if (name.empty()) return false;
  bool ok = name.size() <= kMaxNameLength && name.front() != '.' &&
            name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  if (!ok && refusedNames_.insert(name).second) {
    NSLog("Refused the settings domain name \"%s\": it could lead out of the settings folder",
          name.c_str());
  }
  return ok;
}

std::string NSUserDefaults::pathForDomain(const std::string& name) const {
  return folder_ + "/" + name + ".plist";
}

namespace {
std::optional<PlistValue::Dictionary> withPending(
    DiskRead disk, const std::optional<PlistValue::Dictionary>& whole,
    const PlistValue::Dictionary& keys) {
  std::optional<PlistValue::Dictionary> values;
  if (whole) {
    values = *whole;
  } else if (disk.status == DiskRead::Status::Readable) {
    values = std::move(disk.values);
  }
  if (!keys.empty() && !values) values.emplace();
  for (const auto& [key, value] : keys) {
    if (value.isNone()) {
      values->erase(key);
    } else {
      (*values)[key] = value;
    }
  }
  return values;
}
}  // namespace

NSUserDefaults::Domain& NSUserDefaults::load(const std::string& name) {
  Domain& domain = domains_[name];
  // Only what holds nothing but the file's values may stand for the same bytes again.
  bool pure = domain.loaded && !domain.hasPending();
  DiskRead disk = folderUsable()
                      ? readDomainFile(pathForDomain(name), pure ? domain.fileHash : std::nullopt,
                                       domain.brokenHash)
                      : DiskRead{};
  if (disk.status == DiskRead::Status::Unchanged) return domain;
  // Half a save is not the user's settings: what was read before stands until it is done.
  if (disk.stillChanging && domain.loaded) return domain;
  domain.brokenHash.reset();
  if (disk.parseFailed && !disk.stillChanging) domain.brokenHash = disk.hash;
  if (!disk.refused) {
    domain.refusalLogged.clear();
  } else if (domain.refusalLogged != disk.reason) {
    NSLog("The settings file %s was not read: %s", pathForDomain(name).c_str(),
          disk.reason.c_str());
    domain.refusalLogged = disk.reason;
  }
  domain.fileHash.reset();
  if (disk.status == DiskRead::Status::Readable) domain.fileHash = disk.hash;
  domain.values = withPending(std::move(disk), domain.pendingWhole, domain.pendingKeys);
  domain.loaded = true;
  return domain;
}

bool NSUserDefaults::flush(const std::string& name, Domain& domain) {
  if (!domain.hasPending()) return true;
  if (!folderUsable()) {
    // Said once by the refusal; the values stay in memory as with any failed write.
    domain.values = withPending(DiskRead{}, domain.pendingWhole, domain.pendingKeys);
    domain.loaded = true;
    return false;
  }
  std::string path = pathForDomain(name);
  std::string error;
  bool ok = ensureFolder(folder_, &error);
  std::optional<FolderLock> lock;
  if (ok) lock.emplace(folder_);
  // Re-read under the lock, so that what another process wrote in the meantime is kept.
  DiskRead disk = readDomainFile(path, std::nullopt, domain.brokenHash);
  if (disk.stillChanging) {
    // Someone is writing the file: nothing is set aside nor written over it until they are
    // done. The change waits in memory for the next synchronize() or write.
    DiskRead before;
    if (domain.values) {
      before.status = DiskRead::Status::Readable;
      before.values = std::move(*domain.values);
    }
    domain.values = withPending(std::move(before), domain.pendingWhole, domain.pendingKeys);
    domain.loaded = true;
    return false;
  }
  std::string writePath = disk.writePath;
  bool throughLink = disk.throughLink;
  bool readable = disk.status != DiskRead::Status::Unreadable;
  std::string reason = disk.reason;
  domain.values = withPending(std::move(disk), domain.pendingWhole, domain.pendingKeys);
  domain.loaded = true;
  std::optional<std::string> xml;
  if (ok) {
    xml = plist::toXml(PlistValue(*domain.values));
    // Never replace a file with bytes that would not read back.
    if (!xml) {
      ok = false;
      error = "the values have no property-list form";
    } else if (xml->size() > static_cast<size_t>(kMaxFileSize)) {
      ok = false;
      error = std::string("they would take more than ") + kMaxFileSizeText;
    } else if (!plist::parse(*xml, &error)) {
      ok = false;
      error = "they would not read back: " + error;
    }
  }
  if (ok && !readable) {
    auto backup = keepAside(writePath, &error);
    if (backup) {
      NSLog("The settings file %s could not be read (%s); it was kept as %s", writePath.c_str(),
            reason.c_str(), backup->c_str());
    } else {
      ok = false;
    }
  }
  if (ok) {
    ok = throughLink ? writeInPlace(writePath, *xml, &error)
                     : files::writeAtomically(writePath, *xml, 0600, &error);
  }
  if (ok && lock->held()) removeStaleTemporaries(path);
  if (!ok) {
    if (!domain.failureLogged) {
      NSLog("Could not save the settings domain %s in %s (%s); its values are kept in memory",
            name.c_str(), writePath.c_str(), error.c_str());
      domain.failureLogged = true;
    }
    return false;
  }
  domain.pendingWhole.reset();
  domain.pendingKeys.clear();
  domain.failureLogged = false;
  domain.fileHash = hashOf(*xml);
  return true;
}

const PlistValue& NSUserDefaults::objectForKey(const std::string& key) {
  std::string name = NSBundle::mainBundle()->bundleIdentifier();
  if (!acceptsName(name)) return kNone;
  auto it = domains_.find(name);
  Domain& domain = it != domains_.end() && it->second.loaded ? it->second : load(name);
  if (!domain.values) return kNone;
  auto found = domain.values->find(key);
  return found == domain.values->end() ? kNone : found->second;
}

void NSUserDefaults::setObjectForKey(const PlistValue& value, const std::string& key) {
  std::string name = NSBundle::mainBundle()->bundleIdentifier();
  if (!acceptsName(name)) return;
  Domain& domain = domains_[name];
  domain.pendingKeys[key] = withoutNone(value);
  flush(name, domain);
}

std::optional<PlistValue::Dictionary> NSUserDefaults::persistentDomainForName(
    const std::string& name) {
  if (!acceptsName(name)) return std::nullopt;
  return load(name).values;
}

void NSUserDefaults::setPersistentDomainForName(const PlistValue::Dictionary& domain,
                                                const std::string& name) {
  if (!acceptsName(name)) return;
  Domain& entry = domains_[name];
  entry.pendingWhole = *withoutNone(PlistValue(domain)).asDictionary();
  entry.pendingKeys.clear();
  flush(name, entry);
  // The login window opens what its domain lists: its autostart entries follow every write.
  if (name == LoginWindow::kDomain && entry.values) {
    // A copy: whoever hears of the change may re-read the store, which replaces entry.values.
    PlistValue::Dictionary values = *entry.values;
    LoginWindow::loginItemsDidChange(values, folder_);
  }
}

bool NSUserDefaults::synchronize() {
  std::string application = NSBundle::mainBundle()->bundleIdentifier();
  if (acceptsName(application)) domains_[application];
  bool ok = true;
  for (auto& [name, domain] : domains_) {
    if (domain.hasPending()) {
      if (!flush(name, domain)) ok = false;
    } else {
      load(name);
    }
  }
  return ok;
}

}  // namespace pellum
