#pragma once

#include <optional>

#include "platform/linux/Ewmh.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// A short visible flash of the panel: for about 100 ms an inverted copy of the panel's pixels
// covers it. The panel is the dock window along the top of the monitor the pointer is on, or
// along its bottom where none is at the top; on a monitor without one, the primary's panel,
// then any other monitor's; with no panel anywhere, the top strip of the pointer's monitor.
// The user looks where the pointer is, so the panel there is the one that is seen.
//
// The cover is an override-redirect window with an empty input shape, so the window manager
// never sees it, it never takes the focus and every click goes through it to what is below.
// It is hidden by a timer of its own on the GLib main context.
//
// The engine flashes as a pair of calls, invert then restore; a call while the cover is up
// does nothing, so the pair gives one flash.
class MenuBarFlash {
 public:
  static constexpr unsigned kDurationMs = 100;
  static constexpr long kStripHeight = 24;

  MenuBarFlash(X11Session& session, X11ScreenService& screens);
  ~MenuBarFlash();
  MenuBarFlash(const MenuBarFlash&) = delete;
  MenuBarFlash& operator=(const MenuBarFlash&) = delete;

  void flash();
  bool showing() const { return timer_ != 0; }
  // The cover window, once made; 0 before the first flash.
  unsigned long window() const { return window_; }
  // The area that a flash covers now, and the dock window that fills it (0 for the strip).
  RootRect panelArea(unsigned long* dock = nullptr) const;

 private:
  static int onTimer(void* self);
  void hide();
  bool ensureWindow();

  X11Session& session_;
  X11ScreenService& screens_;
  unsigned long window_ = 0;
  unsigned timer_ = 0;               // the GLib source that hides the cover
  std::optional<bool> inputShapes_;  // whether the server can make the cover click-through
};

}  // namespace pellum::lnx
