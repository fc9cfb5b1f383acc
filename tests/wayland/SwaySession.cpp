/*
 * Runs a private sway for one test and removes all trace of it afterwards. The constructor builds
 * a temporary folder with a config file and a runtime folder, starts sway there, and polls until
 * its IPC socket accepts connections and its Wayland socket exists. The socket path found by that
 * polling is then used by command() and environment(). The destructor goes the other way: sway
 * ends first, then the folder is deleted.
 */
#include "SwaySession.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/Eventually.h"

namespace pellum::test {

namespace {

// Returns an empty string when the folder cannot be opened or holds no such entry, which the
// caller takes as "not yet"; with several matches the last one read wins.
std::string findSocket(const std::string& dir) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("sway-ipc.", 0) == 0) found = dir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

// Whether sway listens on its socket yet: the file is there a moment before it does.
bool accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL: where sun_path has 108 bytes, as on
  // Linux, 107 characters pass and 108 do not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

bool SwaySession::available() {
  return access("/usr/bin/sway", X_OK) == 0 && access("/usr/bin/swaymsg", X_OK) == 0;
}

SwaySession::SwaySession(const std::string& config) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sway-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern is the real path from here on.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  runtimeDir_ = dir_ + "/run";
  mkdir(runtimeDir_.c_str(), 0700);
  std::ofstream(dir_ + "/config") << config;
  std::vector<std::string> argv = {"sway", "-c", dir_ + "/config"};
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody to run sway as");
    // mkdtemp makes the folder with mode 0700, owned by root. Without these two modes nobody could
    // neither enter it nor read the config.
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/config").c_str(), 0644);
    if (chown(runtimeDir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("cannot give the runtime folder to nobody");
    }
    // Goes before "sway", so setpriv drops to nobody's ids and then executes the rest of the list.
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  }
  sway_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = argv,
                            .environment = {{"XDG_RUNTIME_DIR", runtimeDir_},
                                            {"HOME", dir_},
                                            {"WLR_BACKENDS", "headless"},
                                            {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                            {"WLR_RENDERER", "pixman"},
                                            {"WAYLAND_DISPLAY", std::nullopt},
                                            {"DISPLAY", std::nullopt},
                                            {"SWAYSOCK", std::nullopt},
                                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}});
  bool up = eventually(
      [&] {
        // Looked up afresh on each try, so that on success socket_ holds the path that accepted.
        socket_ = findSocket(runtimeDir_);
        return !socket_.empty() && accepts(socket_) &&
               access((runtimeDir_ + "/wayland-1").c_str(), F_OK) == 0;
      },
      10.0);
  if (!up) {
    // A constructor that throws gets no destructor call, so the cleanup is done here. The log is
    // read first, because reset() destroys the object that holds it.
    std::string log = sway_->standardError();
    sway_.reset();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("sway did not come up: " + log);
  }
}

SwaySession::~SwaySession() {
  // Asked to exit, sway ends the bar it started; killed, it would leave the bar spinning on a
  // socket that is gone.
  if (command("exit")) sway_->waitForExit(5.0);
  sway_.reset();
  // With an error_code, remove_all reports failure without a filesystem exception, which would end
  // the program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::pair<std::string, std::optional<std::string>>> SwaySession::environment() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_},
          {"WAYLAND_DISPLAY", "wayland-1"},
          {"SWAYSOCK", socket_},
          {"DISPLAY", std::nullopt},
          {"GDK_BACKEND", "wayland"},
          {"XDG_SESSION_TYPE", "wayland"}};
}

bool SwaySession::command(const std::string& command) {
  ChildProcess swaymsg(ChildProcess::Options{.argv = {"swaymsg", "-s", socket_, command}});
  // No status within 10 s counts as failure, just like a non-zero one.
  auto status = swaymsg.waitForExit(10.0);
  return status && *status == 0;
}

}  // namespace pellum::test
