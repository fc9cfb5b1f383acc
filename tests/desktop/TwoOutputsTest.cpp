// Two monitors as a user has them: the Xorg dummy server's two outputs, 1920x1080 and
// 1280x1024 side by side (xrandr), a window manager that publishes one work area over both,
// as xfwm4 and marco do, and a panel on one of them. The monitor without the panel loses
// nothing, and the flash lights the panel wherever it is. Needs root, Xorg, xrandr and the
// dummy driver; skipped without them.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/linux/MenuBarFlash.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "support/XorgDummyServer.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

namespace pellum::test {
namespace {

using lnx::RootRect;

std::string describe(const NSRect& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width,
                r.size.height);
  return text;
}

TEST(TwoOutputsTest, OneWorkAreaOverBothAndAPanelOnOneLeaveTheOtherWhole) {
  if (!XorgDummyServer::available()) {
    GTEST_SKIP() << "needs root, Xorg, xrandr and the dummy and inputtest drivers";
  }
  XorgDummyServer server;
  server.setOutputs({{1920, 1080}, {1280, 1024}});
  server.exportDisplay();
  auto session = lnx::X11Session::open("desktop_tests", nullptr);
  ASSERT_TRUE(session);
  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(server.display().c_str()));
  ASSERT_TRUE(display);
  Display* d = display.get();
  lnx::X11ScreenService screens(*session);
  lnx::MenuBarFlash flash(*session, screens);

  FakeWindowManager wm(d);
  Window left = makeDock(d, {{0, 0, 1920, 27}, {0, 0, 27, 0, 0, 0, 0, 0, 0, 1919, 0, 0}});
  Window right = makeDock(d, {{1920, 0, 1280, 27}, {0, 0, 27, 0, 0, 0, 0, 0, 1920, 3199, 0, 0}});
  // The backend's frames are in root coordinates, y down.
  const NSRect leftFrame = NSMakeRect(0, 0, 1920, 1080),
               rightFrame = NSMakeRect(1920, 0, 1280, 1024);
  struct Case {
    const char* name;
    Window panel;
    NSRect leftVisible, rightVisible;
    int pointerX;
    RootRect flashed;
  };
  const Case cases[] = {
      {"the panel on the primary, the user on the other monitor",
       left,
       NSMakeRect(0, 27, 1920, 1053),
       rightFrame,
       2500,
       {0, 0, 1920, 27}},
      {"the panel on the other monitor, the user on the primary",
       right,
       leftFrame,
       NSMakeRect(1920, 27, 1280, 997),
       500,
       {1920, 0, 1280, 27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wm.setClients({c.panel});
    wm.setWorkAreas({0, 27, 3200, 1053}, 0);
    auto all = screens.screens();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(describe(all[0].frame), describe(leftFrame));
    EXPECT_EQ(describe(all[1].frame), describe(rightFrame));
    EXPECT_EQ(describe(all[0].visibleFrame), describe(c.leftVisible));
    EXPECT_EQ(describe(all[1].visibleFrame), describe(c.rightVisible));
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, c.pointerX, 500);
    XSync(d, False);
    unsigned long dock = 0;
    EXPECT_EQ(flash.panelArea(&dock), c.flashed);
    EXPECT_EQ(dock, c.panel);
  }
  XDestroyWindow(d, left);
  XDestroyWindow(d, right);
  XSync(d, False);
}

}  // namespace
}  // namespace pellum::test
