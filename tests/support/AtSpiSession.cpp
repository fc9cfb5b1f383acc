/*
 * Runs at-spi-bus-launcher as a child on a given display and session bus, and takes the AT_SPI_BUS
 * property on the root window as the sign that it is up. One environment list serves the launcher,
 * other programs and, through exportEnvironment, the calling process. The display and the session
 * bus must outlive the object.
 */
#include "support/AtSpiSession.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  char pattern[] = "/tmp/pellum-a11y-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a runtime folder");
  runtimeDir_ = pattern;

  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) throw std::runtime_error("AtSpiSession: cannot open " + display_);
  ChildProcess::Options options;
  options.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"};
  // environment() includes runtimeDir_, so the folder has to be made before this call.
  options.environment = environment();
  launcher_ = std::make_unique<ChildProcess>(options);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rootHasProperty(x, "AT_SPI_BUS")) {
    // A launcher that has died ends the wait at once instead of using up the 10 s.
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

AtSpiSession::~AtSpiSession() {
  // It takes its bus down with it, and clears the root window's property, while the display
  // and the session bus are still there.
  launcher_->stop();
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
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
