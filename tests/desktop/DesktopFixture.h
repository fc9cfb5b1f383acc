#pragma once

// What the desktop tests of the screens, the frontmost application, the top-panel flash, the
// click sound and logind share: a private Xvfb with the real mouse, screen and workspace backends,
// what a window manager and panels publish, the GTK test client, the GLib main context turned
// for a while, temporary folders and environment variables. No window manager runs: where one is
// needed, the test publishes what an EWMH manager publishes (the check window, the client list,
// the work area, the active window), as a manager would, from a connection of its own.

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WorkspaceService.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/WindowsOfClass.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the platform's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace pellum::test {

using Clock = std::chrono::steady_clock;

// Runs the GLib main context until done() or the bound; answers done().
template <class Done>
bool pumpUntil(Done done, double seconds = 5.0) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && Clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}
inline void pumpFor(double seconds) {
  pumpUntil([] { return false; }, seconds);
}

// A temporary folder, removed with everything in it.
struct TempFolder {
  TempFolder() {
    std::string name =
        (std::filesystem::temp_directory_path() / "pellum-workspace-XXXXXX").string();
    path = mkdtemp(name.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Sets environment variables for one scope.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a window manager and panels publish.

inline Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

inline void setLongs(Display* d, Window w, const char* name, Atom type,
                     const std::vector<long>& values) {
  XChangeProperty(d, w, atom(d, name), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

class FakeWindowManager {
 public:
  explicit FakeWindowManager(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    check_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
    setLongs(d_, check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    setLongs(d_, root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    XSync(d_, False);
  }
  ~FakeWindowManager() {
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_WORKAREA",
                             "_NET_CURRENT_DESKTOP", "_NET_ACTIVE_WINDOW"}) {
      XDeleteProperty(d_, root_, atom(d_, name));
    }
    XDestroyWindow(d_, check_);
    XSync(d_, False);
  }
  void setClients(const std::vector<Window>& clients) {
    setLongs(d_, root_, "_NET_CLIENT_LIST", XA_WINDOW, {clients.begin(), clients.end()});
    XSync(d_, False);
  }
  // Four values per desktop.
  void setWorkAreas(const std::vector<long>& areas, long current) {
    setLongs(d_, root_, "_NET_WORKAREA", XA_CARDINAL, areas);
    setLongs(d_, root_, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {current});
    XSync(d_, False);
  }
  void setActive(Window w) {
    setLongs(d_, root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(w)});
    XSync(d_, False);
  }
  // The manager quits; what it published stays behind.
  void leave() {
    XDestroyWindow(d_, check_);
    check_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window root_;
  Window check_;
};

struct DockSpec {
  lnx::RootRect geometry;
  std::vector<long> strut;  // 12 values: _NET_WM_STRUT_PARTIAL; 4: the older _NET_WM_STRUT
  unsigned long color = 0x336699;
};

inline Window makeDock(Display* d, const DockSpec& spec) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), spec.geometry.x, spec.geometry.y,
                                 spec.geometry.width, spec.geometry.height, 0, 0, spec.color);
  setLongs(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM,
           {static_cast<long>(atom(d, "_NET_WM_WINDOW_TYPE_DOCK"))});
  if (spec.strut.size() == 12) setLongs(d, w, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, spec.strut);
  if (spec.strut.size() == 4) setLongs(d, w, "_NET_WM_STRUT", XA_CARDINAL, spec.strut);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

// A private Xvfb of the given width, this process's session on it, a connection of the test's
// own (the window manager, panels and other clients), and a platform process with the real
// mouse, screen and workspace backends.
template <int Width>
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() : server(Width, 1024) {
    server.exportDisplay();
    session = lnx::X11Session::open("desktop_tests", nullptr);
    if (!session) throw std::runtime_error("cannot open " + server.display());
    display.reset(XOpenDisplay(server.display().c_str()));
    if (!display) throw std::runtime_error("cannot open " + server.display());
    mouse = std::make_unique<lnx::X11MouseService>(*session);
    screens = std::make_unique<lnx::X11ScreenService>(*session);
    workspace = std::make_unique<lnx::X11WorkspaceService>(*session);
    Services services;
    services.mouse = mouse.get();
    services.screens = screens.get();
    services.workspace = workspace.get();
    process = std::make_unique<Process>("workspace", services);
    scope = std::make_unique<ProcessScope>(*process);
  }

  Display* d() const { return display.get(); }
  Window root() const { return DefaultRootWindow(display.get()); }
  void warp(int x, int y) {
    XWarpPointer(d(), None, root(), 0, 0, 0, 0, x, y);
    XSync(d(), False);
  }

  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  XvfbServer server;
  std::unique_ptr<lnx::X11Session> session;
  std::unique_ptr<Display, CloseDisplay> display;
  std::unique_ptr<lnx::X11MouseService> mouse;
  std::unique_ptr<lnx::X11ScreenService> screens;
  std::unique_ptr<lnx::X11WorkspaceService> workspace;
  std::unique_ptr<Process> process;
  std::unique_ptr<ProcessScope> scope;
};

struct MonitorSpec {
  lnx::RootRect frame;
  bool primary = false;
};

// What `xrandr --setmonitor` does; the first monitor takes the screen's one output, so that
// the automatic monitor of the whole screen goes.
inline void setMonitors(Display* d, const std::vector<MonitorSpec>& monitors) {
  Window root = DefaultRootWindow(d);
  // The server refuses to move a monitor that is there: take the ones set before away first.
  int count = 0;
  XRRMonitorInfo* existing = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; i < count; ++i) {
    if (!existing[i].automatic) XRRDeleteMonitor(d, root, existing[i].name);
  }
  if (existing != nullptr) XRRFreeMonitors(existing);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  for (size_t i = 0; i < monitors.size(); ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    m->name = atom(d, ("M" + std::to_string(i)).c_str());
    m->primary = monitors[i].primary;
    m->x = monitors[i].frame.x;
    m->y = monitors[i].frame.y;
    m->width = monitors[i].frame.width;
    m->height = monitors[i].frame.height;
    m->mwidth = m->width / 4;
    m->mheight = m->height / 4;
    if (i == 0) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  XRRFreeScreenResources(resources);
  XSync(d, False);
}

using OneScreenTest = DesktopTest<1280>;
using TwoMonitorTest = DesktopTest<2560>;

// The GTK test client, started from a copy at `executable` when given, on a bus of its own.
class TestClient {
 public:
  TestClient(const std::string& display, const std::string& className,
             const std::string& executable = PELLUM_TEST_CLIENT)
      : process_(ChildProcess::Options{{executable, "--class", className},
                                       {{"DISPLAY", display},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                        {"NO_AT_BRIDGE", "1"},
                                        {"GTK_THEME", "Adwaita"}}}),
        className_(className) {}

  // Waits for a line starting with prefix on the client's output.
  bool waitForLine(const std::string& prefix, double seconds = 20.0) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::string out = process_.standardOutput();
      if (out.starts_with(prefix) || out.find("\n" + prefix) != std::string::npos) return true;
      if (!process_.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The client's top-level window.
  Window window(Display* d) const {
    auto windows = viewableWindowsOfClass(d, className_);
    return windows.empty() ? 0 : windows.front();
  }
  ChildProcess& process() { return process_; }

 private:
  SessionBus bus_;
  ChildProcess process_;
  std::string className_;
};

}  // namespace pellum::test
