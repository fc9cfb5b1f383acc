#pragma once

#include <string>

#include "platform/Services.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/Opener.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// The frontmost application of an X11 desktop: the application of the active window.
//
// - "NSApplicationName" is the WM_CLASS class of the window (what `xprop WM_CLASS` shows
//   second), which is what users put in the list of excluded applications.
// - "NSApplicationPath" is the folder of the executable of the window's process
//   (_NET_WM_PID), or the X.app bundle whose Contents/MacOS holds it.
// Opening files is the Opener's.
//
// The agent has no window of its own, so it is never the frontmost application here.
class X11WorkspaceService : public WorkspaceService {
 public:
  explicit X11WorkspaceService(X11Session& session);

  PlistValue::Dictionary activeApplication() override;
  bool openFile(const std::string& path, const std::string& program) override;

  // The active window: _NET_ACTIVE_WINDOW while a window manager keeps it, otherwise the client
  // that holds the keyboard focus; 0 when there is none.
  unsigned long activeWindow() const;

 private:
  Ewmh ewmh_;
  Opener opener_;
};

}  // namespace pellum::lnx
