// Which desktop a session's environment names.

#include "platform/wayland/WaylandSession.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellum::wl {
namespace {

// Each row sets all four variables, so no row depends on the one before or on the shell that runs
// the test.
TEST(WaylandSessionTest, TheDesktopComesFromTheSessionTypeTheSocketAndTheDesktopList) {
  struct Case {
    const char *type, *display, *desktop, *swaysock;
    WaylandDesktop expected;
  };
  // The second and fourth rows both have a sway socket: without a session type or display it gives
  // none, with type wayland it gives wlroots. "ubuntu:GNOME" shows that an entry counts anywhere
  // in the colon-separated list.
  const Case cases[] = {
      {"x11", "wayland-0", "GNOME", "", WaylandDesktop::none},  // the type says X11
      {"", "", "sway", "/run/sway.sock", WaylandDesktop::none},
      {"", "wayland-0", "", "", WaylandDesktop::other},  // no type: the display tells
      {"wayland", "", "", "/run/sway.sock", WaylandDesktop::wlroots},
      {"wayland", "", "sway", "", WaylandDesktop::wlroots},
      {"wayland", "", "ubuntu:GNOME", "", WaylandDesktop::gnome},
      {"wayland", "", "KDE", "", WaylandDesktop::kde},
      {"wayland", "", "GNOME-Classic:GNOME", "", WaylandDesktop::gnome},
      {"wayland", "", "Hyprland", "", WaylandDesktop::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "|" + c.display + "|" + c.desktop + "|" + c.swaysock);
    auto set = [](const char* name, const char* value) {
      // An empty string in the table stands for a variable that is not set at all.
      if (*value != '\0') {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("XDG_SESSION_TYPE", c.type);
    set("WAYLAND_DISPLAY", c.display);
    set("XDG_CURRENT_DESKTOP", c.desktop);
    set("SWAYSOCK", c.swaysock);
    EXPECT_EQ(waylandDesktopFromEnvironment(), c.expected);
  }
  // An empty answer means nothing to report; for GNOME only the extension's mention is checked,
  // leaving the remaining wording free.
  EXPECT_EQ(whatIsMissingOn(WaylandDesktop::other), "");
  EXPECT_EQ(whatIsMissingOn(WaylandDesktop::wlroots), "");
  EXPECT_NE(whatIsMissingOn(WaylandDesktop::gnome).find("GNOME Shell extension"),
            std::string::npos);
}

}  // namespace
}  // namespace pellum::wl
