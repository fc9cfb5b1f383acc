#pragma once

#include <functional>
#include <optional>

#include "platform/Services.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// Picks a window with the pointer on X11. The pointer and the keyboard are grabbed on the root
// window with a crosshair cursor, so no client sees the click that picks. The press picks the
// top-level window under the pointer by stacking order (the child of the root that holds it),
// and its client window when a window manager has framed it; the grab ends with that button's
// release, so the window beneath never gets half a click. Escape, a click on a window that
// isOwn claims, or cancelPick() cancel.
class X11WindowPicker : public WindowPickerService {
 public:
  using IsOwnWindow = std::function<bool(unsigned long window)>;
  X11WindowPicker(X11Session& session, IsOwnWindow isOwn);
  ~X11WindowPicker() override;
  X11WindowPicker(const X11WindowPicker&) = delete;
  X11WindowPicker& operator=(const X11WindowPicker&) = delete;

  void pickWindow(std::function<void(const WindowPick&)> done) override;
  void cancelPick() override;

 private:
  void handle(XEvent& event);
  // What a press on this child of the root picks.
  WindowPick pickAt(unsigned long topLevel) const;
  void finish(const WindowPick& pick);
  void ungrab();

  X11Session& session_;
  Ewmh ewmh_;
  IsOwnWindow isOwn_;
  int handler_ = 0;
  unsigned long cursor_ = 0;
  std::function<void(const WindowPick&)> done_;
  bool grabbed_ = false;
  // The pick made by the press, kept until its button's release.
  std::optional<WindowPick> picked_;
  unsigned pressedButton_ = 0;
};

}  // namespace pellum::lnx
