#pragma once

// Which Wayland desktop this session is, from its environment, and what Pellum can and cannot do
// there yet.

#include <string>

namespace pellum::wl {

enum class WaylandDesktop {
  none,     // not a Wayland session
  wlroots,  // sway, or another compositor that speaks its IPC (SWAYSOCK)
  gnome,
  kde,
  other,
};

// XDG_SESSION_TYPE (or WAYLAND_DISPLAY) says whether it is Wayland; SWAYSOCK that sway's IPC is
// there; XDG_CURRENT_DESKTOP, a colon-separated list, names GNOME or KDE.
WaylandDesktop waylandDesktopFromEnvironment();

// The one line the agent says on that desktop in place of running: what it is missing there.
// Empty where it runs (wlroots) or has nothing particular to say (none, other).
std::string whatIsMissingOn(WaylandDesktop desktop);

// Whether this user may do what the press holder does: read the event devices and write
// /dev/uinput.
bool holderHasAccess();

}  // namespace pellum::wl
