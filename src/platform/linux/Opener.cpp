#include "platform/linux/Opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "framework/NSBundle.h"

namespace pellum::lnx {

namespace fs = std::filesystem;

namespace {

// Closes every descriptor from `from` on but `keep`. Only system calls: it runs between fork
// and exec. Without close_range it closes up to `highest`.
void closeDescriptorsFrom(int from, int keep, int highest) {
  auto closeSpan = [highest](int lo, int hi) {
    unsigned upper = hi < 0 ? ~0u : static_cast<unsigned>(hi);
    if (close_range(static_cast<unsigned>(lo), upper, 0) == 0) return;
    for (int fd = lo; fd <= (hi < 0 ? highest : hi); ++fd) close(fd);
  };
  if (keep > from) closeSpan(from, keep - 1);
  closeSpan(keep + 1, -1);
}

bool isBundle(const fs::path& path) {
  std::error_code ec;
  return path.extension() == ".app" && fs::is_directory(path, ec);
}

}  // namespace

bool Opener::openFile(const std::string& path) {
  if (path.empty()) return false;
  fs::path p(path);
  // "X.app/" names the bundle as "X.app" does.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  if (isBundle(p)) return runBundle(p.string());
  return openWithDefaultApplication(path);
}

bool Opener::runBundle(const std::string& bundlePath) {
  NSBundle bundle(bundlePath);
  fs::path executable = bundle.executablePath();
  // The name comes from the bundle's Info.plist: it must not lead out of Contents/MacOS.
  fs::path name = executable.filename();
  if (executable.parent_path() != fs::path(bundlePath) / "Contents" / "MacOS" || name.empty() ||
      name == "." || name == "..") {
    return false;
  }
  if (access(executable.c_str(), X_OK) != 0) return false;

  // Everything the children need is made before the fork: after it, only system calls.
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};
  rlimit limit{};
  int highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1
                    : 65535;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (devNull < 0) return false;
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(devNull);
    return false;
  }

  // The intermediate child starts a session and forks the program, then leaves at once: the
  // program is adopted by init and is nobody's child to reap here.
  pid_t middle = fork();
  if (middle == 0) {
    if (setsid() < 0) _exit(127);
    pid_t programPid = fork();
    if (programPid != 0) _exit(programPid > 0 ? 0 : 127);
    dup2(devNull, STDIN_FILENO);
    if (devNull == STDIN_FILENO) fcntl(STDIN_FILENO, F_SETFD, 0);
    closeDescriptorsFrom(STDERR_FILENO + 1, report[1], highest);
    // Nothing the caller set about signals carries over.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int code = errno;
    (void)!write(report[1], &code, sizeof code);
    _exit(127);
  }
  close(report[1]);
  close(devNull);
  if (middle < 0) {
    close(report[0]);
    return false;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file: the program was started (the descriptor closed on exec); an errno: it was not.
  int code = 0;
  ssize_t n;
  while ((n = read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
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
