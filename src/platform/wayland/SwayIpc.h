#pragma once

// Sway's IPC (the i3 protocol over the socket that SWAYSOCK names), and what the wlroots backend
// reads from it: the windows, the outputs with their work areas, the focused window.
//
// A compositor's IPC is the only place on Wayland that knows where windows are: a client sees
// neither other windows nor screen coordinates. Each question is one request and its reply on a
// connection of our own, within kReplyTimeoutMs: a compositor that does not answer costs the
// agent that, and the question fails.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/Services.h"

namespace pellum::wl {

// A window shown on a visible workspace.
struct SwayWindow {
  // The window's content (its surface's geometry, borders and title bar left out), in the
  // layout's coordinates, which are global space.
  NSRect content;
  int pid = 0;
  // The application's name: app_id, or the X class of an Xwayland window.
  std::string application;
  std::string title;
  bool focused = false;
  bool floating = false;
};

class SwayIpc {
 public:
  static constexpr int kReplyTimeoutMs = 300;
  enum : uint32_t { kRunCommand = 0, kGetWorkspaces = 1, kGetOutputs = 3, kGetTree = 4 };

  // The socket that SWAYSOCK names, or null when there is none or nothing answers there.
  static std::unique_ptr<SwayIpc> fromEnvironment();
  static std::unique_ptr<SwayIpc> connect(const std::string& path);
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;

  // The reply's JSON text, or none (no answer in time, the compositor gone: the next request
  // connects again).
  std::optional<std::string> request(uint32_t type, const std::string& payload = "");

  // The windows on the visible workspaces, the topmost first (fullscreen, then floating from the
  // last raised, then tiled); none when the question failed.
  std::optional<std::vector<SwayWindow>> windows();
  // The screens: each active output's rectangle, and its visible workspace's rectangle, which is
  // the output less the panels' exclusive zones; the output at the layout's origin first.
  std::vector<ScreenInfo> screens();

 private:
  explicit SwayIpc(std::string path) : path_(std::move(path)) {}
  bool reconnect();
  int fd_ = -1;
  std::string path_;
};

// The parsers, for the replies' JSON text.
std::optional<std::vector<SwayWindow>> windowsFromTree(const std::string& tree);
std::vector<ScreenInfo> screensFromOutputs(const std::string& outputs,
                                           const std::string& workspaces);
// The topmost window that holds a point of global space.
const SwayWindow* windowAt(const std::vector<SwayWindow>& windows, NSPoint point);

}  // namespace pellum::wl
