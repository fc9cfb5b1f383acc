#include "framework/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "framework/NSPathUtilities.h"

namespace pellum::files {

int writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress without an error would otherwise leave errno stale.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string resolvedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path whole = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) whole = fs::path(path).lexically_normal();
  // weakly_canonical stops at the first missing component and keeps the rest as it is.
  fs::path resolved = fs::weakly_canonical(whole, ec);
  std::string text = (ec ? whole : resolved).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isInside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::string base = folder.back() == '/' ? folder : folder + "/";
  return path == folder || path + "/" == base || path.starts_with(base);
}

std::string temporaryPrefix(const std::string& path) {
  return "." + baseName(path) + ".tmp-";
}

bool writeAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                     std::string* error) {
  std::string folder = folderName(path);
  // The temporary file shares the target's folder because rename cannot move a file between file
  // systems.
  std::string name = stringByAppendingPathComponent(folder, temporaryPrefix(path) + "XXXXXX");
  std::vector<char> temporary(name.begin(), name.end());
  temporary.push_back('\0');
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // From here e holds the first error and later steps are skipped, except close, which must run to
  // release fd.
  int e = fchmod(fd, mode) != 0 ? errno : writeAll(fd, bytes);
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(temporary.data(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(temporary.data());
    *error = std::strerror(e);
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The rename is done; a folder that cannot be synced still holds the new file.
    fsync(dir);
    close(dir);
  }
  return true;
}

bool makeFolders(const std::string& path, mode_t mode, std::string* error) {
  if (path.empty()) {
    if (error != nullptr) *error = std::strerror(ENOENT);
    errno = ENOENT;
    return false;
  }
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For "/a//b" the prefixes are "/a", "/a/" (skipped) and "/a//b", so parents come before
    // children.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    // The root, and the empty pieces of "a//b" and "a/".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved because stat may overwrite errno.
    int e = errno;
    struct stat st {};
    // Whatever mkdir's reason, its failure is forgiven when the folder is there.
    if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (e == EEXIST) e = ENOTDIR;
    if (error != nullptr) *error = prefix + ": " + std::strerror(e);
    errno = e;
    return false;
  }
  return true;
}

}  // namespace pellum::files
