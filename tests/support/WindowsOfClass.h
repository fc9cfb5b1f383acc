#pragma once

#include <string>
#include <vector>

// Xlib's display, without Xlib's macros, which clash with the headers that tests include before
// it.
struct _XDisplay;

namespace pellum::test {

// The viewable children of the root whose WM_CLASS has this class part, bottom first: an
// application's top-level windows as a window manager would manage them, without GDK's group
// leader, which has the class too but is never mapped. Windows that go while they are looked at
// are left out.
std::vector<unsigned long> viewableWindowsOfClass(_XDisplay* display, const std::string& klass);

}  // namespace pellum::test
