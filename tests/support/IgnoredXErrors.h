#pragma once

#include <X11/Xlib.h>

namespace pellum::test {

// For a look at other clients' windows, which may go at any moment: while it lives, an X error
// (a window destroyed between the listing and the question) fails that call instead of ending
// the test. Requests made before it and during it are flushed, so their errors fall inside.
class IgnoredXErrors {
 public:
  explicit IgnoredXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~IgnoredXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler previous_ = nullptr;
};

}  // namespace pellum::test
