#pragma once

#include "platform/Services.h"
#include "platform/linux/Opener.h"
#include "platform/wayland/SwayIpc.h"

namespace pellum::wl {

// The screens of a wlroots desktop, from sway's IPC: each active output's rectangle in the
// layout, which is global space, and as its visible frame the rectangle of the workspace it
// shows, which the compositor has already made smaller by the panels' exclusive zones. Asked at
// every call: the compositor tells no client when an output or a panel changes. With no answer,
// there are no screens, and the engine's test of the visible frame refuses.
class SwayScreenService : public ScreenService {
 public:
  explicit SwayScreenService(SwayIpc& ipc) : ipc_(ipc) {}
  std::vector<ScreenInfo> screens() override { return ipc_.screens(); }

 private:
  SwayIpc& ipc_;
};

// The frontmost application: the focused window's app_id (an Xwayland window's X class), and
// the bundle of its process's executable.
class SwayWorkspaceService : public WorkspaceService {
 public:
  explicit SwayWorkspaceService(SwayIpc& ipc) : ipc_(ipc) {}
  PlistValue::Dictionary activeApplication() override;
  bool openFile(const std::string& path, const std::string& program) override {
    return opener_.openFile(path, program);
  }

 private:
  SwayIpc& ipc_;
  lnx::Opener opener_;
};

}  // namespace pellum::wl
