#pragma once

// The preferences window's desktop: GTK 3 started (the user's language for the texts, the C
// locale for numbers, so that settings files and the delay field read and write 1.5 whatever
// the language), then the Linux desktop of a window with this program's workspace and the
// accessibility settings, and a watch on the agent.

#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/gtk/AccessibilitySettings.h"
#include "platform/gtk/HostWorkspace.h"
#include "platform/linux/Desktop.h"

namespace pellum::gtk {

class PreferencesDesktop {
 public:
  // How the window knows the agent.
  struct Agent {
    std::string busName;  // held by a running agent on the session bus
    // What only the agent posts: heard only from the name's owner.
    std::vector<std::string> notifications;
    // Delivered in the window when the name's owner goes: an agent that is killed or crashes
    // says nothing, but its name goes with it.
    std::string goneNotification;
  };
  // argv is the program's; GTK reads only its name. Without a display it says so on standard
  // error, and goes on without one. The platform's own dialogs speak the language of the pane at
  // panePath, from its string table.
  PreferencesDesktop(const std::string& program, char** argv, const std::string& panePath,
                     const Agent& agent);
  PreferencesDesktop(const PreferencesDesktop&) = delete;
  PreferencesDesktop& operator=(const PreferencesDesktop&) = delete;

  // Whether GTK opened the display.
  bool hasDisplay() const { return display_; }
  Process& process() { return desktop_->process(); }

 private:
  bool display_;
  // Before the desktop, which uses them: they go after its process.
  HostWorkspace workspace_;
  AccessibilitySettings script_;
  std::unique_ptr<lnx::Desktop> desktop_;
};

}  // namespace pellum::gtk
