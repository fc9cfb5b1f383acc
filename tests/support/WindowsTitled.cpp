/*
 * Walks the window tree down from the root and collects viewable windows by title, each with its
 * place on the root window. One error guard covers the whole walk, since windows may vanish
 * between any two requests.
 */
#include "support/WindowsTitled.h"

#include <functional>

#include "support/IgnoredXErrors.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pellum::test {

namespace {
std::string titleOf(Display* display, Window w) {
  std::string title;
  Atom type = None;
  // The length of 1024 counts 32-bit units, so at most 4096 bytes of a title are read.
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  // Firefox's WM_NAME is compound text; its _NET_WM_NAME is UTF-8.
  if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &items, &after, &value) == Success &&
      value != nullptr && format == 8) {
    title.assign(reinterpret_cast<char*>(value), items);
  }
  if (value != nullptr) XFree(value);
  char* name = nullptr;
  // WM_NAME is asked for only when the first property gave nothing.
  if (title.empty() && XFetchName(display, w, &name) != 0 && name != nullptr) title = name;
  if (name != nullptr) XFree(name);
  return title;
}
}  // namespace

std::vector<TitledWindow> viewableWindowsTitled(Display* display, const std::string& title,
                                                bool prefix) {
  std::vector<TitledWindow> found;
  IgnoredXErrors ignored(display);
  // Frames and their clients are a few levels deep at most.
  std::function<void(Window, int)> walk = [&](Window parent, int depth) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    // The root is walked at depth 0, so windows up to five levels below it are looked at.
    if (depth > 4 || XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) {
        continue;
      }
      std::string name = titleOf(display, children[i]);
      if (prefix ? name.starts_with(title) : name == title) {
        TitledWindow w{children[i], name};
        Window child = 0;
        // The window's own origin (0, 0) is translated, because the attributes' x and y are
        // relative to its parent.
        XTranslateCoordinates(display, children[i], DefaultRootWindow(display), 0, 0, &w.x, &w.y,
                              &child);
        found.push_back(w);
      }
      // A match is searched too, so a frame and its client with the same title both appear.
      walk(children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
  };
  walk(DefaultRootWindow(display), 0);
  return found;
}

}  // namespace pellum::test
