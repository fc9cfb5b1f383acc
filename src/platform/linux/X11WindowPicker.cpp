/*
 * Runs one pick at a time, driven by the session's events. While done_ is set a pick is running;
 * while picked_ is also set, a button is down and the pick waits for its release. Finishing or
 * cancelling goes through finish, which gives up the grabs before it runs the callback. Destroying
 * the picker drops the grabs without a callback.
 */
#include "platform/linux/X11WindowPicker.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace pellum::lnx {

namespace {
// X buttons 4 to 7 are the scroll wheel: turning it over a window picks nothing.
bool isScroll(unsigned button) {
  return button >= 4 && button <= 7;
}
}  // namespace

X11WindowPicker::X11WindowPicker(X11Session& session, IsOwnWindow isOwn)
    : session_(session), ewmh_(session), isOwn_(std::move(isOwn)) {
  handler_ = session_.addEventHandler([this](XEvent& e) { handle(e); });
}

X11WindowPicker::~X11WindowPicker() {
  session_.removeEventHandler(handler_);
  ungrab();
  if (cursor_ != 0) XFreeCursor(session_.display(), cursor_);
}

void X11WindowPicker::pickWindow(std::function<void(const WindowPick&)> done) {
  if (done_) finish(WindowPick{WindowPick::Result::cancelled, {}});
  Display* d = session_.display();
  Window root = session_.root();
  if (cursor_ == 0) cursor_ = XCreateFontCursor(d, XC_crosshair);
  // With owner_events False, events are reported relative to the root even over our own windows,
  // so subwindow in handle is a child of the root, or 0 over the bare background.
  int pointer = XGrabPointer(d, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                             GrabModeAsync, None, cursor_, CurrentTime);
  int keyboard = pointer == GrabSuccess
                     ? XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                     : GrabNotViewable;
  if (pointer != GrabSuccess || keyboard != GrabSuccess) {
    // grabbed_ is still false here, so ungrab() would do nothing and the pointer would stay held.
    if (pointer == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XFlush(d);
    done(WindowPick{WindowPick::Result::unavailable, {}});
    return;
  }
  grabbed_ = true;
  picked_.reset();
  done_ = std::move(done);
  XFlush(d);
}

void X11WindowPicker::cancelPick() {
  if (done_) finish(WindowPick{WindowPick::Result::cancelled, {}});
}

void X11WindowPicker::handle(XEvent& event) {
  if (!done_) return;
  if (event.type == KeyPress && !picked_) {
    // Index 0 is the unshifted keysym, so Escape counts with Shift held too.
    if (XLookupKeysym(&event.xkey, 0) == XK_Escape)
      finish(WindowPick{WindowPick::Result::cancelled, {}});
  } else if (event.type == ButtonPress && !picked_ && !isScroll(event.xbutton.button)) {
    picked_ = pickAt(event.xbutton.subwindow);
    // After a press of button 1, pressing and releasing button 3 changes nothing.
    pressedButton_ = event.xbutton.button;
  } else if (event.type == ButtonRelease && picked_ && event.xbutton.button == pressedButton_) {
    finish(*picked_);
  }
}

WindowPick X11WindowPicker::pickAt(unsigned long topLevel) const {
  if (topLevel == 0) return WindowPick{WindowPick::Result::noApplication, {}};
  unsigned long client = ewmh_.clientWithin(topLevel);
  // The window manager's frame and the client have different ids, and isOwn may know just one.
  if (isOwn_ && (isOwn_(topLevel) || (client != 0 && isOwn_(client)))) {
    return WindowPick{WindowPick::Result::cancelled, {}};
  }
  auto name = ewmh_.wmClass(client != 0 ? client : topLevel);
  if (!name || name->empty()) return WindowPick{WindowPick::Result::noApplication, {}};
  return WindowPick{WindowPick::Result::picked, *name};
}

void X11WindowPicker::finish(const WindowPick& pick) {
  ungrab();
  picked_.reset();
  // Emptied before the call, so a callback that starts another pick finds none running.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(pick);
}

void X11WindowPicker::ungrab() {
  if (!grabbed_) return;
  grabbed_ = false;
  XUngrabKeyboard(session_.display(), CurrentTime);
  XUngrabPointer(session_.display(), CurrentTime);
  // Until the requests are sent, the server keeps both grabs, however long the callback takes.
  XFlush(session_.display());
}

}  // namespace pellum::lnx
