/*
 * Checks for input shapes and sets the shape, hints and names that turn a plain window into a
 * passive overlay.
 */
#include "platform/linux/OverlayWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace pellum::lnx {

bool inputShapesSupported(Display* d) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XShapeQueryExtension(d, &event, &error) && XShapeQueryVersion(d, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 1));
}

void makeOverlay(Display* d, unsigned long window, const char* instance, const char* title) {
  // Zero rectangles with ShapeSet leave an empty region, so no point of the window takes pointer
  // input.
  XShapeCombineRectangles(d, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, window, &hints);
  XClassHint klass{const_cast<char*>(instance), const_cast<char*>("Pellum_bg")};
  XSetClassHint(d, window, &klass);
  XStoreName(d, window, title);
}

}  // namespace pellum::lnx
