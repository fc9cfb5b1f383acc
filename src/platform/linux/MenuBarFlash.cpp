#include "platform/linux/MenuBarFlash.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/linux/OverlayWindow.h"

namespace pellum::lnx {

MenuBarFlash::MenuBarFlash(X11Session& session, X11ScreenService& screens)
    : session_(session), screens_(screens) {}

MenuBarFlash::~MenuBarFlash() {
  // The source carries a bare pointer to this object, so it must not fire after the object is
  // gone.
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  if (window_ != 0) {
    XDestroyWindow(session_.display(), window_);
    XFlush(session_.display());
  }
}

RootRect MenuBarFlash::panelArea(unsigned long* dockWindow) const {
  const std::vector<RootRect> monitors = screens_.monitors();
  // The monitor the user is on: its panel first, then the primary's, then any other's.
  size_t here = 0;
  {
    Window root = None, child = None;
    int x = 0, y = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (XQueryPointer(session_.display(), session_.root(), &root, &child, &x, &y, &winX, &winY,
                      &mask)) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        const RootRect& m = monitors[i];
        if (x >= m.x && x < m.right() && y >= m.y && y < m.bottom()) {
          here = i;
          break;
        }
      }
    }
  }
  std::vector<size_t> order{here};
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (i != here) order.push_back(i);
  }
  const Ewmh& ewmh = screens_.ewmh();
  std::vector<std::pair<Ewmh::Window, RootRect>> docks;
  if (ewmh.windowManagerRunning()) {
    for (Ewmh::Window client : ewmh.clientList()) {
      if (!ewmh.isDock(client)) continue;
      if (auto g = ewmh.geometry(client)) docks.emplace_back(client, *g);
    }
  }
  for (size_t index : order) {
    const RootRect& monitor = monitors[index];
    // A panel lies along the monitor's top edge, or else its bottom edge: a dock down the side
    // also starts at the top. At the top, the widest; the bottom only where none is at the top.
    RootRect best{};
    unsigned long bestDock = 0;
    bool bestAtTop = false;
    for (const auto& [client, g] : docks) {
      RootRect on = intersection(g, monitor);
      if (on.empty() || on.width <= on.height || on.height > monitor.height / 3) continue;
      bool atTop = on.y <= monitor.y + 2;
      bool atBottom = on.bottom() >= monitor.bottom() - 2;
      if (!atTop && !atBottom) continue;
      if ((atTop && !bestAtTop) || (atTop == bestAtTop && on.width > best.width)) {
        best = on;
        bestDock = client;
        bestAtTop = atTop;
      }
    }
    if (!best.empty()) {
      if (dockWindow != nullptr) *dockWindow = bestDock;
      return best;
    }
  }
  // No panel anywhere: the top strip of the monitor the user is on.
  const RootRect& monitor = monitors[here];
  if (dockWindow != nullptr) *dockWindow = 0;
  return {monitor.x, monitor.y, monitor.width, std::min(kStripHeight, monitor.height)};
}

bool MenuBarFlash::ensureWindow() {
  Display* d = session_.display();
  if (!inputShapes_) inputShapes_ = inputShapesSupported(d);
  // A cover that caught clicks would be worse than no flash.
  if (!*inputShapes_) return false;
  if (window_ != 0) return true;

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.save_under = True;
  attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
  window_ =
      XCreateWindow(d, session_.root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWSaveUnder | CWBackPixel, &attributes);
  makeOverlay(d, window_, "flash", "Pellum flash");
  return true;
}

void MenuBarFlash::flash() {
  if (showing() || !ensureWindow()) return;
  Display* d = session_.display();
  unsigned long dock = 0;
  RootRect area = panelArea(&dock);
  if (area.empty()) return;

  // The inverted pixels: from the dock itself, whose contents are right even under a
  // compositing manager, or from the screen for the strip.
  Pixmap pixmap =
      XCreatePixmap(d, session_.root(), area.width, area.height, DefaultDepth(d, DefaultScreen(d)));
  XGCValues values{};
  values.function = GXcopyInverted;
  // Without this the copy would leave out whatever child windows cover of the source.
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  GC gc = XCreateGC(d, pixmap, GCFunction | GCSubwindowMode | GCGraphicsExposures, &values);
  bool copied = false;
  if (dock != 0) {
    X11ErrorTrap trap(session_);  // the dock may have gone meanwhile
    // Read again for the offset, since the source position is relative to the dock: a dock at x
    // -100 and an area at x 0 give a source x of 100.
    auto g = screens_.ewmh().geometry(dock);
    if (g) {
      XCopyArea(d, dock, pixmap, gc, area.x - g->x, area.y - g->y, area.width, area.height, 0, 0);
    }
    copied = g && trap.errorCode() == 0;
  }
  if (!copied) {
    XCopyArea(d, session_.root(), pixmap, gc, area.x, area.y, area.width, area.height, 0, 0);
  }
  XFreeGC(d, gc);

  XMoveResizeWindow(d, window_, area.x, area.y, area.width, area.height);
  XSetWindowBackgroundPixmap(d, window_, pixmap);
  XFreePixmap(d, pixmap);  // the window keeps it as long as it needs it
  XMapRaised(d, window_);
  XFlush(d);
  timer_ = g_timeout_add(kDurationMs, &MenuBarFlash::onTimer, this);
}

int MenuBarFlash::onTimer(void* self) {
  auto* flash = static_cast<MenuBarFlash*>(self);
  // Returning G_SOURCE_REMOVE ends the source, so its id must not stay behind for the destructor
  // to remove or for showing() to report.
  flash->timer_ = 0;
  flash->hide();
  return G_SOURCE_REMOVE;
}

void MenuBarFlash::hide() {
  if (window_ == 0) return;
  XUnmapWindow(session_.display(), window_);
  XFlush(session_.display());
}

}  // namespace pellum::lnx
