// Which top-level window the X server shows at a point, and whose it is: real windows on Xvfb,
// made by a connection of the test's own the way a reparenting window manager and its clients
// make them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "XvfbFixture.h"
#include "platform/linux/Ewmh.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pellum::test {
namespace {

class EwmhTopLevelTest : public XvfbTest {
 protected:
  EwmhTopLevelTest() : d_(XOpenDisplay(server.display().c_str())) {}
  ~EwmhTopLevelTest() override { XCloseDisplay(d_); }

  // A mapped window; override-redirect ones are stacked above the others as they come.
  Window window(Window parent, int x, int y, int w, int h, bool overrideRedirect = false) {
    XSetWindowAttributes a{};
    a.override_redirect = overrideRedirect;
    Window win = XCreateWindow(d_, parent, x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &a);
    XMapWindow(d_, win);
    return win;
  }
  // What a client sets on its window: its process and machine, and WM_STATE once managed.
  void client(Window win, long pid, const std::string& machine, bool managed) {
    Atom pidAtom = XInternAtom(d_, "_NET_WM_PID", False);
    XChangeProperty(d_, win, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XTextProperty text{};
    char* name = const_cast<char*>(machine.c_str());
    XStringListToTextProperty(&name, 1, &text);
    XSetWMClientMachine(d_, win, &text);
    XFree(text.value);
    if (managed) {
      Atom state = XInternAtom(d_, "WM_STATE", False);
      long normal[2] = {NormalState, 0};
      XChangeProperty(d_, win, state, state, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(normal), 2);
    }
  }
  static std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
  }

  Display* d_;
};

TEST_F(EwmhTopLevelTest, TheClientOnTopAtAPointWithItsProcess) {
  Window root = DefaultRootWindow(d_);
  // A manager's frame with its title bar, holding the client 20 pixels down.
  Window frame = window(root, 100, 100, 300, 200);
  Window framed = window(frame, 0, 20, 300, 180);
  client(framed, 1234, hostName(), true);
  // A client without a frame, one of another machine, and one that is not mapped.
  Window bare = window(root, 500, 100, 100, 100);
  client(bare, 4321, hostName(), true);
  Window remote = window(root, 700, 100, 100, 100);
  client(remote, 99, "elsewhere", true);
  Window hidden = window(root, 900, 100, 100, 100);
  client(hidden, 77, hostName(), true);
  XUnmapWindow(d_, hidden);
  // A menu of the framed client, above its frame.
  Window menu = window(root, 150, 150, 50, 50, true);
  client(menu, 1234, hostName(), false);
  XSync(d_, False);

  lnx::Ewmh ewmh(*session);
  struct Case {
    const char* where;
    long x, y;
    std::optional<Window> window;
    lnx::RootRect frame;
    std::optional<long> pid;
    bool overrideRedirect;
  };
  const Case cases[] = {
      {"bare root", 10, 10, std::nullopt, {}, std::nullopt, false},
      {"title bar: the client in the frame", 120, 105, framed, {100, 120, 300, 180}, 1234, false},
      {"inside the client", 390, 290, framed, {100, 120, 300, 180}, 1234, false},
      {"the menu above it", 160, 160, menu, {150, 150, 50, 50}, 1234, true},
      {"a client without a frame", 550, 150, bare, {500, 100, 100, 100}, 4321, false},
      {"a client of another machine", 750, 150, remote, {700, 100, 100, 100}, std::nullopt, false},
      {"where an unmapped window would be", 950, 150, std::nullopt, {}, std::nullopt, false},
      {"off the screen", -5, 2000, std::nullopt, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto top = ewmh.topLevelAt(c.x, c.y);
    ASSERT_EQ(top.has_value(), c.window.has_value());
    if (!top) continue;
    EXPECT_EQ(top->window, *c.window);
    EXPECT_EQ(top->frame, c.frame);
    EXPECT_EQ(top->processId, c.pid);
    EXPECT_EQ(top->overrideRedirect, c.overrideRedirect);
  }

  // Raised above the menu, the frame is on top there.
  XRaiseWindow(d_, frame);
  XSync(d_, False);
  auto top = ewmh.topLevelAt(160, 160);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->window, framed);
}

}  // namespace
}  // namespace pellum::test
