#pragma once

// What the window manager and the clients publish about the desktop on X11 (EWMH and ICCCM
// properties), read for the screens, the frontmost application and the top-panel flash.
//
// Every query makes its requests at the moment it is called and keeps nothing: windows come
// and go between two calls, and a window that is gone answers as if it had no property.

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// A rectangle in root coordinates (origin at the root's top-left corner, y down).
struct RootRect {
  long x = 0, y = 0, width = 0, height = 0;
  long right() const { return x + width; }
  long bottom() const { return y + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const RootRect&, const RootRect&) = default;
};
RootRect intersection(const RootRect& a, const RootRect& b);

// The space a panel reserves along the root's edges, as _NET_WM_STRUT_PARTIAL has it: a width
// from each edge and, for each, the range of rows or columns it spans (inclusive).
struct Strut {
  long left = 0, right = 0, top = 0, bottom = 0;
  long leftStartY = 0, leftEndY = 0, rightStartY = 0, rightEndY = 0;
  long topStartX = 0, topEndX = 0, bottomStartX = 0, bottomEndX = 0;
};

class Ewmh {
 public:
  using Window = unsigned long;
  explicit Ewmh(X11Session& session);

  X11Session& session() const { return session_; }
  // The root window's size.
  RootRect rootRect() const;

  // Whether an EWMH window manager runs: _NET_SUPPORTING_WM_CHECK names a window that names
  // itself. A property left behind by a manager that has gone does not count.
  bool windowManagerRunning() const { return supportingWmCheck().has_value(); }
  // That check window, while the manager runs.
  std::optional<Window> supportingWmCheck() const;
  // _NET_CLIENT_LIST; empty without a window manager.
  std::vector<Window> clientList() const;
  // _NET_WORKAREA of _NET_CURRENT_DESKTOP (desktop 0 when that is not set).
  std::optional<RootRect> workArea() const;
  // _NET_ACTIVE_WINDOW: none when the root has no such property, 0 when no window is active.
  std::optional<Window> activeWindow() const;

  // The window lists _NET_WM_WINDOW_TYPE_DOCK among its types.
  bool isDock(Window window) const;
  // _NET_WM_STRUT_PARTIAL, or _NET_WM_STRUT spanning whole edges; none when it has neither.
  std::optional<Strut> strut(Window window) const;
  // The window's outer rectangle in root coordinates; none when it is gone.
  std::optional<RootRect> geometry(Window window) const;

  // WM_CLASS: the class part (what users see as the application's name) and the instance.
  std::optional<std::string> wmClass(Window window) const;
  // The process that owns the window, from _NET_WM_PID; none when the window does not say, or
  // for a client of another machine (WM_CLIENT_MACHINE), whose process ids mean nothing here.
  std::optional<long> processId(Window window) const;
  // The executable of that process, through /proc; none also for a process we cannot look into.
  std::optional<std::string> executablePath(Window window) const;
  // The part of the window that its client draws as the window itself, for a client that draws
  // its own shadow or border around it (_GTK_FRAME_EXTENTS, GTK's client-side decorations);
  // none when the client does not say.
  std::optional<RootRect> contentFrame(Window window, const RootRect& frame) const;
  // The accessibility bus's address as the desktop's bus launcher publishes it on the root window
  // (AT_SPI_BUS); none when it is not there.
  std::optional<std::string> accessibilityBusAddress() const;
  // The window's title: _NET_WM_NAME, else WM_NAME; none when it has neither.
  std::optional<std::string> title(Window window) const;

  // The top-level window that shows at a point of the root, as the server stacks and shapes
  // them: the client inside the window manager's frame, or an override-redirect window (a
  // menu) itself, with its rectangle and its process when known.
  struct TopLevel {
    Window window = 0;
    RootRect frame;
    // frame without the shadow or border that client-side decorations draw around the window
    std::optional<RootRect> content;
    // the window manager's frame around the window, title bar and borders and all, where there is
    // one: the window that toolkits give as their window's extents (GTK 3, Qt)
    std::optional<RootRect> managerFrame;
    std::optional<long> processId;
    bool overrideRedirect = false;  // a pop-up that no window manager handles: a menu, a tip
  };
  // None over the bare root (or outside it).
  std::optional<TopLevel> topLevelAt(long x, long y) const;
  // The top-level client that holds the keyboard focus, for a desktop without a window manager
  // that tells: XGetInputFocus walked up to the first window with WM_CLASS, or, when the focus
  // follows the pointer, the client under it. 0 when there is none.
  Window focusedClient() const;
  // The client window of a top-level window: itself when it has WM_STATE or WM_CLASS, else
  // the window with WM_STATE that a reparenting manager's frame holds; 0 when there is none.
  Window clientWithin(Window topLevel) const;

 private:
  std::optional<std::vector<unsigned long>> property32(Window window, unsigned long property,
                                                       unsigned long type) const;
  bool hasProperty(Window window, unsigned long property) const;
  std::optional<std::string> property8(Window window, unsigned long property,
                                       unsigned long type) const;

  X11Session& session_;
  struct Atoms {
    unsigned long supportingWmCheck, clientList, workArea, currentDesktop, activeWindow, windowType,
        windowTypeDock, strutPartial, strut, pid, wmState, clientMachine, gtkFrameExtents,
        accessibilityBus, netWmName, utf8String;
  } atoms_{};
};

}  // namespace pellum::lnx
