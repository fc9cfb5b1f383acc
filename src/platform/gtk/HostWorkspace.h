#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/Services.h"
#include "platform/linux/Opener.h"

namespace pellum::gtk {

// The workspace of the preferences host: it opens files as the desktop does (the agent's bundle
// runs its executable, the help document opens in the user's application for HTML, or in a
// window of ours where there is none), and it is itself the frontmost application while one of
// its windows is active.
class HostWorkspace : public WorkspaceService {
 public:
  explicit HostWorkspace(std::string hostBundlePath) : hostBundlePath_(std::move(hostBundlePath)) {}

  PlistValue::Dictionary activeApplication() override;
  bool openFile(const std::string& path, const std::string& program) override;
  // Whether the X window is one of this process's top-level windows, for a pick to leave alone.
  static bool isOwnWindow(unsigned long window);
  // Whether GTK shows its windows on an X server.
  static bool displayIsX11();

 private:
  std::string hostBundlePath_;
  lnx::Opener opener_;
};

}  // namespace pellum::gtk
