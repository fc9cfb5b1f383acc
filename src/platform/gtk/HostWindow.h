#pragma once

#include <string>

namespace pellum::gtk {

class PreferencesDesktop;

// How the preferences window is shown.
struct HostWindowOptions {
  std::string program;        // for what is said on standard error
  std::string applicationId;  // on the session bus, which keeps one window per session
  // Whether a pane that cannot be loaded is said in a dialog too, where there is a display.
  bool dialog = true;
  // A line the window shows the user once it is up, beside it; none when empty.
  std::string notice;
};

// Loads the pane bundle at panePath and its plug-in, and shows the pane in a window of its own
// until the window is closed or the program is asked to end; the process of desktop must be
// current, and is torn down before this returns. Answers the exit status: 0 once the window has
// closed, or when another program shows it already (which was asked to bring it to the front);
// 1 when the pane cannot be loaded, said on standard error, or there is no display.
int showPaneWindow(PreferencesDesktop& desktop, const std::string& panePath,
                   const HostWindowOptions& options);

}  // namespace pellum::gtk
