// The top-panel flash on a real X server: the strip it covers, how long, and the clicks that go
// through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/Ewmh.h"
#include "platform/linux/MenuBarFlash.h"
#include "support/TestHand.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace pellum::test {
namespace {

using lnx::RootRect;

unsigned long pixelAt(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

class FlashTest : public OneScreenTest {
 protected:
  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d(), w, &a);
    return a;
  }
  lnx::MenuBarFlash flash{*session, *screens};
};

TEST_F(FlashTest, OneFlashOfTheTopStripForAbout100Milliseconds) {
  struct Spot {
    int x, y;
    bool covered;
  };
  const std::vector<Spot> spots = {{0, 0, true}, {5, 7, true}, {1279, 23, true}, {5, 24, false}};
  std::vector<unsigned long> before;
  for (const Spot& s : spots) before.push_back(pixelAt(d(), s.x, s.y));

  auto start = Clock::now();
  // The engine's pair of calls, invert and restore, gives one flash.
  flash.flash();
  flash.flash();
  session->sync();
  ASSERT_TRUE(flash.showing());
  Window cover = flash.window();
  ASSERT_NE(cover, 0u);
  XWindowAttributes a = attributes(cover);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ((RootRect{a.x, a.y, a.width, a.height}), (RootRect{0, 0, 1280, 24}));
  int count = -1, ordering = 0;
  XRectangle* shape = XShapeGetRectangles(d(), cover, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "the cover must let every click through";
  if (shape != nullptr) XFree(shape);
  XWMHints* hints = XGetWMHints(d(), cover);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && !hints->input);
  XFree(hints);
  for (size_t i = 0; i < spots.size(); ++i) {
    SCOPED_TRACE("spot " + std::to_string(spots[i].x) + "," + std::to_string(spots[i].y));
    EXPECT_EQ(pixelAt(d(), spots[i].x, spots[i].y),
              spots[i].covered ? (~before[i] & 0xffffff) : before[i]);
  }

  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
  double shown = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figure   ] the flash lasted %.1f ms\n", shown * 1000);
  EXPECT_GE(shown, 0.1);
  session->sync();
  EXPECT_EQ(attributes(cover).map_state, IsUnmapped);
  for (size_t i = 0; i < spots.size(); ++i)
    EXPECT_EQ(pixelAt(d(), spots[i].x, spots[i].y), before[i]);

  // The next pair flashes again.
  flash.flash();
  flash.flash();
  session->sync();
  EXPECT_EQ(attributes(cover).map_state, IsViewable);
  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
}

TEST_F(FlashTest, TheDockAlongTheTopIsThePanel) {
  FakeWindowManager wm(d());
  // A dock down the left side also starts at the top; the one lying along the top is the panel.
  Window side =
      makeDock(d(), {{0, 0, 48, 1024}, {48, 0, 0, 0, 0, 1023, 0, 0, 0, 0, 0, 0}, 0x202020});
  Window top =
      makeDock(d(), {{48, 0, 1232, 30}, {0, 0, 30, 0, 0, 0, 0, 0, 48, 1279, 0, 0}, 0x336699});
  wm.setClients({side, top});
  unsigned long dock = 0;
  EXPECT_EQ(flash.panelArea(&dock), (RootRect{48, 0, 1232, 30}));
  EXPECT_EQ(dock, top);

  flash.flash();
  session->sync();
  XWindowAttributes a = attributes(flash.window());
  EXPECT_EQ((RootRect{a.x, a.y, a.width, a.height}), (RootRect{48, 0, 1232, 30}));
  EXPECT_EQ(pixelAt(d(), 100, 29), 0xcc9966u);  // the dock's colour, inverted
  EXPECT_EQ(pixelAt(d(), 10, 10), 0x202020u);   // the side dock is left alone
  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
  session->sync();  // the unmap has reached the server
  EXPECT_EQ(pixelAt(d(), 100, 29), 0x336699u);
}

TEST_F(FlashTest, AClickThroughTheFlashReachesTheWindowBelowAndTheFocusStays) {
  TestClient client(server.display(), "Below");
  ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
  Window window = client.window(d());
  ASSERT_NE(window, 0u);
  XSetInputFocus(d(), window, RevertToParent, CurrentTime);
  XSync(d(), False);
  TestHand hand(server.display());
  hand.moveTo(15, 8);  // on the client's "File" menu, in the top strip

  flash.flash();
  flash.flash();
  session->sync();
  ASSERT_TRUE(flash.showing());
  // The cover lies over the client: higher in the stacking order (the root's children go from
  // the bottom up), and over the spot.
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(d(), root(), &rootReturn, &parent, &children, &count);
  std::vector<Window> stacking(children, children + count);
  XFree(children);
  auto at = [&](Window w) {
    return std::find(stacking.begin(), stacking.end(), w) - stacking.begin();
  };
  EXPECT_GT(at(flash.window()), at(window));
  XWindowAttributes a = attributes(flash.window());
  EXPECT_TRUE(a.map_state == IsViewable && a.x <= 15 && a.y <= 8 && a.x + a.width > 15 &&
              a.y + a.height > 8);
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("press filemenu 1 15 8", 10.0))
      << client.process().standardOutput();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d(), &focus, &revert);
  EXPECT_EQ(focus, window);
  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
}

class TwoMonitorFlashTest : public TwoMonitorTest {
 protected:
  lnx::MenuBarFlash flash{*session, *screens};
};

TEST_F(TwoMonitorFlashTest, ThePanelIsFoundOnWhicheverMonitorAndTheUsersOneComesFirst) {
  setMonitors(d(), {{{0, 0, 1280, 1024}, true}, {{1280, 0, 1280, 1024}, false}});
  FakeWindowManager wm(d());
  const RootRect rightTop{1280, 0, 1280, 27}, leftTop{0, 0, 1280, 24}, leftBottom{0, 994, 1280, 30};
  Window right = makeDock(d(), {rightTop, {0, 0, 27, 0, 0, 0, 0, 0, 1280, 2559, 0, 0}});
  Window left = makeDock(d(), {leftTop, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}});
  Window bottom = makeDock(d(), {leftBottom, {0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 1279}});
  struct Case {
    const char* name;
    std::vector<Window> clients;
    int pointerX;
    RootRect area;
    Window dock;
  };
  const std::vector<Case> cases = {
      {"the only panel, on the other monitor than the primary", {right}, 100, rightTop, right},
      {"the same with the user on its monitor", {right}, 2000, rightTop, right},
      {"a panel on each: the one the user is on", {left, right}, 2000, rightTop, right},
      {"a panel on each, the user on the primary", {left, right}, 100, leftTop, left},
      {"a bottom panel where none is at the top", {bottom, right}, 100, leftBottom, bottom},
      {"a top panel before a bottom one", {bottom, left}, 100, leftTop, left},
      {"no panel: the strip of the user's monitor", {}, 2000, {1280, 0, 1280, 24}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wm.setClients(c.clients);
    warp(c.pointerX, 500);
    unsigned long dock = 1;
    EXPECT_EQ(flash.panelArea(&dock), c.area);
    EXPECT_EQ(dock, c.dock);
  }
  // What is lit is the panel's own pixels, on the right monitor.
  wm.setClients({left, right});
  warp(2000, 500);
  flash.flash();
  session->sync();
  XWindowAttributes a{};
  XGetWindowAttributes(d(), flash.window(), &a);
  EXPECT_EQ((RootRect{a.x, a.y, a.width, a.height}), rightTop);
  EXPECT_EQ(pixelAt(d(), 1300, 10), 0xcc9966u);  // the dock's colour, inverted
  EXPECT_EQ(pixelAt(d(), 100, 10), 0x336699u);   // the left panel is left alone
  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
}

}  // namespace
}  // namespace pellum::test
