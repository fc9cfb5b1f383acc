// The ring that shows a press's wait, on a real X server: the backend against Xvfb and the GTK
// test client, with and without a compositing manager's selection, and the whole agent with the
// setting on, the accessibility bus up and the test hand holding the button.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/XvfbFixture.h"
#include "platform/linux/HoldRing.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "support/AgentDesktop.h"
#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/IgnoredXErrors.h"
#include "support/Screenshot.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/WindowsOfClass.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using lnx::HoldRing;
using lnx::RootRect;

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

// What is on the screen in a rectangle of the root, as 0xRRGGBB.
struct Screenshot {
  Screenshot(Display* d, const RootRect& r) : area(r) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), static_cast<int>(r.x), static_cast<int>(r.y),
                              static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                              AllPlanes, ZPixmap);
    for (long y = 0; y < r.height; ++y) {
      for (long x = 0; x < r.width; ++x) {
        pixels.push_back(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xffffff);
      }
    }
    XDestroyImage(image);
  }
  // At a point of the root.
  unsigned long at(long x, long y) const { return pixels[(y - area.y) * area.width + x - area.x]; }
  RootRect area;
  std::vector<unsigned long> pixels;
};

int channel(unsigned long pixel, int shift) {
  return static_cast<int>((pixel >> shift) & 0xff);
}
bool light(unsigned long p) {
  return channel(p, 16) >= 0xe0 && channel(p, 8) >= 0xe0 && channel(p, 0) >= 0xe0;
}
bool dark(unsigned long p) {
  return channel(p, 16) <= 0x40 && channel(p, 8) <= 0x40 && channel(p, 0) <= 0x40;
}
bool grey(unsigned long p) {
  return channel(p, 16) >= 0x50 && channel(p, 16) <= 0x98 && channel(p, 8) == channel(p, 16) &&
         channel(p, 0) == channel(p, 16);
}

// The ring's own points, from the centre of its window: its band at the side that fills first
// (3 o'clock) and at the side that fills last (9 o'clock), and its dark outline.
constexpr int kBand = 11;
constexpr int kOutline = 15;

class HoldRingTest : public XvfbTest {
 protected:
  HoldRingTest() {
    display.reset(XOpenDisplay(server.display().c_str()));
    screens = std::make_unique<lnx::X11ScreenService>(*session);
    ring = std::make_unique<HoldRing>(*session, *screens);
  }
  Display* d() const { return display.get(); }
  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d(), w, &a);
    return a;
  }
  // The ring's window as the server has it, or nothing.
  std::optional<RootRect> ringFrame() {
    session->sync();  // what the ring asked for has reached the server
    XSync(d(), False);
    auto ours = viewableWindowsOfClass(d(), "Pellum_bg");
    if (ours.size() != 1) return std::nullopt;
    XWindowAttributes a = attributes(ours.front());
    return RootRect{a.x, a.y, a.width, a.height};
  }
  int inputRectangles(Window w) {
    int count = -1, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(d(), w, ShapeInput, &count, &ordering);
    if (shape != nullptr) XFree(shape);
    return count;
  }

  DisplayPtr display;
  std::unique_ptr<lnx::X11ScreenService> screens;
  std::unique_ptr<HoldRing> ring;
};

TEST_F(HoldRingTest, BesideThePointerOrOnItsOtherSideWhereTheMonitorEnds) {
  const RootRect monitor{0, 0, 1280, 1024};
  const int s = HoldRing::kSize, g = HoldRing::kGap;
  struct Case {
    Point pointer;
    long x, y;
  } cases[] = {
      {{300, 200}, 200 + g, 300 + g},              // below and to the right
      {{300, 1270}, 1270 - g - s, 300 + g},        // at the right edge: to the left
      {{1020, 200}, 200 + g, 1020 - g - s},        // at the bottom: above
      {{1023, 1279}, 1279 - g - s, 1023 - g - s},  // in the corner: both
      {{5, 5}, 5 + g, 5 + g},                      // the top-left corner needs nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pointer.h) + "," + std::to_string(c.pointer.v));
    EXPECT_EQ(ring->placement(c.pointer, monitor), (RootRect{c.x, c.y, s, s}));
  }
  // On a second monitor to the right the edges are its own.
  EXPECT_EQ(ring->placement({100, 2550}, {1280, 0, 1280, 1024}),
            (RootRect{2550 - g - s, 100 + g, s, s}));
}

TEST_F(HoldRingTest, AShapedRingThatFillsClockwiseLetsClicksThroughAndGoesWithoutATrace) {
  GtkTestClient client(server.display(), {{"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(client.waitUntilReady()) << client.process().standardError();
  auto text = client.geometry("textview");
  Window below = viewableWindowsOfClass(d(), "PellumTestClient").at(0);
  XSetInputFocus(d(), below, RevertToParent, CurrentTime);
  const Point pointer{static_cast<int16_t>(text.y + 20), static_cast<int16_t>(text.x + 20)};
  const RootRect expected = ring->placement(pointer, {0, 0, 1280, 1024});
  const long cx = expected.x + HoldRing::kSize / 2, cy = expected.y + HoldRing::kSize / 2;
  // The text view has been drawn: white where the ring will be.
  std::optional<Screenshot> before;
  ASSERT_TRUE(eventually([&] {
    before.emplace(d(), expected);
    return light(before->at(cx, cy)) && light(before->at(expected.x, expected.y));
  }));

  ring->show(pointer, 0.5f);
  ASSERT_EQ(ringFrame(), expected);
  Window w = ring->window();
  XWindowAttributes a = attributes(w);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_FALSE(ring->composited());
  EXPECT_EQ(inputRectangles(w), 0) << "every click must go through the ring";
  XWMHints* hints = XGetWMHints(d(), w);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && !hints->input);
  XFree(hints);

  Screenshot during(d(), expected);
  EXPECT_TRUE(light(during.at(cx + kBand, cy))) << std::hex << during.at(cx + kBand, cy);
  EXPECT_TRUE(grey(during.at(cx - kBand, cy))) << std::hex << during.at(cx - kBand, cy);
  EXPECT_TRUE(light(during.at(cx + 8, cy + 8))) << "half full is past half past four";
  EXPECT_TRUE(grey(during.at(cx - 8, cy - 8))) << "and short of half past ten";
  for (auto [x, y] : {std::pair{cx + kOutline, cy}, {cx, cy + kOutline}}) {
    EXPECT_TRUE(dark(during.at(x, y))) << std::hex << during.at(x, y);
  }
  // Shaped to the ring: its middle and its corners show what is below.
  for (auto [x, y] :
       {std::pair{cx, cy}, {expected.x, expected.y}, {expected.right() - 1, cy - 17}}) {
    EXPECT_EQ(during.at(x, y), before->at(x, y)) << x << "," << y;
  }

  // Fuller: the band at 9 o'clock fills too; the same window, not a new one.
  ring->show(pointer, 0.8f);
  session->sync();
  EXPECT_EQ(ring->window(), w);
  EXPECT_TRUE(light(Screenshot(d(), expected).at(cx - kBand, cy)));

  ring->hide();
  session->sync();
  EXPECT_EQ(ring->window(), 0u);
  EXPECT_TRUE(viewableWindowsOfClass(d(), "Pellum_bg").empty());
  // The client repaints what the ring uncovered when its expose comes.
  EXPECT_TRUE(eventually([&] { return Screenshot(d(), expected).pixels == before->pixels; }, 5.0))
      << "something of the ring is left on the screen";

  // A click made on the ring reaches the text view below, and the focus stays where it was.
  ring->show(pointer, 0.5f);
  ASSERT_EQ(ringFrame(), expected);
  size_t from = client.lineCount();
  TestHand hand(server.display());
  hand.moveTo(static_cast<int>(cx + kBand), static_cast<int>(cy));
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine(
      "press textview 1 " + std::to_string(cx + kBand) + " " + std::to_string(cy), 10.0, from))
      << client.process().standardOutput();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d(), &focus, &revert);
  EXPECT_EQ(focus, below);

  ring->hide();
  EXPECT_FALSE(ringFrame());
}

Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// The XSETTINGS property a settings manager publishes, little-endian, with one string and
// one integer setting.
std::vector<unsigned char> xsettings(const std::string& name, int32_t value) {
  std::vector<unsigned char> p = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  auto card16 = [&p](unsigned v) {
    p.push_back(v & 0xff);
    p.push_back((v >> 8) & 0xff);
  };
  auto card32 = [&p](uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back((v >> (8 * i)) & 0xff);
  };
  auto text = [&p](const std::string& t) {
    p.insert(p.end(), t.begin(), t.end());
    while (p.size() % 4 != 0) p.push_back(0);
  };
  p.push_back(1);  // a string first, which the reader must step over
  p.push_back(0);
  card16(13);
  text("Net/ThemeName");
  card32(0);
  card32(7);
  text("Adwaita");
  p.push_back(0);
  p.push_back(0);
  card16(static_cast<unsigned>(name.size()));
  text(name);
  card32(0);
  card32(static_cast<uint32_t>(value));
  return p;
}

TEST(XSettingsTest, AnIntegerAfterAStringAndNothingReadPastAShortProperty) {
  auto settings = xsettings("Gdk/WindowScalingFactor", 2);
  EXPECT_EQ(lnx::xsettingsInteger(settings.data(), settings.size(), "Gdk/WindowScalingFactor"), 2);
  EXPECT_EQ(lnx::xsettingsInteger(settings.data(), settings.size(), "Net/ThemeName"), std::nullopt)
      << "a string is no integer";
  EXPECT_EQ(lnx::xsettingsInteger(settings.data(), settings.size(), "Gdk/Other"), std::nullopt);
  // A property cut short anywhere (a settings manager writing it, a stray client) is read to
  // its end and no further: each prefix in a buffer of its own size, for the sanitizer to see.
  for (size_t length = 0; length < settings.size(); ++length) {
    std::vector<unsigned char> prefix(settings.begin(), settings.begin() + length);
    EXPECT_EQ(lnx::xsettingsInteger(prefix.data(), prefix.size(), "Gdk/WindowScalingFactor"),
              std::nullopt)
        << length;
  }
  // Big-endian, as a manager on another machine's byte order writes it.
  std::vector<unsigned char> big = {1, 0, 0,   0,   0,   0, 0, 1, 0, 0, 0, 1, 0, 0,
                                    0, 3, 'D', 'p', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(lnx::xsettingsInteger(big.data(), big.size(), "Dpi"), 2);
}

TEST_F(HoldRingTest, AtTheDesktopsScaleTheRingAndItsGapGrowWithIt) {
  const Point pointer{300, 300};
  auto frameAt = [&] {
    ring->show(pointer, 0.5f);
    auto frame = ringFrame();
    ring->hide();
    return frame.value_or(RootRect{});
  };
  const long s = HoldRing::kSize, g = HoldRing::kGap;
  EXPECT_EQ(frameAt(), (RootRect{300 + g, 300 + g, s, s})) << "scale 1 where nothing says more";

  // Xft.dpi in the resources, as a desktop's "DPI" setting writes it.
  Window root = DefaultRootWindow(d());
  auto setResources = [&](const std::string& text) {
    XChangeProperty(d(), root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(d(), False);
  };
  setResources("Xcursor.size:\t48\nXft.dpi:\t192\n");
  EXPECT_EQ(frameAt(), (RootRect{300 + 2 * g, 300 + 2 * g, 2 * s, 2 * s}));
  setResources("Xft.dpi:\t120\n");
  EXPECT_EQ(frameAt().width, s) << "no whole multiple of 96: scale 1";

  // The settings manager's window scaling outranks the resources.
  Window manager = XCreateSimpleWindow(d(), root, -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d(), atom(d(), "_XSETTINGS_S0"), manager, CurrentTime);
  auto settings = xsettings("Gdk/WindowScalingFactor", 3);
  XChangeProperty(d(), manager, atom(d(), "_XSETTINGS_SETTINGS"), atom(d(), "_XSETTINGS_SETTINGS"),
                  8, PropModeReplace, settings.data(), static_cast<int>(settings.size()));
  XSync(d(), False);
  EXPECT_EQ(frameAt().width, 3 * s);

  // GDK_SCALE, set for the whole session, outranks both.
  setenv("GDK_SCALE", "2", 1);
  EXPECT_EQ(frameAt().width, 2 * s);
  unsetenv("GDK_SCALE");

  // At scale 2 the picture is the scale-1 one doubled: the outline and the band where they were,
  // twice as far from the centre.
  setResources("Xft.dpi:\t192\n");
  XDestroyWindow(d(), manager);
  XSync(d(), False);
  ring->show(pointer, 0.0f);
  auto frame = ringFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 2 * s);
  Screenshot shot(d(), *frame);
  const long cx = frame->x + s, cy = frame->y + s;
  EXPECT_TRUE(dark(shot.at(cx + 2 * kOutline, cy))) << std::hex << shot.at(cx + 2 * kOutline, cy);
  EXPECT_TRUE(grey(shot.at(cx + 2 * kBand, cy))) << std::hex << shot.at(cx + 2 * kBand, cy);
  ring->hide();
  XDeleteProperty(d(), root, XA_RESOURCE_MANAGER);
  XSync(d(), False);
}

TEST_F(HoldRingTest, WithACompositingManagerItIsAnArgbWindowStillClickThrough) {
  // What a compositing manager announces: it owns the _NET_WM_CM_S0 selection.
  Window owner = XCreateSimpleWindow(d(), DefaultRootWindow(d()), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d(), XInternAtom(d(), "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(d(), False);

  ring->show({300, 300}, 0.25f);
  ASSERT_TRUE(ringFrame());
  EXPECT_TRUE(ring->composited());
  XWindowAttributes a = attributes(ring->window());
  EXPECT_EQ(a.depth, 32);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(inputRectangles(ring->window()), 0);
  int shaped = 0, clipShaped = 0, x = 0, y = 0;
  unsigned width = 0, height = 0;
  XShapeQueryExtents(d(), ring->window(), &shaped, &x, &y, &width, &height, &clipShaped, &x, &y,
                     &width, &height);
  EXPECT_FALSE(shaped) << "the alpha makes the edges; no shape is needed";
  // Its own pixels, alpha included: opaque and light where a quarter has filled, clear in the
  // corners and in the middle.
  XImage* image =
      XGetImage(d(), ring->window(), 0, 0, HoldRing::kSize, HoldRing::kSize, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const int c = HoldRing::kSize / 2;
  unsigned long filled = XGetPixel(image, c + 8, c - 8), corner = XGetPixel(image, 0, 0),
                middle = XGetPixel(image, c, c), empty = XGetPixel(image, c - kBand, c);
  XDestroyImage(image);
  EXPECT_EQ(filled >> 24, 0xffu) << std::hex << filled;
  EXPECT_TRUE(light(filled)) << std::hex << filled;
  EXPECT_EQ(corner, 0u) << std::hex << corner;
  EXPECT_EQ(middle, 0u) << std::hex << middle;
  EXPECT_GT(empty >> 24, 0x80u) << "the band still to fill shows, see-through: " << std::hex
                                << empty;
  EXPECT_LT(empty >> 24, 0xffu) << std::hex << empty;
  ring->hide();
  EXPECT_FALSE(ringFrame());

  // The manager leaves: the next ring is shaped again.
  XDestroyWindow(d(), owner);
  XSync(d(), False);
  ring->show({300, 300}, 0.25f);
  EXPECT_FALSE(ring->composited());
  ring->hide();
}

// A 16-bit screen keeps 5, 6 and 5 bits of red, green and blue: the ring's colours are made to
// fit, not taken for 24-bit ones.
TEST(HoldRingDepthTest, OnASixteenBitScreenTheColoursFitItsPixels) {
  XvfbServer server(1280, 1024, {"-screen", "0", "640x480x16"});
  server.exportDisplay();
  auto session = lnx::X11Session::open("desktop_tests", nullptr);
  ASSERT_TRUE(session);
  ASSERT_EQ(DefaultDepth(session->display(), DefaultScreen(session->display())), 16);
  lnx::X11ScreenService screens(*session);
  HoldRing ring(*session, screens);
  ring.show({100, 100}, 0.5f);
  session->sync();
  const RootRect at = ring.placement({100, 100}, {0, 0, 640, 480});
  const int c = HoldRing::kSize / 2;
  XImage* image =
      XGetImage(session->display(), DefaultRootWindow(session->display()), static_cast<int>(at.x),
                static_cast<int>(at.y), HoldRing::kSize, HoldRing::kSize, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // Back to 8 bits a channel, as 0xRRGGBB.
  auto rgb = [image](int x, int y) {
    unsigned long p = XGetPixel(image, x, y);
    return ((p >> 11) & 0x1f) << 19 | ((p >> 5) & 0x3f) << 10 | (p & 0x1f) << 3;
  };
  EXPECT_TRUE(light(rgb(c + kBand, c))) << std::hex << rgb(c + kBand, c);  // filled
  EXPECT_TRUE(dark(rgb(c + kOutline, c))) << std::hex << rgb(c + kOutline, c);
  // Still to fill: a mid grey in every channel.
  const unsigned long band = rgb(c - kBand, c);
  for (int shift : {16, 8, 0}) {
    EXPECT_TRUE(channel(band, shift) >= 0x60 && channel(band, shift) <= 0x80) << std::hex << band;
  }
  XDestroyImage(image);
  ring.hide();
}

// The real agent with the setting on: a hold shows the ring near the pointer, over the text
// view, without taking the focus; the release takes it away.
class AgentHoldRingTest : public ::testing::Test, protected AgentDesktop {
 protected:
  static constexpr double kDelay = 1.5;

  AgentHoldRingTest() : AgentDesktop("ring", kDelay, {{"showsHoldProgress", 1}}) {
    agent = startAgent();
    display.reset(XOpenDisplay(server.display().c_str()));
  }
  Display* d() const { return display.get(); }
  std::optional<RootRect> ringFrame() {
    auto ours = viewableWindowsOfClass(d(), "Pellum_bg");
    if (ours.size() != 1) return std::nullopt;
    // The agent's ring may go between the listing and this question.
    IgnoredXErrors ignored(d());
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d(), ours.front(), &a)) return std::nullopt;
    return RootRect{a.x, a.y, a.width, a.height};
  }

  DisplayPtr display;
};

TEST_F(AgentHoldRingTest, AHoldShowsTheRingNearThePointerAndTheReleaseTakesItAway) {
  auto text = client.geometry("textview");
  const int x = text.x + 60, y = text.y + 40;
  Window focused = viewableWindowsOfClass(d(), "PellumTestClient").at(0);
  XSetInputFocus(d(), focused, RevertToParent, CurrentTime);
  XSync(d(), False);
  EXPECT_FALSE(ringFrame()) << "no ring before a press";

  size_t from = client.lineCount();
  hand.moveTo(x, y);
  hand.press(1);
  auto pressed = std::chrono::steady_clock::now();
  std::optional<RootRect> frame;
  ASSERT_TRUE(eventually([&] { return (frame = ringFrame()).has_value(); }, kDelay))
      << agent->standardError();
  double shownAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  std::printf("[ figure   ] the ring showed %.0f ms into the press\n", shownAfter * 1000);
  EXPECT_GE(shownAfter, 0.2) << "an ordinary click must show nothing";
  // Near the pointer: its window starts a little below and to the right of the hot spot.
  EXPECT_EQ(frame->x, x + HoldRing::kGap);
  EXPECT_EQ(frame->y, y + HoldRing::kGap);

  // The screen shows a ring that fills: once its light fill has reached 3 o'clock (a quarter),
  // its band at 9 o'clock is still empty, and its dark outline is there all round.
  const long cx = frame->x + HoldRing::kSize / 2, cy = frame->y + HoldRing::kSize / 2;
  std::optional<Screenshot> shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot.emplace(d(), *frame);
        return light(shot->at(cx + kBand, cy));
      },
      kDelay))
      << "the fill did not reach 3 o'clock: " << std::hex << shot->at(cx + kBand, cy);
  // For a look: PELLUM_TEST_SCREENSHOTS=DIR keeps what the screen showed.
  if (const char* dir = std::getenv("PELLUM_TEST_SCREENSHOTS"); dir != nullptr && *dir != 0) {
    std::string error;
    EXPECT_TRUE(saveScreenshot(server.display(), std::string(dir) + "/hold-ring.png", &error))
        << error;
  }
  EXPECT_TRUE(grey(shot->at(cx - kBand, cy)))
      << "not full yet: " << std::hex << shot->at(cx - kBand, cy);
  EXPECT_TRUE(dark(shot->at(cx + kOutline, cy))) << std::hex << shot->at(cx + kOutline, cy);
  EXPECT_TRUE(dark(shot->at(cx, cy + kOutline))) << std::hex << shot->at(cx, cy + kOutline);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d(), &focus, &revert);
  EXPECT_EQ(focus, focused);

  // Let go before the click: the ring goes at the next poll, and no menu comes.
  hand.release(1);
  EXPECT_TRUE(eventually([&] { return !ringFrame(); }, 1.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(client.findLine("popup", from)) << client.process().standardOutput();
  EXPECT_FALSE(ringFrame());

  // Held to the end: the ring goes at the click, and the menu comes.
  from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("popup textview", 10.0, from))
      << client.process().standardOutput();
  EXPECT_TRUE(eventually([&] { return !ringFrame(); }, 0.5));
  hand.release(1);
}

}  // namespace
}  // namespace pellum::test
