#include "support/AtSpiSession.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pellum::test {

namespace {

// A missing property still gives Success, but with type None and no items, so the status alone
// would not do.
bool rootHasProperty(Display* display, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False,
                                  AnyPropertyType, &type, &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && type != 0 && items > 0;
}

}  // namespace

AtSpiSession::AtSpiSession(const std::string& display, const std::string& sessionBusAddress)
    : display_(display), bus_(sessionBusAddress) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellum-a11y-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a runtime folder");
  runtimeDir_ = pattern;

  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) throw std::runtime_error("AtSpiSession: cannot open " + display_);
  ChildProcess::Options options;
  options.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"};
  options.environment = environment();
  launcher_ = std::make_unique<ChildProcess>(options);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rootHasProperty(x, "AT_SPI_BUS")) {
    if (!launcher_->running() || std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(x);
      std::string err = launcher_->standardError();
      launcher_->stop();
      throw std::runtime_error("at-spi-bus-launcher did not come up: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XCloseDisplay(x);
}

namespace {

// When the process began, in clock ticks since boot: with the id, it names one process, never a
// later one given the same id.
std::string startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t name = stat.rfind(')');
  if (name == std::string::npos) return "";
  std::istringstream fields(stat.substr(name + 2));
  std::string field;
  // Field 22 of the line; the fields from the state (3) on follow the name.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// The processes started under `pid`, from the kernel's lists of each thread's children.
void addDescendants(pid_t pid, std::vector<std::pair<pid_t, std::string>>& into) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      into.emplace_back(child, startTime(child));
      addDescendants(child, into);
    }
  }
}

}  // namespace

void AtSpiSession::killLauncher() {
  std::vector<std::pair<pid_t, std::string>> left;
  addDescendants(launcher_->pid(), left);
  kill(launcher_->pid(), SIGKILL);
  launcher_->waitForExit(10.0);
  orphans_.insert(orphans_.end(), left.begin(), left.end());
}

AtSpiSession::~AtSpiSession() {
  // It takes its bus down with it, and clears the root window's property, while the display
  // and the session bus are still there.
  launcher_->stop();
  // What a killed launcher left: its bus first, which takes the registry with it. They were
  // adopted by init, which reaps them.
  for (const auto& [orphan, began] : orphans_) {
    if (!began.empty() && startTime(orphan) == began) kill(orphan, SIGTERM);
  }
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir_, ignored);
}

void AtSpiSession::setEnabled(bool on) {
  ChildProcess::Options options;
  options.argv = {"dbus-send",
                  "--bus=" + bus_,
                  "--print-reply",
                  "--dest=org.a11y.Bus",
                  "/org/a11y/bus",
                  "org.freedesktop.DBus.Properties.Set",
                  "string:org.a11y.Status",
                  "string:IsEnabled",
                  std::string("variant:boolean:") + (on ? "true" : "false")};
  // With --print-reply, dbus-send waits for the answer and exits non-zero on an error reply, so
  // its exit status tells whether the value was taken.
  ChildProcess send(options);
  auto status = send.waitForExit(10.0);
  if (!status || *status != 0) {
    throw std::runtime_error("cannot set IsEnabled: " + send.standardError());
  }
}

// An entry without a value means that the variable is removed, not set to empty; ChildProcess and
// exportEnvironment both treat it so.
AtSpiSession::Environment AtSpiSession::environment() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"XDG_RUNTIME_DIR", runtimeDir_},
          {"GSETTINGS_BACKEND", "memory"},
          {"GTK_THEME", "Adwaita"},
          {"AT_SPI_BUS_ADDRESS", std::nullopt},  // found through the root window instead
          {"NO_AT_BRIDGE", std::nullopt}};
}

// Alters the environment of the whole process and keeps no old values to restore. Call it before
// libatspi makes its connection.
void AtSpiSession::exportEnvironment() const {
  for (const auto& [name, value] : environment()) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace pellum::test
