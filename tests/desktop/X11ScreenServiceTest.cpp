// The real desktop's screens: their frames and visible frames from the monitors, the work area
// and the panels, and the pointer's screen, against Xvfb.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/NSScreen_CoordinateAdditions.h"
#include "framework/NSScreen.h"
#include "platform/linux/Ewmh.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

#include <X11/extensions/Xrandr.h>

namespace pellum::test {
namespace {

using lnx::RootRect;

std::string describe(const NSRect& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width,
                r.size.height);
  return text;
}

void expectScreens(const std::vector<NSRect>& frames, const std::vector<NSRect>& visible) {
  auto screens = NSScreen::screens();
  ASSERT_EQ(screens.size(), frames.size());
  for (size_t i = 0; i < screens.size(); ++i) {
    EXPECT_EQ(describe(screens[i]->frame()), describe(frames[i])) << "frame of screen " << i;
    EXPECT_EQ(describe(screens[i]->visibleFrame()), describe(visible[i]))
        << "visible frame of screen " << i;
  }
}

TEST_F(OneScreenTest, TheWholeScreenLessTheTopPanel) {
  const NSRect whole = NSMakeRect(0, 0, 1280, 1024);
  expectScreens({whole}, {whole});

  FakeWindowManager wm(d());
  Window panel = makeDock(d(), {{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}});
  wm.setClients({panel});
  // Screen space: the panel's 24 rows are the top of the screen, so the visible frame ends
  // 24 short of the frame's height.
  expectScreens({whole}, {NSMakeRect(0, 0, 1280, 1000)});

  // The pointer in screen space, and the visible-frame test that the engine makes of it.
  struct PointerCase {
    int x, y;
    NSPoint expected;
    bool inside;
  };
  for (const PointerCase& c : std::vector<PointerCase>{{100, 10, {100, 1013}, false},
                                                       {100, 23, {100, 1000}, false},
                                                       {100, 24, {100, 999}, true},
                                                       {0, 1023, {0, 0}, true},
                                                       {1279, 500, {1279, 523}, true}}) {
    SCOPED_TRACE("pointer at " + std::to_string(c.x) + "," + std::to_string(c.y));
    warp(c.x, c.y);
    NSPoint p = NSEventMouseLocation();
    EXPECT_EQ(p, c.expected);
    auto screen = NSScreen_CoordinateAdditions::screenForPoint(p);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(NSPointInRect(p, screen->visibleFrame()), c.inside);
  }
}

TEST_F(OneScreenTest, ChangesShowAtTheNextCall) {
  const NSRect whole = NSMakeRect(0, 0, 1280, 1024);
  FakeWindowManager wm(d());
  Window panel = makeDock(d(), {{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}});
  wm.setClients({panel});
  expectScreens({whole}, {NSMakeRect(0, 0, 1280, 1000)});

  // A panel already listed grows: only its own property changes.
  setLongs(d(), panel, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL,
           {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0});
  XSync(d(), False);
  expectScreens({whole}, {NSMakeRect(0, 0, 1280, 984)});

  // A panel that appears later, at the bottom.
  Window bottom = makeDock(d(), {{0, 994, 1280, 30}, {0, 0, 0, 30}});
  wm.setClients({panel, bottom});
  expectScreens({whole}, {NSMakeRect(0, 30, 1280, 954)});

  wm.setWorkAreas({0, 100, 1280, 800}, 0);
  expectScreens({whole}, {NSMakeRect(0, 124, 1280, 800)});

  // The manager quits and leaves its properties: the whole screen again.
  wm.leave();
  expectScreens({whole}, {whole});

  // A monitor set by hand, which the server announces to nobody.
  setMonitors(d(), {{{0, 0, 640, 1024}, true}, {{640, 0, 640, 1024}, false}});
  expectScreens({NSMakeRect(0, 0, 640, 1024), NSMakeRect(640, 0, 640, 1024)},
                {NSMakeRect(0, 0, 640, 1024), NSMakeRect(640, 0, 640, 1024)});
}

struct ScreensCase {
  const char* name;
  bool manager;
  std::vector<long> workAreas;  // four per desktop; empty: none published
  long currentDesktop;
  std::vector<DockSpec> docks;
  std::vector<NSRect> visible;  // in screen space, the primary first
};

TEST_F(TwoMonitorTest, VisibleFramesFromTheWorkAreaAndThePanelsThatTouchEachMonitor) {
  setMonitors(d(), {{{0, 0, 1280, 1024}, true}, {{1280, 0, 1280, 1024}, false}});
  const NSRect left = NSMakeRect(0, 0, 1280, 1024), right = NSMakeRect(1280, 0, 1280, 1024);
  // Global space has y down and screen space y up, about the primary's 1024 rows: a band cut
  // from the top shortens a frame, a band cut from the bottom also raises its origin.
  const std::vector<ScreensCase> cases = {
      {"no window manager: whole frames, whatever it left behind",
       false,
       {0, 24, 2560, 1000},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}}},
       {left, right}},
      {"the work area alone",
       true,
       {0, 0, 2560, 990},
       0,
       {},
       {NSMakeRect(0, 34, 1280, 990), NSMakeRect(1280, 34, 1280, 990)}},
      {"a top panel on the left monitor only",
       true,
       {},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}}},
       {NSMakeRect(0, 0, 1280, 1000), right}},
      {"a dock at the right edge of the right monitor",
       true,
       {},
       0,
       {{{2496, 0, 64, 1024}, {0, 64, 0, 0, 0, 0, 0, 1023, 0, 0, 0, 0}}},
       {left, NSMakeRect(1280, 0, 1216, 1024)}},
      {"a bottom panel with the older strut spans both",
       true,
       {},
       0,
       {{{0, 976, 2560, 48}, {0, 0, 0, 48}}},
       {NSMakeRect(0, 48, 1280, 976), NSMakeRect(1280, 48, 1280, 976)}},
      // One work area over both monitors, as xfwm4 and marco publish it: the panel's strut
      // says it is the left monitor's, so the right one loses nothing.
      {"the work area and a panel together",
       true,
       {0, 24, 2560, 1000},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}}},
       {NSMakeRect(0, 0, 1280, 1000), right}},
      {"a panel on each monitor, of different heights, under one work area",
       true,
       {0, 30, 2560, 994},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}},
        {{1280, 0, 1280, 30}, {0, 0, 30, 0, 0, 0, 0, 0, 1280, 2559, 0, 0}}},
       {NSMakeRect(0, 0, 1280, 1000), NSMakeRect(1280, 0, 1280, 994)}},
      {"a margin of the window manager's own beside a panel stays for both",
       true,
       {0, 24, 2560, 990},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}}},
       {NSMakeRect(0, 10, 1280, 990), NSMakeRect(1280, 10, 1280, 1014)}},
      {"the current desktop's work area",
       true,
       {0, 0, 2560, 1024, 0, 100, 2560, 924},
       1,
       {},
       {NSMakeRect(0, 0, 1280, 924), NSMakeRect(1280, 0, 1280, 924)}},
      {"a work area that misses a monitor says nothing of it",
       true,
       {0, 0, 1280, 1000},
       0,
       {},
       {NSMakeRect(0, 24, 1280, 1000), right}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeWindowManager> wm;
    if (c.manager) wm.emplace(d());
    std::vector<Window> docks;
    for (const auto& spec : c.docks) docks.push_back(makeDock(d(), spec));
    if (!c.workAreas.empty()) {
      setLongs(d(), root(), "_NET_WORKAREA", XA_CARDINAL, c.workAreas);
      setLongs(d(), root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {c.currentDesktop});
    }
    setLongs(d(), root(), "_NET_CLIENT_LIST", XA_WINDOW, {docks.begin(), docks.end()});
    XSync(d(), False);

    expectScreens({left, right}, c.visible);

    wm.reset();
    for (const char* name : {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_CLIENT_LIST"}) {
      XDeleteProperty(d(), root(), atom(d(), name));
    }
    for (Window w : docks) XDestroyWindow(d(), w);
    XSync(d(), False);
  }
}

TEST_F(TwoMonitorTest, ThePrimaryComesFirstAndThePointerFindsItsScreen) {
  // The primary on the right: screen space still has its origin at the bottom-left of the
  // primary's rows, and x is the root's.
  setMonitors(d(), {{{0, 0, 1280, 1024}, false}, {{1280, 0, 1280, 1024}, true}});
  expectScreens({NSMakeRect(1280, 0, 1280, 1024), NSMakeRect(0, 0, 1280, 1024)},
                {NSMakeRect(1280, 0, 1280, 1024), NSMakeRect(0, 0, 1280, 1024)});

  struct PointerCase {
    int x, y;
    NSPoint expected;
    float screenX;  // the frame's origin of the screen it is on
  };
  for (const PointerCase& c : std::vector<PointerCase>{{10, 10, {10, 1013}, 0},
                                                       {1279, 10, {1279, 1013}, 0},
                                                       {1280, 10, {1280, 1013}, 1280},
                                                       {2559, 1023, {2559, 0}, 1280}}) {
    SCOPED_TRACE("pointer at " + std::to_string(c.x) + "," + std::to_string(c.y));
    warp(c.x, c.y);
    NSPoint p = NSEventMouseLocation();
    EXPECT_EQ(p, c.expected);
    auto screen = NSScreen_CoordinateAdditions::screenForPoint(p);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->frame().origin.x, c.screenX);
  }

  // Monitors changed while running are seen at the next call.
  setMonitors(d(), {{{0, 0, 2560, 1024}, true}});
  expectScreens({NSMakeRect(0, 0, 2560, 1024)}, {NSMakeRect(0, 0, 2560, 1024)});
}

}  // namespace
}  // namespace pellum::test
