#include "platform/linux/Opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <system_error>

namespace pellum::lnx {

namespace fs = std::filesystem;

namespace {

// Runs in the program's process before the exec, after GLib has put /dev/null on its standard
// input and closed the caller's other descriptors: a session of its own, and nothing the caller
// set about signals. Only system calls: the caller may have threads.
void detach(gpointer) {
  setsid();
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

bool Opener::openFile(const std::string& path, const std::string& program) {
  if (path.empty()) return false;
  if (program.empty()) return openWithDefaultApplication(path);
  fs::path p(path);
  // "X.app/" names the bundle as "X.app" does.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return runBundle(p.string(), program);
}

bool Opener::runBundle(const std::string& bundlePath, const std::string& program) {
  fs::path executable = program;
  // The name comes from the bundle's Info.plist: it must not lead out of Contents/MacOS.
  fs::path name = executable.filename();
  if (executable.parent_path() != fs::path(bundlePath) / "Contents" / "MacOS" || name.empty() ||
      name == "." || name == "..") {
    return false;
  }
  if (access(executable.c_str(), X_OK) != 0) return false;

  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program from an intermediate child that
  // leaves at once, so that it is adopted by init and is nobody's child to reap here; it answers
  // false when the exec fails.
  std::string command = executable.string();
  char* argv[] = {command.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, &detach, nullptr, nullptr, &error)) {
    g_error_free(error);
    return false;
  }
  return true;
}

bool Opener::openWithDefaultApplication(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec || !fs::exists(absolute, ec)) return false;
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (error != nullptr) g_error_free(error);
  return launched;
}

}  // namespace pellum::lnx
