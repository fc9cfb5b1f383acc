#pragma once

#include <string>
#include <vector>

// Xlib's display, without Xlib's macros, which clash with the headers that tests include before
// it.
struct _XDisplay;

namespace pellum::test {

// A window found by its title, and where its top-left corner is on the root window.
struct TitledWindow {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0;
};

// The viewable windows whose title (_NET_WM_NAME where there is one, else WM_NAME) is title, or
// starts with it when prefix is true, at any depth, since a window manager keeps the
// applications' windows in frames of its own; in the tree's order, the root's children bottom
// first. Windows that go while they are looked at are left out.
std::vector<TitledWindow> viewableWindowsTitled(_XDisplay* display, const std::string& title,
                                                bool prefix = false);

}  // namespace pellum::test
