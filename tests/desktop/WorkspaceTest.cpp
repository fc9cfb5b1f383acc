// The real desktop's screens, frontmost application, top-panel flash, click sound and session
// switching: against Xvfb, the GTK test client, the test hand and a private bus that stands in
// for the system bus.
//
// No window manager runs here. Where one is needed, the test publishes what an EWMH manager
// publishes (the check window, the client list, the work area, the active window), as a
// manager would, from a connection of its own.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/NSScreen_CoordinateAdditions.h"
#include "framework/NSBundle.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSScreen.h"
#include "framework/NSWorkspace.h"
#include "platform/Process.h"
#include "platform/linux/CanberraSound.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/MenuBarFlash.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WorkspaceService.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the platform's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using lnx::RootRect;
using Clock = std::chrono::steady_clock;

// Runs the GLib main context until done() or the bound; answers done().
template <class Done>
bool pumpUntil(Done done, double seconds = 5.0) {
  // The bound is taken on the steady clock, so a change of the machine's wall clock neither cuts a
  // wait short nor stretches it.
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // done() is asked before anything is dispatched, so a condition that holds already returns
  // without running a single source.
  while (!done() && Clock::now() < end) {
    // The iteration does not block. With no source ready, a blocking one could sleep past the
    // bound. The 2 ms sleep is taken when nothing was dispatched, so a queue of pending events
    // drains at full speed.
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked once more because the last iteration may have met the condition just as the time ran
  // out. The predicate is therefore called repeatedly and must bear that without side effects.
  return done();
}
void pumpFor(double seconds) {
  // The condition never holds, so the whole time passes with the main context running. Tests use
  // it to give an unwanted late event its chance to arrive.
  pumpUntil([] { return false; }, seconds);
}

// Frames are compared as text, so that a failed expectation prints both rectangles readably. %g
// keeps six significant digits, which is exact for the whole pixel numbers used here.
std::string describe(const NSRect& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width,
                r.size.height);
  return text;
}

// ---------------------------------------------------------------------------------------------
// What a window manager and panels publish.

Atom atom(Display* d, const char* name) {
  // False lets the server create a name that it does not know yet, so a property can be set before
  // any other client has mentioned it.
  return XInternAtom(d, name, False);
}

// Xlib takes format 32 data as an array of C long, even where long has 64 bits; an array of 32-bit
// integers would be misread. The count is in elements, not bytes. An empty vector leaves a
// property that exists with no values, which differs from an absent one. The request may stay
// buffered, so the callers sync.
void setLongs(Display* d, Window w, const char* name, Atom type, const std::vector<long>& values) {
  XChangeProperty(d, w, atom(d, name), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

// The manager counts as running while the window that the root names as its check window exists
// and names itself. The display is borrowed and must outlive the object, whose destructor still
// sends requests on it. Each public change ends with a sync: the code under test reads through a
// connection of its own, and the server keeps no order between two connections unless the first
// has been waited for.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    // One pixel outside the screen and not mapped: the window serves as a handle for properties
    // and covers nothing.
    check_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
    setLongs(d_, check_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    // EWMH wants the same property on the root and on the check window. The second copy is what
    // lets a reader tell a living manager from a root property that outlasted its owner.
    setLongs(d_, root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check_)});
    XSync(d_, False);
  }
  ~FakeWindowManager() {
    // Root properties outlive the window that they name, so they are taken away by hand. Deleting
    // one that this test did not set does no harm.
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_WORKAREA",
                             "_NET_CURRENT_DESKTOP", "_NET_ACTIVE_WINDOW"}) {
      XDeleteProperty(d_, root_, atom(d_, name));
    }
    XDestroyWindow(d_, check_);
    XSync(d_, False);
  }
  void setClients(const std::vector<Window>& clients) {
    setLongs(d_, root_, "_NET_CLIENT_LIST", XA_WINDOW, {clients.begin(), clients.end()});
    XSync(d_, False);
  }
  // Four values per desktop.
  void setWorkAreas(const std::vector<long>& areas, long current) {
    setLongs(d_, root_, "_NET_WORKAREA", XA_CARDINAL, areas);
    // The current desktop chooses the group of four that applies: with eight values and current 1,
    // the values at 4 to 7 count.
    setLongs(d_, root_, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {current});
    XSync(d_, False);
  }
  void setActive(Window w) {
    setLongs(d_, root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(w)});
    XSync(d_, False);
  }
  // The manager quits; what it published stays behind.
  void leave() {
    // The root goes on naming the destroyed window, which is the state that a manager leaves when
    // it quits. The replacement carries no property and is not announced; it is there so that the
    // destructor has a live window to destroy.
    XDestroyWindow(d_, check_);
    check_ = XCreateSimpleWindow(d_, root_, -10, -10, 1, 1, 0, 0, 0);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window root_;
  Window check_;
};

// A strut lists the reserved left, right, top and bottom widths, and the partial form adds a start
// and end for each side in the same order. So {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0} reserves
// the top 24 rows over columns 0 to 1279, both ends included. The rows and columns are the root's,
// counted from its edges, not from a monitor's.
struct DockSpec {
  RootRect geometry;
  std::vector<long> strut;  // 12 values: _NET_WM_STRUT_PARTIAL; 4: the older _NET_WM_STRUT
  unsigned long color = 0x336699;
};

// Making the dock does not list it: the caller puts the returned window into _NET_CLIENT_LIST and
// destroys it if it has to go before the display closes. Type and strut are set before the window
// is mapped, so it does not appear on screen without them. A strut of neither 12 nor 4 values is
// not published.
Window makeDock(Display* d, const DockSpec& spec) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), spec.geometry.x, spec.geometry.y,
                                 spec.geometry.width, spec.geometry.height, 0, 0, spec.color);
  setLongs(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM,
           {static_cast<long>(atom(d, "_NET_WM_WINDOW_TYPE_DOCK"))});
  if (spec.strut.size() == 12) setLongs(d, w, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL, spec.strut);
  if (spec.strut.size() == 4) setLongs(d, w, "_NET_WM_STRUT", XA_CARDINAL, spec.strut);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

struct MonitorSpec {
  RootRect frame;
  bool primary = false;
};

// What `xrandr --setmonitor` does; the first monitor takes the screen's one output, so that
// the automatic monitor of the whole screen goes.
void setMonitors(Display* d, const std::vector<MonitorSpec>& monitors) {
  // The assertions below return from this helper alone, so after a fatal failure the calling test
  // still runs on with whatever monitors are there.
  Window root = DefaultRootWindow(d);
  // The server refuses to move a monitor that is there: take the ones set before away first.
  int count = 0;
  // False asks for the inactive monitors as well, so one that is defined but not active is also
  // cleared away.
  XRRMonitorInfo* existing = XRRGetMonitors(d, root, False, &count);
  for (int i = 0; i < count; ++i) {
    // The automatic monitors are the server's own, derived from its outputs, and are not for a
    // client to delete. Those with a name set by a client are.
    if (!existing[i].automatic) XRRDeleteMonitor(d, root, existing[i].name);
  }
  if (existing != nullptr) XRRFreeMonitors(existing);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  for (size_t i = 0; i < monitors.size(); ++i) {
    // The argument is the number of outputs for which the structure gets room. The later monitors
    // get none, which is why outputs[0] is written for the first one alone.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    m->name = atom(d, ("M" + std::to_string(i)).c_str());
    m->primary = monitors[i].primary;
    m->x = monitors[i].frame.x;
    m->y = monitors[i].frame.y;
    m->width = monitors[i].frame.width;
    m->height = monitors[i].frame.height;
    // The physical size in millimetres is invented at four pixels to the millimetre: a monitor
    // 1280 wide becomes 320 mm.
    m->mwidth = m->width / 4;
    m->mheight = m->height / 4;
    if (i == 0) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  XRRFreeScreenResources(resources);
  XSync(d, False);
}

// ---------------------------------------------------------------------------------------------

// A private Xvfb of the given width, this process's session on it, a connection of the test's
// own (the window manager, panels and other clients), and a platform process with the real
// mouse, screen and workspace backends.
template <int Width>
class DesktopTest : public ::testing::Test {
 protected:
  // The display is exported before the session opens, since open is not told which server to use.
  // Failures throw because gtest's fatal assertions cannot be used in a constructor; gtest reports
  // the exception as a failure of the test.
  DesktopTest() : server(Width, 1024) {
    server.exportDisplay();
    session = lnx::X11Session::open("desktop_tests", nullptr);
    if (!session) throw std::runtime_error("cannot open " + server.display());
    display.reset(XOpenDisplay(server.display().c_str()));
    if (!display) throw std::runtime_error("cannot open " + server.display());
    mouse = std::make_unique<lnx::X11MouseService>(*session);
    screens = std::make_unique<lnx::X11ScreenService>(*session);
    workspace = std::make_unique<lnx::X11WorkspaceService>(*session);
    // Services carries plain pointers. The backends stay owned by the fixture and have to outlive
    // the process that is given them.
    Services services;
    services.mouse = mouse.get();
    services.screens = screens.get();
    services.workspace = workspace.get();
    process = std::make_unique<Process>("workspace", services);
    scope = std::make_unique<ProcessScope>(*process);
  }

  Display* d() const { return display.get(); }
  Window root() const { return DefaultRootWindow(display.get()); }
  void warp(int x, int y) {
    // Without a source window the move is unconditional, and x and y are root coordinates with y
    // down. The sync matters because the position is read back through the session's connection,
    // not this one.
    XWarpPointer(d(), None, root(), 0, 0, 0, 0, x, y);
    XSync(d(), False);
  }

  struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  // The order of these members is the order of teardown, reversed: scope and process go first,
  // then the backends, then the two connections, and the server last. Moving the server down would
  // end it while connections to it are still open.
  XvfbServer server;
  std::unique_ptr<lnx::X11Session> session;
  std::unique_ptr<Display, CloseDisplay> display;
  std::unique_ptr<lnx::X11MouseService> mouse;
  std::unique_ptr<lnx::X11ScreenService> screens;
  std::unique_ptr<lnx::X11WorkspaceService> workspace;
  std::unique_ptr<Process> process;
  std::unique_ptr<ProcessScope> scope;
};

using OneScreenTest = DesktopTest<1280>;
using TwoMonitorTest = DesktopTest<2560>;

// ---------------------------------------------------------------------------------------------
// Screens

void expectScreens(const std::vector<NSRect>& frames, const std::vector<NSRect>& visible) {
  // Both lists are in the order of NSScreen::screens(), the primary first. The size check guards
  // the indexing of frames; visible is indexed with the same i and so must be as long as frames.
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
  // Screen space turns the rows over: y becomes 1023 - y, so 10 gives 1013 and 24 gives 999. The
  // visible frame covers 0 up to but not including 1000. Row 23, the panel's last, lands on 1000
  // and is outside; row 24 is the first one inside.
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
  // No main context runs between the changes in this test, so a backend that waited for an event
  // to refresh its frames would still answer with the old ones.
  FakeWindowManager wm(d());
  Window panel = makeDock(d(), {{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}});
  wm.setClients({panel});
  expectScreens({whole}, {NSMakeRect(0, 0, 1280, 1000)});

  // A panel already listed grows: only its own property changes.
  setLongs(d(), panel, "_NET_WM_STRUT_PARTIAL", XA_CARDINAL,
           {0, 0, 40, 0, 0, 0, 0, 0, 0, 1279, 0, 0});
  XSync(d(), False);
  // 1024 rows less the new 40 leave 984. The window itself is still 24 rows high, so it is the
  // strut that counts here, not the geometry.
  expectScreens({whole}, {NSMakeRect(0, 0, 1280, 984)});

  // A panel that appears later, at the bottom.
  Window bottom = makeDock(d(), {{0, 994, 1280, 30}, {0, 0, 0, 30}});
  wm.setClients({panel, bottom});
  // 40 rows go at the top and 30 at the bottom: 1024 - 40 - 30 = 954, and the bottom band raises
  // the origin to 30.
  expectScreens({whole}, {NSMakeRect(0, 30, 1280, 954)});

  wm.setWorkAreas({0, 100, 1280, 800}, 0);
  // The area spans rows 100 to 899, which leaves 1024 - 900 = 124 rows below it, hence the origin
  // at 124. The panels' 40 and 30 rows lie inside the bands that are already cut, so they take
  // nothing more.
  expectScreens({whole}, {NSMakeRect(0, 124, 1280, 800)});

  // The manager quits and leaves its properties: the whole screen again.
  wm.leave();
  // Both docks are still mapped and listed and the work area is still set. The one thing gone is
  // the check window, and that alone makes all of it void.
  expectScreens({whole}, {whole});

  // A monitor set by hand, which the server announces to nobody.
  setMonitors(d(), {{{0, 0, 640, 1024}, true}, {{640, 0, 640, 1024}, false}});
  expectScreens({NSMakeRect(0, 0, 640, 1024), NSMakeRect(640, 0, 640, 1024)},
                {NSMakeRect(0, 0, 640, 1024), NSMakeRect(640, 0, 640, 1024)});
}

// One row of the table below. The work areas and strut geometry are in root coordinates with y
// down, while the expected frames have y up.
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
  // Both monitors start at row 0 and are 1024 high, so their whole frames read the same in root
  // and screen coordinates.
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
      {"the work area and a panel together",
       true,
       {0, 24, 2560, 1000},
       0,
       {{{0, 0, 1280, 24}, {0, 0, 24, 0, 0, 0, 0, 0, 0, 1279, 0, 0}}},
       {NSMakeRect(0, 0, 1280, 1000), NSMakeRect(1280, 0, 1280, 1000)}},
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
  // Two traces from the table. A work area of 990 rows from the top leaves 1024 - 990 = 34 at the
  // bottom, so both origins rise to 34. The dock at the right edge starts at 2560 - 64 = 2496,
  // which narrows the right monitor from 1280 to 1216 and does not touch the left one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional because a case may have no manager. What the case publishes is set afterwards in
    // either event, so the first case has stale properties with nobody behind them.
    std::optional<FakeWindowManager> wm;
    if (c.manager) wm.emplace(d());
    std::vector<Window> docks;
    for (const auto& spec : c.docks) docks.push_back(makeDock(d(), spec));
    if (!c.workAreas.empty()) {
      // Written straight to the root, not through the fake manager, so that the case without one
      // can publish them too.
      setLongs(d(), root(), "_NET_WORKAREA", XA_CARDINAL, c.workAreas);
      setLongs(d(), root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {c.currentDesktop});
    }
    setLongs(d(), root(), "_NET_CLIENT_LIST", XA_WINDOW, {docks.begin(), docks.end()});
    XSync(d(), False);

    expectScreens({left, right}, c.visible);

    // The fake's destructor removes most of these properties already. The loop below is needed for
    // the case that had no manager, whose leftovers would otherwise reach the next case.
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
  // The monitor on the right was set second but is marked primary, so it leads the list and the
  // left one follows.
  expectScreens({NSMakeRect(1280, 0, 1280, 1024), NSMakeRect(0, 0, 1280, 1024)},
                {NSMakeRect(1280, 0, 1280, 1024), NSMakeRect(0, 0, 1280, 1024)});

  struct PointerCase {
    int x, y;
    NSPoint expected;
    float screenX;  // the frame's origin of the screen it is on
  };
  // Columns 1279 and 1280 are neighbours on either side of the seam: the first still belongs to
  // the left monitor, the second already to the right one.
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
  // The list shrinks from two screens to one, so this also shows that the earlier monitors are not
  // kept.
  expectScreens({NSMakeRect(0, 0, 2560, 1024)}, {NSMakeRect(0, 0, 2560, 1024)});
}

// ---------------------------------------------------------------------------------------------
// The frontmost application

// A temporary folder, removed with everything in it.
struct TempFolder {
  TempFolder() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/pellum-workspace-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() {
    // The overload with an error code is used because an exception from a destructor would end the
    // whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The GTK test client, started from a copy at `executable` when given, on a bus of its own.
class TestClient {
 public:
  // NO_AT_BRIDGE keeps GTK from reaching for the accessibility bus, and the fixed theme makes the
  // layout independent of the user's settings, which matters where a test clicks at a given spot.
  TestClient(const std::string& display, const std::string& className,
             const std::string& executable = PELLUM_TEST_CLIENT)
      : process_(ChildProcess::Options{{executable, "--class", className},
                                       {{"DISPLAY", display},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                        {"NO_AT_BRIDGE", "1"},
                                        {"GTK_THEME", "Adwaita"}}}),
        className_(className) {}

  // Waits for a line starting with prefix on the client's output.
  bool waitForLine(const std::string& prefix, double seconds = 20.0) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::string out = process_.standardOutput();
      // The prefix counts at the start of the output or right after a line break, so the same
      // words inside a line do not match. The whole output is searched each time: a line printed
      // before the call satisfies it as well.
      if (out.starts_with(prefix) || out.find("\n" + prefix) != std::string::npos) return true;
      // A client that has exited will print nothing more, so the wait ends here and not after the
      // full bound.
      if (!process_.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The client's top-level window: the viewable child of the root with its WM_CLASS (GDK's
  // group leader, never mapped, has it too).
  Window window(Display* d) const {
    // Returns 0 when no window qualifies. Looking at the root's direct children is enough because
    // no window manager runs here to put a frame around the client's window.
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    XQueryTree(d, DefaultRootWindow(d), &rootReturn, &parent, &children, &count);
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      XClassHint hint{nullptr, nullptr};
      if (XGetClassHint(d, children[i], &hint)) {
        if (hint.res_class != nullptr && className_ == hint.res_class) found = children[i];
        // XGetClassHint allocates the two strings separately, so each is freed whether or not the
        // window matched.
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  ChildProcess& process() { return process_; }

 private:
  // Declared before process_ because the process's environment needs the address of a running bus.
  // The reverse order at the end stops the client before its bus.
  SessionBus bus_;
  ChildProcess process_;
  std::string className_;
};

std::string text(const PlistValue::Dictionary& app, const char* key) {
  auto it = app.find(key);
  return it != app.end() && it->second.asString() ? *it->second.asString() : "<none>";
}

fs::path copyClient(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::path copy = folder / name;
  // Fails with an exception if the copy is there already. The file's permissions come along, so
  // the copy can be started like the original.
  fs::copy_file(PELLUM_TEST_CLIENT, copy);
  return copy;
}

TEST_F(OneScreenTest, TheFocusedClientWithoutAWindowManager) {
  TestClient client(server.display(), "SomeName");
  ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
  Window window = client.window(d());
  ASSERT_NE(window, 0u);
  // Resolved to a path without symbolic links, since the reported folder is compared with it as
  // text.
  const std::string folder = fs::canonical(fs::path(PELLUM_TEST_CLIENT).parent_path()).string();

  XSetInputFocus(d(), window, RevertToParent, CurrentTime);
  XSync(d(), False);
  auto app = NSWorkspace::sharedWorkspace()->activeApplication();
  EXPECT_EQ(text(app, "NSApplicationName"), "SomeName");
  EXPECT_EQ(text(app, "NSApplicationPath"), folder);

  // Nothing focused: no application.
  XSetInputFocus(d(), None, RevertToNone, CurrentTime);
  XSync(d(), False);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->activeApplication().empty());

  // The focus following the pointer: the client under it, or none over the bare root.
  XSetInputFocus(d(), PointerRoot, RevertToPointerRoot, CurrentTime);
  // This spot lies over the client's window and the next one, (1200, 1000), beyond it. The test
  // relies on the client opening near the top left and not filling the screen.
  warp(300, 300);
  EXPECT_EQ(text(NSWorkspace::sharedWorkspace()->activeApplication(), "NSApplicationName"),
            "SomeName");
  warp(1200, 1000);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->activeApplication().empty());

  // An active window left behind by a manager that has quit is not believed.
  {
    FakeWindowManager wm(d());
    wm.setActive(window);
    // The root still names the client's window as active, and the focus is set to none. Any
    // application reported now could have come only from that stale property.
    wm.leave();
    XSetInputFocus(d(), None, RevertToNone, CurrentTime);
    XSync(d(), False);
    EXPECT_TRUE(NSWorkspace::sharedWorkspace()->activeApplication().empty());
  }
}

TEST_F(OneScreenTest, TheActiveWindowThatTheWindowManagerNames) {
  TestClient client(server.display(), "Managed");
  ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
  Window window = client.window(d());
  ASSERT_NE(window, 0u);
  // With the focus on nothing, the name expected below can come only from the window that the
  // manager names as active.
  XSetInputFocus(d(), None, RevertToNone, CurrentTime);

  FakeWindowManager wm(d());
  wm.setClients({window});
  wm.setActive(window);
  EXPECT_EQ(text(NSWorkspace::sharedWorkspace()->activeApplication(), "NSApplicationName"),
            "Managed");
  // The manager says no window is active (the desktop has the focus), whatever the focus is.
  XSetInputFocus(d(), window, RevertToParent, CurrentTime);
  wm.setActive(None);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->activeApplication().empty());
}

TEST_F(OneScreenTest, AnApplicationInABundleOrAFolderWithApplicationIni) {
  TempFolder temp;
  struct BundleCase {
    const char* name;
    fs::path executable;
    fs::path expectedPath;
    const char* version;  // CFBundleVersion read from the path; null for none
  };
  fs::path bundle = temp.path / "Some Thing.app";
  fs::path browser = temp.path / "browser";
  copyClient(bundle / "Contents/MacOS", "SomeThing");
  {
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>4.2</string></dict></plist>\n";
  }
  copyClient(browser, "browser-bin");
  std::ofstream(browser / "application.ini")
      << "[App]\nVendor=Someone\nName=Browser\nVersion=3.6.1\nBuildID=1\n";

  const std::vector<BundleCase> cases = {
      {"an X.app bundle", bundle / "Contents/MacOS/SomeThing", bundle, "4.2"},
      {"a folder with application.ini", browser / "browser-bin", browser, "3.6.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The class given is "Firefox" while the executables are called SomeThing and browser-bin, so
    // the name expected below cannot have come from the file.
    TestClient client(server.display(), "Firefox", c.executable.string());
    ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
    Window window = client.window(d());
    ASSERT_NE(window, 0u);
    XSetInputFocus(d(), window, RevertToParent, CurrentTime);
    XSync(d(), False);
    auto app = NSWorkspace::sharedWorkspace()->activeApplication();
    EXPECT_EQ(text(app, "NSApplicationName"), "Firefox");
    // Fatal, because the next step opens a bundle at exactly this path. For the first case that is
    // the .app folder itself, two levels above the folder of the executable.
    ASSERT_EQ(text(app, "NSApplicationPath"), c.expectedPath.string());
    auto found = NSBundle::bundleWithPath(text(app, "NSApplicationPath"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->objectForInfoDictionaryKey("CFBundleVersion").stringValue(),
              std::optional<std::string>(c.version));
  }
}

TEST_F(OneScreenTest, AWindowOfAnotherMachineHasNoPath) {
  // A window of our own that says it belongs to this process, and then to another machine.
  Window w = XCreateSimpleWindow(d(), root(), 0, 0, 100, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>("remote"), const_cast<char*>("Remote")};
  XSetClassHint(d(), w, &hint);
  // The process id is valid on this machine in both rounds, so the machine name is the one thing
  // that can make the path disappear.
  setLongs(d(), w, "_NET_WM_PID", XA_CARDINAL, {static_cast<long>(getpid())});
  // Zeroed, and filled to one byte less than its size, so the name is terminated even if
  // gethostname has to cut it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  for (const auto& [machine, expected] : std::vector<std::pair<std::string, std::string>>{
           {host, fs::canonical("/proc/self/exe").parent_path().string()},
           {"elsewhere.example", "<none>"}}) {
    SCOPED_TRACE(machine);
    XTextProperty property{};
    char* list[] = {const_cast<char*>(machine.c_str())};
    XStringListToTextProperty(list, 1, &property);
    XSetWMClientMachine(d(), w, &property);
    XFree(property.value);
    // Mapped before the focus is set: the server refuses the focus to a window that is not
    // viewable. In the second round the window is mapped already and the request changes nothing.
    XMapWindow(d(), w);
    XSetInputFocus(d(), w, RevertToParent, CurrentTime);
    XSync(d(), False);
    auto app = NSWorkspace::sharedWorkspace()->activeApplication();
    EXPECT_EQ(text(app, "NSApplicationName"), "Remote");
    EXPECT_EQ(text(app, "NSApplicationPath"), expected);
  }
  XDestroyWindow(d(), w);
  XSync(d(), False);
}

TEST(ApplicationIniTest, TheVersionOfAFolderWithoutInfoPlist) {
  struct IniCase {
    const char* name;
    const char* ini;  // null: no application.ini
    bool executable;  // an executable beside it
    bool infoPlist;   // a Contents/Info.plist with version 9
    const char* expected;
  };
  const std::vector<IniCase> cases = {
      {"plain", "[App]\nVersion=115.3.0esr\n", true, false, "115.3.0esr"},
      {"blanks, CRLF, comments and a byte-order mark",
       "\xEF\xBB\xBF; made by the build\r\n[Gecko]\r\nVersion=1.0\r\n[ App ]\r\n# the version\r\n"
       "  Version = 2.0.0.4  \r\n",
       true, false, "2.0.0.4"},
      {"another section's Version only", "[Gecko]\nVersion=1.9\n", true, false, nullptr},
      {"a key that only starts with Version", "[App]\nVersionName=3\n", true, false, nullptr},
      {"the first Version counts", "[App]\nVersion=3.0\nVersion=4.0\n", true, false, "3.0"},
      {"no executable beside it", "[App]\nVersion=3.0\n", false, false, nullptr},
      {"an Info.plist comes first", "[App]\nVersion=3.0\n", true, true, "9"},
      {"no application.ini", nullptr, true, false, nullptr},
  };
  // In the case with blanks and CRLF, the Version=1.0 under [Gecko] is passed over, the padded "[
  // App ]" still counts as the section, and the value loses the blanks around it, giving 2.0.0.4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    if (c.ini != nullptr) std::ofstream(temp.path / "application.ini", std::ios::binary) << c.ini;
    if (c.executable) {
      // The stream is a temporary, so the file is written and closed at the end of this statement,
      // before its permissions change.
      std::ofstream(temp.path / "run") << "#!/bin/sh\n";
      fs::permissions(temp.path / "run", fs::perms::owner_all);
    } else {
      std::ofstream(temp.path / "README") << "not a program\n";
    }
    if (c.infoPlist) {
      fs::create_directories(temp.path / "Contents");
      std::ofstream(temp.path / "Contents/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleVersion</key><string>9</string></dict></plist>\n";
    }
    auto bundle = NSBundle::bundleWithPath(temp.path.string());
    // A bundle is expected in each case, even where it has no version to give: the lookup of the
    // key is what comes back empty, not the bundle.
    ASSERT_NE(bundle, nullptr);
    auto version = bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue();
    // Handled apart because a std::string cannot be built from a null pointer.
    if (c.expected == nullptr) {
      EXPECT_EQ(version, std::nullopt);
    } else {
      EXPECT_EQ(version, std::optional<std::string>(c.expected));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The top-panel flash

unsigned long pixelAt(Display* d, int x, int y) {
  // Reading from the root gives what is on the screen there, child windows included. The mask
  // keeps the 24 colour bits, so whatever lies above them cannot upset a comparison.
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

class FlashTest : public OneScreenTest {
 protected:
  // Reads over the test's own connection. Callers sync the session first, or the server may not
  // have seen the flash's requests yet.
  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d(), w, &a);
    return a;
  }
  // A member of the derived fixture, so it is built after the session and screens that it refers
  // to and destroyed before them.
  lnx::MenuBarFlash flash{*session, *screens};
};

TEST_F(FlashTest, OneFlashOfTheTopStripForAbout100Milliseconds) {
  struct Spot {
    int x, y;
    bool covered;
  };
  // With no panel published the strip is 24 rows high, so row 23 is its last and row 24 the first
  // that must stay as it was.
  const std::vector<Spot> spots = {{0, 0, true}, {5, 7, true}, {1279, 23, true}, {5, 24, false}};
  std::vector<unsigned long> before;
  for (const Spot& s : spots) before.push_back(pixelAt(d(), s.x, s.y));

  // Taken before the first call, so the measured time includes the whole flash and cannot come out
  // shorter than it really was.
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
  // Starts at -1 so that a count which was never written is not taken for the empty input region
  // expected here.
  int count = -1, ordering = 0;
  XRectangle* shape = XShapeGetRectangles(d(), cover, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0) << "the cover must let every click through";
  if (shape != nullptr) XFree(shape);
  XWMHints* hints = XGetWMHints(d(), cover);
  ASSERT_NE(hints, nullptr);
  // Both halves are needed: the flag says that the input field is meant, and the field says that
  // the window does not want the keyboard focus.
  EXPECT_TRUE((hints->flags & InputHint) != 0 && !hints->input);
  XFree(hints);
  for (size_t i = 0; i < spots.size(); ++i) {
    SCOPED_TRACE("spot " + std::to_string(spots[i].x) + "," + std::to_string(spots[i].y));
    // The expected colour is the earlier one with its 24 bits turned over, as 0x336699 becomes
    // 0xcc9966. Spots outside the strip must keep their colour.
    EXPECT_EQ(pixelAt(d(), spots[i].x, spots[i].y),
              spots[i].covered ? (~before[i] & 0xffffff) : before[i]);
  }

  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
  double shown = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figure   ] the flash lasted %.1f ms\n", shown * 1000);
  EXPECT_GE(shown, 0.1);
  // showing() is the flash's own state in this process. The sync makes sure that the unmapping has
  // reached the server before the other connection looks.
  session->sync();
  EXPECT_EQ(attributes(cover).map_state, IsUnmapped);
  for (size_t i = 0; i < spots.size(); ++i)
    EXPECT_EQ(pixelAt(d(), spots[i].x, spots[i].y), before[i]);

  // The next pair flashes again.
  flash.flash();
  flash.flash();
  session->sync();
  // The handle from the first flash is checked again: the same window is mapped once more, not a
  // new one.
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
  // The side dock is listed first, so an implementation that took the first dock touching the top
  // would fail here.
  wm.setClients({side, top});
  unsigned long dock = 0;
  EXPECT_EQ(flash.panelArea(&dock), (RootRect{48, 0, 1232, 30}));
  EXPECT_EQ(dock, top);

  flash.flash();
  session->sync();
  XWindowAttributes a = attributes(flash.window());
  EXPECT_EQ((RootRect{a.x, a.y, a.width, a.height}), (RootRect{48, 0, 1232, 30}));
  // Row 29 is the last of the panel's 30, and column 100 lies right of the side dock's 48.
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
  // Copied so that Xlib's array can be freed at once. A larger index means higher in the stacking
  // order.
  std::vector<Window> stacking(children, children + count);
  XFree(children);
  auto at = [&](Window w) {
    return std::find(stacking.begin(), stacking.end(), w) - stacking.begin();
  };
  EXPECT_GT(at(flash.window()), at(window));
  XWindowAttributes a = attributes(flash.window());
  // The cover has to contain the point (15, 8) with its far edges excluded. Otherwise the click
  // below would prove nothing about passing through it.
  EXPECT_TRUE(a.map_state == IsViewable && a.x <= 15 && a.y <= 8 && a.x + a.width > 15 &&
              a.y + a.height > 8);
  hand.press(1);
  hand.release(1);
  // The client reports button 1 at 15, 8, the very spot where the hand pressed, so the click
  // arrived at the window below and was not shifted on its way.
  EXPECT_TRUE(client.waitForLine("press filemenu 1 15 8", 10.0))
      << client.process().standardOutput();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d(), &focus, &revert);
  EXPECT_EQ(focus, window);
  ASSERT_TRUE(pumpUntil([&] { return !flash.showing(); }, 2.0));
}

// ---------------------------------------------------------------------------------------------
// Sounds

// A recording log.
struct Lines : LogService {
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Sets environment variables for one scope.
class ScopedEnvironment {
 public:
  // Each name belongs in the list once: the old values are put back in the order given, so a
  // second entry for a name would restore the first entry's value.
  explicit ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv. A
      // variable that was unset is kept apart from one set to the empty string, so that it is
      // removed again and not left empty.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A short click: 16-bit mono PCM at 8 kHz.
void writeClick(const fs::path& path) {
  // 400 samples at 8000 a second last 50 ms, and at two bytes each they make 800 bytes of data.
  const uint32_t samples = 400, rate = 8000, bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  // Numbers go out as they lie in memory, which matches the little-endian order of a WAV file on a
  // little-endian machine.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of header and 800 of data give 836.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // The format chunk is 16 bytes long: PCM, one channel, the rate, 16000 bytes a second, 2 bytes a
  // frame and 16 bits a sample. The second rate and the frame size follow from the others and must
  // change with them.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  // A square wave of ten samples up and ten down, so 8000 / 20 = 400 Hz. The cast keeps the two's
  // complement bits of -8000, which the reader takes as signed again.
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>(i % 20 < 10 ? 8000 : -8000));
}

TEST(CanberraSoundTest, WithoutASoundDeviceItAnswersFalseAtOnceAndSaysSoOnce) {
  TempFolder temp;
  writeClick(temp.path / "click.wav");
  // ALSA with a configuration that names no device, whatever this machine has.
  std::ofstream(temp.path / "asound.conf") << "\n";
  ScopedEnvironment env(
      {{"CANBERRA_DRIVER", "alsa"}, {"ALSA_CONFIG_PATH", (temp.path / "asound.conf").string()}});
  Lines log;
  // What reaches standard error meanwhile: ALSA's own complaints included.
  std::fflush(stderr);
  // The redirection is made on the descriptor and not on the C stream, so text that a library
  // writes directly to descriptor 2 is caught too. gtest's messages and the printed figures go to
  // standard output and do not land in the file.
  int saved = dup(2);
  fs::path caught = temp.path / "stderr";
  int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  {
    // The inner scope ends the sound object while standard error is still redirected, so whatever
    // is printed during its shutdown is caught as well.
    lnx::CanberraSound sound(&log);
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      EXPECT_FALSE(sound.play((temp.path / "click.wav").string()));
      double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("[ figure   ] a play without a device took %.2f ms\n", took * 1000);
      EXPECT_LT(took, 2.0) << "it must not wait for a sound server";
    }
  }
  // Flushed before the descriptor is put back, so that buffered text goes into the file and not to
  // the real standard error.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Three plays failed, yet one line is expected: the missing device is reported once for the
  // object, not once for each play.
  EXPECT_EQ(log.lines.size(), 1u);
  std::ifstream in(caught);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "") << "nothing but the one log line";
}

TEST(CanberraSoundTest, PlaysAFileByPathWithoutWaitingForItsEnd) {
  TempFolder temp;
  writeClick(temp.path / "click.wav");
  // ALSA's null device takes the samples and drops them: a sound device that every machine has.
  std::ofstream(temp.path / "asound.conf") << "pcm.!default { type null }\n";
  ScopedEnvironment env(
      {{"CANBERRA_DRIVER", "alsa"}, {"ALSA_CONFIG_PATH", (temp.path / "asound.conf").string()}});
  Lines log;
  lnx::CanberraSound sound(&log);
  EXPECT_TRUE(sound.play((temp.path / "click.wav").string()));
  EXPECT_FALSE(sound.play((temp.path / "missing.wav").string()));
  EXPECT_FALSE(sound.play(""));
  // Of the three calls two fail, and together they may add at most one line.
  EXPECT_LE(log.lines.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Fast user switching through logind

// A logind of our own on a private bus, with one session, "31", whose Active a test sets.
class FakeLogind {
 public:
  // An object path may hold letters, digits and underscores, and logind escapes a leading digit by
  // its hex code: "3" is 0x33, so session "31" becomes _331.
  static constexpr const char* kPath = "/org/freedesktop/login1/session/_331";

  FakeLogind(const std::string& address, bool knowsPids, bool active)
      : knowsPids_(knowsPids), active_(active) {
    GError* error = nullptr;
    // A private connection, not GLib's shared one, so the destructor can close it without touching
    // anybody else's. The message-bus flag makes GLib introduce itself to the daemon, without
    // which the daemon would not route its messages.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error(error->message);
    static const char* xml =
        "<node>"
        " <interface name='org.freedesktop.login1.Manager'>"
        "  <method name='GetSessionByPID'><arg type='u' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        "  <method name='GetSession'><arg type='s' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        " </interface>"
        " <interface name='org.freedesktop.login1.Session'>"
        "  <property name='Active' type='b' access='read'/>"
        " </interface>"
        "</node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable manager = {&FakeLogind::onCall, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable session = {nullptr, &FakeLogind::onGet, nullptr, {}};
    // The interface indexes follow the order in the XML: manager first, session second. GLib runs
    // the callbacks in the main context of the thread that registers them, so this fake answers
    // only while the test pumps. A blocking call to it from the same thread would wait until it
    // timed out.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", info_->interfaces[0],
                                      &manager, this, nullptr, nullptr);
    g_dbus_connection_register_object(connection_, kPath, info_->interfaces[1], &session, this,
                                      nullptr, nullptr);
    // The name is requested after both objects are registered, so a client that finds logind on
    // the bus also finds something to talk to.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  ~FakeLogind() {
    // Closing drops the name and both objects from the bus right away, even if something else
    // still holds a reference to the connection.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

  // Changes Active and says so, with the value or, as logind may, only naming it.
  void setActive(bool active, bool valueInSignal = true) {
    // Set before the signal goes out: a listener told only the property's name reads it back, and
    // must get the new value.
    active_ = active;
    // PropertiesChanged carries changed values and invalidated names side by side. One of the two
    // stays empty here, and g_variant_new takes over the contents of both builders.
    GVariantBuilder changed, invalidated;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&invalidated, G_VARIANT_TYPE("as"));
    if (valueInSignal) {
      g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    } else {
      g_variant_builder_add(&invalidated, "s", "Active");
    }
    g_dbus_connection_emit_signal(
        connection_, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, &invalidated),
        nullptr);
    // Sent at once, so the signal does not depend on the main context being run first.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  std::vector<std::string> calls;  // "GetSessionByPID PID", "GetSession NAME"

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    // GDBus turns away methods that the interface description does not declare, so the other
    // branch can only be GetSession.
    if (g_str_equal(method, "GetSessionByPID")) {
      guint32 pid = 0;
      g_variant_get(parameters, "(u)", &pid);
      self->calls.push_back("GetSessionByPID " + std::to_string(pid));
      if (!self->knowsPids_) {
        g_dbus_method_invocation_return_dbus_error(invocation,
                                                   "org.freedesktop.login1.NoSessionForPID",
                                                   "PID does not belong to any known session");
        return;
      }
    } else {
      const gchar* name = nullptr;
      // The "&" borrows the string from the parameters instead of copying it, so it is not freed
      // here and is copied into calls at once.
      g_variant_get(parameters, "(&s)", &name);
      self->calls.push_back(std::string("GetSession ") + name);
    }
    // Whatever name is asked for gets the one session there is. Each path through this function
    // answers the invocation exactly once.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kPath));
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GError**, gpointer data) {
    return g_variant_new_boolean(static_cast<FakeLogind*>(data)->active_);
  }

  bool knowsPids_;
  bool active_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

class LogindSessionTest : public ::testing::Test {
 protected:
  // Declared before env, which takes its address. At the end the environment is restored first and
  // the bus stops after it.
  SessionBus bus;  // stands in for the system bus
  ScopedEnvironment env{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
};

TEST_F(LogindSessionTest, ReportsTheSessionSwitchedOutAndBackInThroughTheWorkspace) {
  FakeLogind logind(bus.address(), true, true);
  Process process("logind", Services{});
  ProcessScope scope(process);
  std::vector<std::string> seen;
  auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
  for (const char* name : {NSWorkspaceSessionDidBecomeActiveNotification,
                           NSWorkspaceSessionDidResignActiveNotification}) {
    // The address of seen serves as the observer's identity for both names, so the single
    // removeObserver at the end takes both registrations away.
    center->addObserverSelectorNameObject(
        &seen, [&seen](const NSNotification& n) { seen.push_back(n.name()); }, name, nullptr);
  }
  lnx::LogindSession session(
      [](bool active) { NSWorkspace::sharedWorkspace()->sessionActiveChanged(active); });
  ASSERT_TRUE(pumpUntil([&] { return session.active().has_value(); }));
  // Exactly one call is expected: a process that logind knows must not lead to the fallback by
  // name.
  EXPECT_EQ(logind.calls, std::vector<std::string>{"GetSessionByPID " + std::to_string(getpid())});
  EXPECT_EQ(session.sessionPath(), FakeLogind::kPath);
  EXPECT_TRUE(seen.empty()) << "a session in front at the start is what the agent assumes";

  logind.setActive(false);
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), NSWorkspaceSessionDidResignActiveNotification);
  // The same state again is no switch.
  logind.setActive(false);
  logind.setActive(true, false);  // only named: it is read again
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), NSWorkspaceSessionDidBecomeActiveNotification);
  // Three signals were sent and two are switches. The extra time lets a wrong third notification
  // show itself before the count is checked.
  pumpFor(0.2);
  EXPECT_EQ(seen.size(), 2u);
  center->removeObserver(&seen);
}

TEST_F(LogindSessionTest, AProcessOutsideAnySessionFollowsTheUsersAndABackgroundStartIsReported) {
  // The first flag makes the lookup by process id fail, which forces the second call, and the last
  // starts the session in the background.
  FakeLogind logind(bus.address(), false, false);
  std::vector<bool> seen;
  lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
  ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(logind.calls, (std::vector<std::string>{"GetSessionByPID " + std::to_string(getpid()),
                                                    "GetSession auto"}));
  // The state was false from the start and no signal has been sent, so this report comes from the
  // first reading of the property.
  EXPECT_EQ(seen, std::vector<bool>{false});
  logind.setActive(true);
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), true);
}

TEST_F(LogindSessionTest, WithoutLogindOrASystemBusNothingHappens) {
  std::vector<bool> seen;
  {
    // A bus where nobody owns logind's name.
    lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
    pumpFor(0.5);
    EXPECT_FALSE(session.active().has_value());
    EXPECT_TRUE(session.sessionPath().empty());
  }
  {
    // Overrides the fixture's address with one where nothing listens, for this block alone; the
    // fixture's value is back for the fake logind below.
    ScopedEnvironment none{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellum-bus"}};
    lnx::LogindSession session([&seen](bool active) { seen.push_back(active); });
    pumpFor(0.3);
    EXPECT_FALSE(session.active().has_value());
  }
  {
    // Gone while its calls are on their way: the answers find nothing of it.
    FakeLogind logind(bus.address(), true, true);
    for (int i = 0; i < 3; ++i) {
      auto session = std::make_unique<lnx::LogindSession>([&seen](bool a) { seen.push_back(a); });
      // The rounds pump for 0, 5 and 10 ms, so each session is destroyed at a different stage of
      // its calls, the first before any time is given for an answer.
      pumpFor(0.005 * i);
    }
    // Answers still on their way are dispatched now, after their sessions are gone. A callback
    // that still reached one would use freed memory or add to seen.
    pumpFor(0.3);
  }
  // One list serves all three blocks, so a report from any of them fails the test.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace pellum::test
