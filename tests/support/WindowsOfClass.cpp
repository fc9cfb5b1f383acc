/*
 * Lists the root's direct children, keeps the viewable ones, and compares the class part of each
 * one's WM_CLASS with the name asked for.
 */
#include "support/WindowsOfClass.h"

#include "support/IgnoredXErrors.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pellum::test {

std::vector<unsigned long> viewableWindowsOfClass(Display* display, const std::string& klass) {
  std::vector<unsigned long> found;
  // A window can be destroyed after XQueryTree listed it; the BadWindow that follows would end the
  // process under Xlib's default handler.
  IgnoredXErrors ignored(display);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, children[i], &hint) != 0) {
      if (hint.res_class != nullptr && klass == hint.res_class) found.push_back(children[i]);
      // XGetClassHint allocates both strings, and the caller frees them, match or not.
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace pellum::test
