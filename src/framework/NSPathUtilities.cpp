/*
 * Rewrites paths as text; the only lookups are the environment and the user database, for home
 * folders. Standardizing expands the tilde first, so components of the home folder are normalized
 * too.
 */
#include "framework/NSPathUtilities.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pellum {

namespace {
// An empty user means the current one, for whom a non-empty HOME wins over the user database. A
// failed lookup gives an empty string, which the caller takes as no home known.
std::string homeOf(const std::string& user) {
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = user.empty() ? getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found)
                        : getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  // The result is copied into a string here because pw_dir points into buf, which ends with this
  // function.
  return found->pw_dir;
}
}  // namespace

std::string stringByExpandingTildeInPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~bob/x" the slash is at 4, so 3 characters give "bob"; for "~/x" the count is 0 and user
  // is empty.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home = homeOf(user);
  if (home.empty()) return path;
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  // A home of "/" would otherwise give "//x".
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

std::string stringByStandardizingPath(const std::string& path) {
  std::string expanded = stringByExpandingTildeInPath(path);
  if (expanded.empty()) return expanded;
  bool absolute = expanded[0] == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  // When no slash is left, slash becomes the size and pos the size plus one, which ends the loop.
  while (pos <= expanded.size()) {
    size_t slash = expanded.find('/', pos);
    if (slash == std::string::npos) slash = expanded.size();
    std::string part = expanded.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // "/a/../../b" pops "a", ignores the second ".." with nothing left to pop, and gives "/b".
    if (part == ".." && absolute) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(const std::string& path) {
  // GLib allocates the name; g_autofree releases it after the returned string has copied it.
  g_autofree char* name = g_path_get_basename(path.c_str());
  return name;
}

std::string folderName(const std::string& path) {
  g_autofree char* folder = g_path_get_dirname(path.c_str());
  return folder;
}

// "/a//" and "/b" give "/a/b". An empty path returns component untouched, leading slashes
// included.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component) {
  if (path.empty()) return component;
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  if (out != "/") out += '/';
  return out + component.substr(start);
}

}  // namespace pellum
