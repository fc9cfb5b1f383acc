// The real agent holds each physical primary press in the server until it knows whether the
// press becomes a secondary click: an application never sees the primary press of a long press
// that did, and sees every other press as the user made it, a little later. Real GTK 3 clients,
// the test hand as the user, openbox where a window manager is needed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/AgentDesktop.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/ProcessChildren.h"
#include "support/TestHand.h"
#include "support/WindowsTitled.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace pellum::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDelay = 0.5;
constexpr double kPatience = 10.0;
constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first window whose title starts with prefix, and where it sits on the root window.
std::optional<TitledWindow> findWindow(Display* d, const std::string& prefix) {
  auto found = viewableWindowsTitled(d, prefix, true);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string paths = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= paths.size();) {
    size_t end = paths.find(':', at);
    if (end == std::string::npos) end = paths.size();
    std::string candidate = paths.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A bare window that selects its pointer events as a toolkit does: core events (GTK 2, Tk,
// Swing), XInput2 events of the master pointers (GTK 3, GTK 4, Qt 5), or of every device, the
// slaves too (Qt 6). It says which buttons went down on it, and from which device.
class SelectingWindow {
 public:
  enum Selection { kCore, kMasters, kAllDevices };
  SelectingWindow(const std::string& display, Selection selection, int x, int y)
      : display_(XOpenDisplay(display.c_str())) {
    int event = 0, error = 0, major = 2, minor = 2;
    XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error);
    XIQueryVersion(display_, &major, &minor);
    window_ =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, 300, 200, 0, 0, 0xffffff);
    if (selection == kCore) {
      XSelectInput(display_, window_, ButtonPressMask | ButtonReleaseMask);
    } else {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_ButtonPress);
      XISetMask(bits, XI_ButtonRelease);
      XISetMask(bits, XI_Motion);
      XIEventMask mask{selection == kMasters ? XIAllMasterDevices : XIAllDevices,
                       static_cast<int>(sizeof bits), bits};
      XISelectEvents(display_, window_, &mask, 1);
    }
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~SelectingWindow() { XCloseDisplay(display_); }
  SelectingWindow(const SelectingWindow&) = delete;
  SelectingWindow& operator=(const SelectingWindow&) = delete;

  // "press 3 from the master" and the like, for each press read since the last call; device
  // ids are named as `names` gives them.
  std::vector<std::string> presses(const std::map<int, std::string>& names) {
    std::vector<std::string> found;
    auto name = [&](int id) {
      auto it = names.find(id);
      return it != names.end() ? it->second : "device " + std::to_string(id);
    };
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ButtonPress) {
        found.push_back("press " + std::to_string(e.xbutton.button) + " core");
      } else if (e.type == GenericEvent && e.xcookie.extension == opcode_ &&
                 XGetEventData(display_, &e.xcookie)) {
        auto* ev = static_cast<XIDeviceEvent*>(e.xcookie.data);
        if (ev->evtype == XI_ButtonPress) {
          found.push_back("press " + std::to_string(ev->detail) + " from " + name(ev->deviceid));
        }
        XFreeEventData(display_, &e.xcookie);
      }
    }
    return found;
  }

 private:
  Display* display_;
  Window window_ = 0;
  int opcode_ = 0;
};

class PressHoldTest : public ::testing::Test, protected AgentDesktop {
 protected:
  PressHoldTest() : AgentDesktop("hold", kDelay) { agent = startAgent(); }
  ~PressHoldTest() override {
    hand.releaseAll();
    EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }))
        << "left pressed: " << std::hex << mask();
  }

  // What a selection of the display holds, as xclip reads it.
  std::string selection(const std::string& which) {
    ChildProcess xclip({{"xclip", "-o", "-selection", which}, {{"DISPLAY", server.display()}}});
    xclip.waitForExit(kPatience);
    return xclip.standardOutput();
  }

  static std::vector<std::string> linesFrom(GtkTestClient& c, size_t from,
                                            const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : c.lines()) {
      if (line.index >= from && line.text.starts_with(prefix)) found.push_back(line.text);
    }
    return found;
  }
  std::vector<std::string> buttonLines(size_t from, const std::string& widget) {
    std::vector<std::string> found;
    for (const auto& line : client.lines()) {
      if (line.index < from) continue;
      if (line.text.starts_with("press " + widget) || line.text.starts_with("release " + widget))
        found.push_back(line.text);
    }
    return found;
  }
  static std::string at(const char* what, const std::string& widget, int button, int x, int y) {
    return std::string(what) + " " + widget + " " + std::to_string(button) + " " +
           std::to_string(x) + " " + std::to_string(y);
  }
  std::pair<int, int> inText() {
    auto r = client.geometry("textview");
    return {r.x + 60, r.y + 40};
  }
  // Waits past two of the agent's samples, so that the next press is a press of its own.
  void rest() { pause(120); }
};

TEST_F(PressHoldTest, ALongPressOnSelectedTextKeepsTheSelectionAndCopyCopiesIt) {
  auto [x, y] = inText();
  hand.moveTo(x, y);
  hand.press(1);
  hand.release(1);
  rest();
  hand.keyDown("Control_L");
  hand.keyDown("a");
  hand.keyUp("a");
  hand.keyUp("Control_L");
  ASSERT_TRUE(eventually([&] { return selection("primary").size() > 1000; }))
      << "Control+A selected nothing";
  const std::string selected = selection("primary");

  size_t from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("item _Copy", kPatience, from))
      << client.process().standardOutput();
  EXPECT_EQ(buttonLines(from, "textview"),
            std::vector<std::string>{at("press", "textview", 3, x, y)});
  auto item = client.menuItems(from)["_Copy"];
  for (int step = 1; step <= 4; ++step) {
    hand.moveTo(x + (item.centerX() - x) * step / 4, y + (item.centerY() - y) * step / 4);
  }
  hand.release(1);
  ASSERT_TRUE(client.waitForLine("activate _Copy", kPatience, from));
  EXPECT_TRUE(eventually([&] { return selection("clipboard") == selected; }))
      << selection("clipboard").size() << " of " << selected.size() << " characters copied";
  EXPECT_EQ(selection("primary"), selected) << "the selection changed";
}

// Qt opens its menu at the press; "&Copy" is chosen by its key while the hand still holds. Qt 6
// reads the pointer through XInput 2.2 alone, Qt 5 through core events.
class QtPressHoldTest : public PressHoldTest,
                        public ::testing::WithParamInterface<ClientToolkit> {};

TEST_P(QtPressHoldTest, ALongPressOnSelectedTextKeepsTheSelectionAndCopyCopiesIt) {
  const ClientToolkit& qt = GetParam();
  if (!qt.built()) GTEST_SKIP() << qt.notBuilt();
  GtkTestClient q(server.display(), a11y.environment(),
                  {"--position", "640", "0", "--class", "PellumQtClient"}, qt.program);
  ASSERT_TRUE(q.waitUntilReady()) << q.process().standardError();
  auto r = q.geometry("textview");
  const int x = r.x + 60, y = r.y + 40;
  hand.moveTo(x, y);
  hand.press(1);
  hand.release(1);
  rest();
  // A client that has just come up may not be on the accessibility bus yet, and is refused
  // until it is: a few tries, each selecting anew what the refused press's click unselected.
  std::optional<GtkTestClient::Line> popup;
  std::string selected;
  size_t from = 0;
  for (int attempt = 0; attempt < 5 && !popup; ++attempt) {
    hand.keyDown("Control_L");
    hand.keyDown("a");
    hand.keyUp("a");
    hand.keyUp("Control_L");
    ASSERT_TRUE(eventually([&] { return selection("primary").size() > 1000; }))
        << "Control+A selected nothing";
    selected = selection("primary");
    from = q.lineCount();
    hand.press(1);
    popup = q.waitForLine("popup textview", 3 * kDelay, from);
    if (!popup) {
      hand.release(1);
      rest();
    }
  }
  ASSERT_TRUE(popup) << q.process().standardOutput();
  EXPECT_EQ(linesFrom(q, from, "press textview"),
            std::vector<std::string>{at("press", "textview", 3, x, y)});
  hand.keyDown("c");
  hand.keyUp("c");
  hand.release(1);
  EXPECT_TRUE(eventually([&] { return selection("clipboard") == selected; }))
      << selection("clipboard").size() << " of " << selected.size() << " characters copied";
  EXPECT_EQ(selection("primary"), selected) << "the selection changed";
}

INSTANTIATE_TEST_SUITE_P(Qt, QtPressHoldTest,
                         ::testing::Values(kClientToolkits[2], kClientToolkits[3]),
                         [](const auto& info) { return std::string(info.param.name); });

// Firefox follows a link at a primary click. A long press on one opens the link's menu and
// leaves the page where it is: its "Copy Link" (key L) copies the link.
TEST_F(PressHoldTest, InFirefoxALongPressOnALinkOpensTheLinksMenuAndFollowsNothing) {
  const std::string firefox = onPath("firefox-esr");
  if (firefox.empty()) GTEST_SKIP() << "firefox-esr is not installed (scripts/install-deps --test)";
  namespace fs = std::filesystem;
  const fs::path pages = fs::path(folder) / "pages", profile = fs::path(folder) / "firefox";
  fs::create_directories(pages);
  fs::create_directories(profile);
  std::ofstream(pages / "start.html")
      << "<!DOCTYPE html><title>Start page</title><body style='margin:0'>"
         "<a href='target.html' style='display:block;height:3000px;font-size:40px'>A link "
         "over the whole page</a>";
  std::ofstream(pages / "target.html") << "<!DOCTYPE html><title>Target page</title>Followed";
  std::ofstream(profile / "user.js")
      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
  auto environment = a11y.environment();
  environment.push_back({"DISPLAY", server.display()});
  environment.push_back({"HOME", folder});
  ChildProcess browser({{firefox, "--no-remote", "--new-instance", "--profile", profile.string(),
                         "file://" + (pages / "start.html").string()},
                        environment});
  auto window = [&] { return findWindow(hand.display(), "Start page"); };
  ASSERT_TRUE(eventually([&] { return window().has_value(); }, 60.0)) << browser.standardError();
  pause(1500);  // drawn and listening
  auto w = *window();
  const int x = w.x + 500, y = w.y + 500;  // on the link, below the browser's bars
  hand.moveTo(x, y);
  hand.press(1);
  // The menu is open once the secondary button is down; Firefox draws it a moment later.
  ASSERT_TRUE(eventually([&] { return (mask() & Button3Mask) != 0; }, kDelay + kPatience));
  pause(700);
  hand.keyDown("l");
  hand.keyUp("l");
  hand.release(1);
  const std::string link = "file://" + (pages / "target.html").string();
  EXPECT_TRUE(eventually([&] { return selection("clipboard") == link; }))
      << "clipboard: " << selection("clipboard");
  pause(500);
  EXPECT_FALSE(findWindow(hand.display(), "Target page")) << "the link was followed";
  EXPECT_TRUE(window()) << "the page changed";
  browser.stop();
}

// A press that the agent refuses at its start reaches the control while the hand still holds
// it, long before the delay: a scroll bar pages and repeats, a button shows itself pressed.
TEST_F(PressHoldTest, ARefusedPressReachesTheControlWhileStillHeld) {
  auto text = client.geometry("textview");
  auto scrolled = client.geometry("scrolled");
  struct Spot {
    const char* widget;
    int x, y;
  };
  auto button = client.geometry("button");
  for (const Spot& spot :
       {Spot{"button", button.centerX(), button.centerY()},
        Spot{"vscrollbar", (text.x + text.width + scrolled.x + scrolled.width) / 2,
             text.y + text.height / 2}}) {
    SCOPED_TRACE(spot.widget);
    size_t from = client.lineCount();
    hand.moveTo(spot.x, spot.y);
    int64_t pressed = nowMicros();
    hand.press(1);
    auto press = client.waitForLine("press " + std::string(spot.widget) + " 1", kPatience, from);
    ASSERT_TRUE(press) << client.process().standardOutput();
    EXPECT_LT(press->micros - pressed, kDelay * 1e6 / 2) << "held until late";
    hand.release(1);
    ASSERT_TRUE(client.waitForLine("release " + std::string(spot.widget) + " 1", kPatience, from));
    EXPECT_FALSE(client.findLine("popup", from));
    rest();
  }
}

// With a left-handed map the primary is the physical right button: its presses are the ones
// held, and the secondary that the agent posts is the physical left one's meaning.
TEST_F(PressHoldTest, WithALeftHandedMapThePrimaryIsHeldAndAClickAndALongPressWork) {
  unsigned char map[32];
  int count = XGetPointerMapping(hand.display(), map, sizeof map);
  ASSERT_GE(count, 3);
  std::swap(map[0], map[2]);
  ASSERT_EQ(XSetPointerMapping(hand.display(), map, count), MappingSuccess);
  auto [x, y] = inText();
  hand.moveTo(x, y);
  size_t from = client.lineCount();
  hand.press(3);
  pause(30);
  hand.release(3);
  EXPECT_TRUE(eventually(
      [&] {
        return buttonLines(from, "textview") ==
               std::vector<std::string>{at("press", "textview", 1, x, y),
                                        at("release", "textview", 1, x, y)};
      },
      2.0))
      << ::testing::PrintToString(buttonLines(from, "textview"));
  rest();
  from = client.lineCount();
  hand.press(3);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from))
      << client.process().standardOutput();
  EXPECT_EQ(buttonLines(from, "textview"),
            std::vector<std::string>{at("press", "textview", 3, x, y)});
  hand.release(3);
  EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
  std::swap(map[0], map[2]);
  EXPECT_TRUE(
      eventually([&] { return XSetPointerMapping(hand.display(), map, count) == MappingSuccess; }));
}

// A client without its accessibility bridge: the agent cannot see its controls and clicks over
// them, as it would over any control that the refusal misses.
TEST_F(PressHoldTest, AControlThatTheRefusalMissesIsNotActivatedByALongPress) {
  GtkTestClient bare(server.display(), {{"NO_AT_BRIDGE", "1"}},
                     {"--class", "Bare", "--position", "700", "0"});
  ASSERT_TRUE(bare.waitUntilReady());
  for (const char* widget : {"button", "check"}) {
    SCOPED_TRACE(widget);
    auto r = bare.geometry(widget);
    size_t from = bare.lineCount();
    hand.moveTo(r.centerX(), r.centerY());
    hand.press(1);
    ASSERT_TRUE(eventually([&] { return (mask() & Button3Mask) != 0; }, kDelay + kPatience))
        << "no secondary click";
    pause(200);
    hand.release(1);
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    pause(200);
    XSync(hand.display(), False);
    EXPECT_EQ(linesFrom(bare, from, "clicked"), std::vector<std::string>{});
    EXPECT_EQ(linesFrom(bare, from, "toggled"), std::vector<std::string>{});
    EXPECT_EQ(linesFrom(bare, from, "press " + std::string(widget) + " 1"),
              std::vector<std::string>{});
    rest();
  }
  // The same controls still work by a click.
  auto r = bare.geometry("check");
  size_t from = bare.lineCount();
  hand.moveTo(r.centerX(), r.centerY());
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(bare.waitForLine("toggled check", kPatience, from));
}

// Tk tells AT-SPI nothing, and GTK 2 nothing without its bridge module: the agent cannot see
// their controls, and a long press on one is its secondary click, as the user guide says. The
// control is not activated.
TEST_F(PressHoldTest, OverTkAndBareGtk2ControlsALongPressIsTheSecondaryClick) {
  const std::string script = folder + "/button.tcl";
  std::ofstream(script) << "wm geometry . 200x100+700+0\n"
                           "button .b -text Tk -command {puts {clicked button}; flush stdout}\n"
                           "bind .b <ButtonPress> {puts {press button %b}; flush stdout}\n"
                           "pack .b -fill both -expand 1\n"
                           "after 300 {puts ready; flush stdout}\n";
  ChildProcess tk({{"wish", script}, {{"DISPLAY", server.display()}}});
  std::optional<GtkTestClient> gtk2;
  if (PELLUM_TEST_CLIENT_GTK2[0] != '\0') {
    gtk2.emplace(server.display(), GtkTestClient::Environment{{"NO_AT_BRIDGE", "1"}},
                 std::vector<std::string>{"--class", "Bare2", "--position", "700", "200"},
                 PELLUM_TEST_CLIENT_GTK2);
    ASSERT_TRUE(gtk2->waitUntilReady()) << gtk2->process().standardError();
  }
  ASSERT_TRUE(eventually([&] { return tk.standardOutput().find("ready") != std::string::npos; }))
      << tk.standardError();
  struct Control {
    std::string name;
    std::function<std::string()> output;
    int x, y;
  };
  std::vector<Control> controls = {{"Tk", [&] { return tk.standardOutput(); }, 800, 50}};
  if (gtk2) {
    auto r = gtk2->geometry("button");
    controls.push_back(
        {"GTK 2", [&] { return gtk2->process().standardOutput(); }, r.centerX(), r.centerY()});
  }
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    const size_t from = c.output().size();
    auto since = [&] { return c.output().substr(from); };
    hand.moveTo(c.x, c.y);
    rest();
    hand.press(1);
    EXPECT_TRUE(eventually([&] { return since().find("press button 3") != std::string::npos; },
                           kDelay + kPatience))
        << since();
    hand.release(1);
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    pause(200);
    EXPECT_EQ(since().find("press button 1"), std::string::npos) << since();
    EXPECT_EQ(since().find("clicked"), std::string::npos) << since();
    rest();
  }
  if (!gtk2) GTEST_SKIP() << "the GTK 2 test client was not built (install libgtk2.0-dev)";
}

// With its bridge module loaded, GTK 2 tells AT-SPI about its controls: a long press on its
// button reaches the button while held, as a click.
TEST_F(PressHoldTest, OverAGtk2ControlWithItsBridgeALongPressIsRefused) {
  if (PELLUM_TEST_CLIENT_GTK2[0] == '\0')
    GTEST_SKIP() << "the GTK 2 test client was not built (install libgtk2.0-dev)";
  if (access("/usr/lib/x86_64-linux-gnu/gtk-2.0/modules/libatk-bridge.so", F_OK) != 0)
    GTEST_SKIP() << "GTK 2's accessibility bridge is not installed (libatk-adaptor)";
  auto environment = a11y.environment();
  environment.push_back({"GTK_MODULES", "gail:atk-bridge"});
  GtkTestClient gtk2(server.display(), environment,
                     {"--class", "Bridged2", "--position", "700", "200"}, PELLUM_TEST_CLIENT_GTK2);
  ASSERT_TRUE(gtk2.waitUntilReady()) << gtk2.process().standardError();
  auto r = gtk2.geometry("button");
  hand.moveTo(r.centerX(), r.centerY());
  rest();
  // A client that has just come up may not be on the accessibility bus yet: a few tries.
  std::optional<GtkTestClient::Line> pressed;
  size_t from = 0;
  for (int attempt = 0; attempt < 5 && !pressed; ++attempt) {
    from = gtk2.lineCount();
    hand.press(1);
    pressed = gtk2.waitForLine("press button 1", 2 * kDelay, from);
    hand.release(1);
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    rest();
  }
  ASSERT_TRUE(pressed) << gtk2.process().standardOutput();
  EXPECT_TRUE(gtk2.waitForLine("clicked button", kPatience, from));
  EXPECT_FALSE(gtk2.findLine("press button 3", from)) << gtk2.process().standardOutput();
}

TEST_F(PressHoldTest, ShortDoubleAndTripleClicksAndADragSelectReachTheTextAsMade) {
  auto [x, y] = inText();
  hand.moveTo(x, y);
  for (int clicks = 1; clicks <= 3; ++clicks) {
    SCOPED_TRACE(clicks);
    size_t from = client.lineCount();
    std::vector<std::string> expected;
    for (int i = 0; i < clicks; ++i) {
      // 40 ms between clicks, quicker than a hand; 30 ms down.
      if (i > 0) pause(40);
      hand.press(1);
      pause(30);
      hand.release(1);
      expected.push_back(at("press", "textview", 1, x, y));
      expected.push_back(at("release", "textview", 1, x, y));
    }
    EXPECT_TRUE(eventually([&] { return buttonLines(from, "textview") == expected; }, 2.0))
        << ::testing::PrintToString(buttonLines(from, "textview"));
    pause(600);  // past the double-click time
  }
  // A double click selects a word and a triple click the line: what GTK made of them.
  EXPECT_EQ(selection("primary"), "Line 3 of some text to select and copy.");

  // A click clears the selection, so that the drag selects rather than drags the text away.
  hand.press(1);
  hand.release(1);
  pause(600);
  size_t from = client.lineCount();
  hand.press(1);
  for (int step = 1; step <= 10; ++step) hand.moveTo(x + 20 * step, y + 4 * step);
  hand.release(1);
  EXPECT_TRUE(eventually([&] {
    auto lines = buttonLines(from, "textview");
    return lines.size() == 2 && lines[0] == at("press", "textview", 1, x, y) &&
           lines[1] == at("release", "textview", 1, x + 200, y + 40);
  })) << ::testing::PrintToString(buttonLines(from, "textview"));
  // From the press's spot in one line to the release's two lines down.
  EXPECT_TRUE(eventually([&] {
    std::string selected = selection("primary");
    return !selected.starts_with("Line") &&
           selected.find("\nLine 4 of some text to select and copy.\nLine 5") != std::string::npos;
  })) << selection("primary");
}

TEST_F(PressHoldTest, OtherClientsXTestPressesGoThroughAtOnce) {
  auto [x, y] = inText();
  XTestPresser tool(server.display());
  tool.moveTo(x, y);
  size_t from = client.lineCount();
  tool.press(1);
  tool.release(1);
  EXPECT_TRUE(eventually(
      [&] {
        return buttonLines(from, "textview") ==
               std::vector<std::string>{at("press", "textview", 1, x, y),
                                        at("release", "textview", 1, x, y)};
      },
      2.0))
      << ::testing::PrintToString(buttonLines(from, "textview"));
}

// A stopped agent cannot hand a press on: its watcher child does, once the agent has shown no
// sign of life for its bound, and the pointer is free again.
TEST_F(PressHoldTest, APressHeldWhenTheAgentStopsReachesTheApplicationWithinTheBound) {
  auto [x, y] = inText();
  hand.moveTo(x, y);
  size_t from = client.lineCount();
  agent->sendSignal(SIGSTOP);
  int64_t pressed = nowMicros();
  hand.press(1);
  auto press = client.waitForLine("press textview 1", kPatience, from);
  ASSERT_TRUE(press) << client.process().standardOutput();
  EXPECT_LT(press->micros - pressed, 1'300'000) << "held past the bound";
  hand.release(1);
  ASSERT_TRUE(client.waitForLine("release textview 1", kPatience, from));
  rest();
  // Clicks are clicks while it stays stopped.
  from = client.lineCount();
  hand.press(1);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("release textview 1", kPatience, from));

  agent->sendSignal(SIGCONT);
  rest();
  from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from))
      << client.process().standardOutput();
  EXPECT_EQ(buttonLines(from, "textview"),
            std::vector<std::string>{at("press", "textview", 3, x, y)});
  hand.release(1);
}

// Whichever events a client selects, a long press gives it the secondary press while the hand
// holds, and no primary press from the user's device or the master. A client that selects the
// slaves' events too would otherwise take the physical slave's press, and an implicit grab of the
// slave with it; the hold then lasted until the user's release and swallowed the secondary press.
TEST_F(PressHoldTest, EveryWayOfSelectingThePointerGetsTheSecondaryPressWhileHeld) {
  const int mouse = hand.mouseDeviceId();
  int master = 0, count = 0;
  if (XIDeviceInfo* info = XIQueryDevice(hand.display(), mouse, &count)) {
    if (count > 0) master = info[0].attachment;
    XIFreeDeviceInfo(info);
  }
  const std::map<int, std::string> names = {{mouse, "the mouse"}, {master, "the master"}};
  const struct {
    const char* name;
    SelectingWindow::Selection selection;
    bool leftHanded;  // the hand's button 3 is the primary
  } kCases[] = {{"core events", SelectingWindow::kCore, false},
                {"the masters' XInput2 events", SelectingWindow::kMasters, false},
                {"every device's XInput2 events", SelectingWindow::kAllDevices, false},
                {"every device's, left-handed", SelectingWindow::kAllDevices, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unsigned char map[32];
    const int buttons = XGetPointerMapping(hand.display(), map, sizeof map);
    ASSERT_GE(buttons, 3);
    if (c.leftHanded) {
      std::swap(map[0], map[2]);
      ASSERT_EQ(XSetPointerMapping(hand.display(), map, buttons), MappingSuccess);
    }
    const int physical = c.leftHanded ? 3 : 1;
    SelectingWindow w(server.display(), c.selection, 700, 560);
    hand.moveTo(800, 660);
    rest();
    w.presses(names);
    hand.press(physical);
    std::vector<std::string> seen;
    auto has = [&](const std::string& press) {
      auto more = w.presses(names);
      seen.insert(seen.end(), more.begin(), more.end());
      return std::find(seen.begin(), seen.end(), press) != seen.end();
    };
    const std::string secondary =
        c.selection == SelectingWindow::kCore ? "press 3 core" : "press 3 from the master";
    EXPECT_TRUE(eventually([&] { return has(secondary); }, kDelay + kPatience))
        << ::testing::PrintToString(seen);
    EXPECT_TRUE(eventually([&] { return (mask() & Button1Mask) == 0; }))
        << "the primary is still down for clients";
    // The mouse's own events carry its own button; the master's, the primary.
    for (const std::string& primary :
         std::vector<std::string>{"press 1 core", "press 1 from the master",
                                  "press " + std::to_string(physical) + " from the mouse"})
      EXPECT_FALSE(has(primary)) << ::testing::PrintToString(seen);
    hand.release(physical);
    rest();
    if (c.leftHanded) {
      std::swap(map[0], map[2]);
      XSetPointerMapping(hand.display(), map, buttons);
    }
  }
}

// Under a window manager: a drag of the title bar moves the window, as without the agent.
TEST_F(PressHoldTest, UnderAWindowManagerATitleBarDragMovesTheWindow) {
  ChildProcess openbox({{"openbox", "--sm-disable"}, {{"DISPLAY", server.display()}}});
  Display* d = hand.display();
  // Where the client's window (named by its title) sits on the root window.
  auto contentOrigin = [&] {
    std::optional<std::pair<int, int>> found;
    auto windows = viewableWindowsTitled(d, "Pellum test client");
    if (!windows.empty()) found = std::make_pair(windows.front().x, windows.front().y);
    return found;
  };
  // Reparented into a frame, and placed: the content sits below the title bar, and stays.
  std::optional<std::pair<int, int>> last;
  ASSERT_TRUE(eventually([&] {
    auto o = contentOrigin();
    bool settled = o && o->second > 5 && o == last;
    last = o;
    pause(100);
    return settled;
  })) << "no frame";
  auto before = *contentOrigin();
  int x = before.first + 200, y = before.second - 8;  // on the title bar
  hand.moveTo(x, y);
  hand.press(1);
  for (int step = 1; step <= 10; ++step) {
    pause(10);
    hand.moveTo(x + 15 * step, y + 10 * step);
  }
  pause(50);
  hand.release(1);
  EXPECT_TRUE(eventually([&] {
    auto o = contentOrigin();
    return o && o->first == before.first + 150 && o->second == before.second + 100;
  })) << contentOrigin()->first
      << "," << contentOrigin()->second << " from " << before.first << "," << before.second;
  openbox.stop();
}

// A press that lands while another client holds the pointer grabbed (here the open menu of a
// client, which the press closes) went to that grab: it is never the agent's to click.
TEST_F(PressHoldTest, APressThatAnotherClientsGrabTakesNeverBecomesAClick) {
  auto [x, y] = inText();
  XTestPresser tool(server.display());
  tool.moveTo(x, y);
  size_t from = client.lineCount();
  tool.press(3);
  tool.release(3);
  ASSERT_TRUE(client.waitForLine("item ", kPatience, from)) << client.process().standardOutput();
  auto entry = client.geometry("entry");
  hand.moveTo(entry.centerX(), entry.centerY());
  from = client.lineCount();
  hand.press(1);
  EXPECT_TRUE(client.waitForLine("menu closed", kPatience, from));
  pause(static_cast<int>(kDelay * 1000) + 700);
  EXPECT_FALSE(client.waitForLine("popup", 0.0, from)) << client.process().standardOutput();
  EXPECT_EQ(mask() & kButtons, unsigned{Button1Mask});
  hand.release(1);
  EXPECT_FALSE(client.waitForLine("press entry 3", 0.3, from));
  // The next long press is the agent's again.
  rest();
  from = client.lineCount();
  hand.press(1);
  EXPECT_TRUE(client.waitForLine("popup entry", kPatience, from))
      << client.process().standardOutput();
  hand.release(1);
}

// The press holder is a program of its own, run afresh (never a copy of the agent, whose
// threads a fork would leave half-way), alone in its process group: a stop of the agent's group
// (Ctrl-Z in the terminal that started it) leaves the holder free to hand presses on.
TEST_F(PressHoldTest, TheHolderIsAProgramOfItsOwnOutsideTheAgentsProcessGroup) {
  pid_t holder = pressHolderOf(agent->pid());
  ASSERT_NE(holder, 0);
  EXPECT_EQ(getpgid(holder), holder);
  EXPECT_NE(getpgid(holder), getpgid(agent->pid()));
  std::string proc = "/proc/" + std::to_string(holder);
  std::ifstream cmdline(proc + "/cmdline");
  std::string argv((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(argv.find(std::string("--watch\0", 8)), std::string::npos) << argv;
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"),
            std::filesystem::read_symlink("/proc/" + std::to_string(agent->pid()) + "/exe"));
  size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    ++threads;
  }
  EXPECT_EQ(threads, 1u);
}

// The holder stopped or killed 0.1 s into a press. The agent ends a holder that does not answer
// within its bound, and starts another; the press that the lost one held reached no client, and
// is made up while the user holds it. The pointer never stays frozen, and a press let go of
// before the delay never becomes a secondary click.
struct HolderFault {
  int signal;
  bool heldToTheMenu;
};
void PrintTo(const HolderFault& f, std::ostream* out) {
  *out << sigabbrev_np(f.signal) << (f.heldToTheMenu ? " held" : " let go");
}
class LostHolderTest : public PressHoldTest, public ::testing::WithParamInterface<HolderFault> {};

TEST_P(LostHolderTest, ThePointerGoesOnAndThePressReachesTheApplication) {
  auto [x, y] = inText();
  hand.moveTo(x, y);
  pid_t holder = pressHolderOf(agent->pid());
  ASSERT_NE(holder, 0);
  size_t from = client.lineCount();
  hand.press(1);
  int64_t pressed = nowMicros();
  pause(100);
  kill(holder, GetParam().signal);
  int64_t faulted = nowMicros();
  if (GetParam().heldToTheMenu) {
    auto popup = client.waitForLine("popup textview", kPatience, from);
    ASSERT_TRUE(popup) << client.process().standardOutput();
    EXPECT_LT(popup->micros - pressed, 1'500'000);
    // The press that the holder held, made up, then ended for the secondary click.
    EXPECT_EQ(buttonLines(from, "textview"),
              (std::vector<std::string>{at("press", "textview", 1, x, y),
                                        at("release", "textview", 1, x, y),
                                        at("press", "textview", 3, x, y)}));
    EXPECT_EQ(mask() & kButtons, unsigned{Button3Mask});
    hand.release(1);
    EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    hand.press(1);
    hand.release(1);
    ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
  } else {
    pause(150);
    hand.release(1);
    hand.moveTo(x + 40, y);
    // The pointer follows the hand again within the holder's bound and its replacement.
    auto at40 = [&] {
      Window root = None, child = None;
      int rootX = 0, rootY = 0, winX = 0, winY = 0;
      unsigned int m = 0;
      XQueryPointer(hand.display(), DefaultRootWindow(hand.display()), &root, &child, &rootX,
                    &rootY, &winX, &winY, &m);
      return rootX == x + 40 && (m & kButtons) == 0;
    };
    EXPECT_TRUE(eventually(at40, 1.4)) << "the pointer stays frozen";
    RecordProperty("pointer_free_after_the_fault_ms",
                   std::to_string((nowMicros() - faulted) / 1000));
    pause(static_cast<int>(kDelay * 1000) + 300);
    auto lines = buttonLines(from, "textview");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), at("press", "textview", 3, x, y)), 0)
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(client.waitForLine("popup", 0.0, from));
    if (GetParam().signal == SIGKILL) {
      // Held when it was killed, with the button still down: made up, then released.
      EXPECT_EQ(lines, (std::vector<std::string>{at("press", "textview", 1, x, y),
                                                 at("release", "textview", 1, x, y)}));
    }
  }
  hand.moveTo(x, y);
  // Another holder took its place: a long press is a menu again, with no primary press seen.
  pid_t next = 0;
  ASSERT_TRUE(eventually([&] {
    next = pressHolderOf(agent->pid());
    return next != 0 && next != holder;
  })) << "not replaced";
  EXPECT_NE(kill(holder, 0), 0) << "the lost holder is still there";
  rest();
  from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from))
      << client.process().standardOutput();
  EXPECT_EQ(buttonLines(from, "textview"),
            std::vector<std::string>{at("press", "textview", 3, x, y)});
  hand.release(1);
}

INSTANTIATE_TEST_SUITE_P(Faults, LostHolderTest,
                         ::testing::Values(HolderFault{SIGSTOP, false}, HolderFault{SIGSTOP, true},
                                           HolderFault{SIGKILL, false}, HolderFault{SIGKILL, true}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.signal)) +
                                  (info.param.heldToTheMenu ? "HeldToTheMenu" : "LetGoEarly");
                         });

// The agent ended cleanly during a press it holds (the quit request, or a signal that ends it
// as the quit request does): the application gets the press as the agent goes, and its release
// at the user's let-go. Signal 0 stands for the quit request.
class LeavingDuringAPressTest : public PressHoldTest, public ::testing::WithParamInterface<int> {
 protected:
  void end() {
    if (GetParam() != 0) {
      agent->sendSignal(GetParam());
      return;
    }
    ChildProcess send(
        {{"dbus-send", "--bus=" + bus.address(), "--type=signal",
          "/org/pellum/DistributedNotifications", "org.pellum.DistributedNotifications.Posted",
          "string:KVX_PellumMustQuitNotification"}});
    EXPECT_EQ(send.waitForExit(kPatience), 0) << send.standardError();
  }
};

TEST_P(LeavingDuringAPressTest, TheApplicationGetsThePressAndItsRelease) {
  auto [x, y] = inText();
  hand.moveTo(x, y);
  size_t from = client.lineCount();
  hand.press(1);
  pause(100);
  end();
  EXPECT_EQ(agent->waitForExit(kPatience), 0) << agent->standardError();
  EXPECT_TRUE(client.waitForLine("press textview 1", 2.0, from))
      << client.process().standardOutput();
  pause(1100);
  EXPECT_EQ(buttonLines(from, "textview"),
            std::vector<std::string>{at("press", "textview", 1, x, y)});
  hand.release(1);
  EXPECT_TRUE(eventually([&] {
    return buttonLines(from, "textview") ==
           std::vector<std::string>{at("press", "textview", 1, x, y),
                                    at("release", "textview", 1, x, y)};
  })) << ::testing::PrintToString(buttonLines(from, "textview"));
}

INSTANTIATE_TEST_SUITE_P(Signals, LeavingDuringAPressTest,
                         ::testing::Values(0, SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
                           return info.param == 0 ? std::string("QuitRequest")
                                                  : std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace pellum::test
