/*
 * Reads the session's environment to classify the desktop, words the refusal for the desktops the
 * agent cannot serve, and probes the device files that the press holder needs, keeping nothing
 * between calls.
 */
#include "platform/wayland/WaylandSession.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "platform/wayland/EvdevDevices.h"

namespace pellum::wl {

namespace {

// An unset variable comes back as an empty string, so callers cannot tell unset from empty;
// building a std::string from the null that getenv returns would be undefined behaviour.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

WaylandDesktop waylandDesktopFromEnvironment() {
  std::string type = variable("XDG_SESSION_TYPE");
  // A session type that is set decides alone: with "x11" the answer is none even if
  // WAYLAND_DISPLAY is set too.
  bool wayland = type == "wayland" || (type.empty() && !variable("WAYLAND_DISPLAY").empty());
  if (!wayland) return WaylandDesktop::none;
  if (!variable("SWAYSOCK").empty()) return WaylandDesktop::wlroots;
  std::stringstream desktops(variable("XDG_CURRENT_DESKTOP"));
  // The first known name wins and unknown ones are skipped: "ubuntu:GNOME" gives gnome. The
  // comparison is case-sensitive.
  for (std::string name; std::getline(desktops, name, ':');) {
    if (name == "GNOME") return WaylandDesktop::gnome;
    if (name == "KDE") return WaylandDesktop::kde;
    if (name == "sway" || name == "wlroots") return WaylandDesktop::wlroots;
  }
  return WaylandDesktop::other;
}

std::string whatIsMissingOn(WaylandDesktop desktop) {
  const char* choose =
      "log out and choose an \"Xorg\" or \"X11\" session on the login screen, or run X11 "
      "applications under Xwayland";
  switch (desktop) {
    case WaylandDesktop::gnome:
      return std::string(
                 "this is a GNOME Wayland session without X11 access: Pellum needs a "
                 "GNOME Shell extension to find the window under the pointer, which is "
                 "not built yet; ") +
             choose + ".";
    case WaylandDesktop::kde:
      return std::string(
                 "this is a KDE Plasma Wayland session without X11 access: Pellum needs "
                 "a KWin script to find the window under the pointer, which is not built "
                 "yet; ") +
             choose + ".";
    case WaylandDesktop::wlroots:  // the agent runs there
    case WaylandDesktop::none:
    case WaylandDesktop::other:
      break;
  }
  return "";
}

bool holderHasAccess() {
  if (access("/dev/uinput", W_OK) != 0) return false;
  // One readable event device is enough; with no devices listed the answer is false.
  for (const std::string& path : eventDevicePaths()) {
    if (access(path.c_str(), R_OK) == 0) return true;
  }
  return false;
}

}  // namespace pellum::wl
