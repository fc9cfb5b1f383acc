// The X11 posting backend on its own, against Xvfb, the GTK test client and the test hand: the
// posted sequences of the two click approaches, what clients get of them, and what is left
// pressed afterwards.

#include "platform/linux/X11EventPosting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/XvfbFixture.h"
#include "platform/linux/X11MouseService.h"
#include "support/GtkTestClient.h"
#include "support/TestHand.h"

// Xlib last: its macros clash with the platform's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pellum::test {
namespace {

using lnx::X11EventPosting;
using lnx::X11MouseService;

constexpr uint16_t kControl = 59;
constexpr double kPatience = 10.0;

class X11EventPostingTest : public XvfbTest {
 protected:
  X11EventPostingTest() {
    if (!client.waitUntilReady()) {
      throw std::runtime_error("the test client did not come up: " +
                               client.process().standardError());
    }
  }
  ~X11EventPostingTest() override {
    hand.releaseAll();
    // Nothing stays pressed, whatever a test did.
    EXPECT_EQ(mask() & kButtons, 0u);
  }

  static constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;
  // The core pointer's buttons and modifiers, as clients see them.
  unsigned mask() { return hand.corePointerMask(); }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned m;
    XQueryPointer(hand.display(), DefaultRootWindow(hand.display()), &root, &child, &rx, &ry, &wx,
                  &wy, &m);
    return {rx, ry};
  }
  // The hardware state the tracker reads, once the server has sent what it has.
  uint32_t hardware() {
    session->sync();
    return mouse.currentButtonState();
  }
  // The client's lines from `from` on, with a prefix.
  std::vector<std::string> linesFrom(size_t from, const std::string& prefix = "") {
    std::vector<std::string> found;
    for (const auto& line : client.lines()) {
      if (line.index >= from && line.text.starts_with(prefix)) found.push_back(line.text);
    }
    return found;
  }
  void setCoreMap(std::vector<unsigned char> map) {
    unsigned char current[256];
    int count = XGetPointerMapping(hand.display(), current, 256);
    for (int i = static_cast<int>(map.size()); i < count; ++i) map.push_back(current[i]);
    ASSERT_EQ(XSetPointerMapping(hand.display(), map.data(), count), MappingSuccess);
  }

  GtkTestClient client{server.display(), {{"NO_AT_BRIDGE", "1"}}};
  TestHand hand{server.display()};
  X11MouseService mouse{*session};
  X11EventPosting posting{*session};
};

struct Handedness {
  const char* name;
  std::vector<unsigned char> coreMap;
  int primaryFinger;  // the hand's physical button that is the primary
};

TEST_F(X11EventPostingTest, RightClickApproachOpensTheMenuWhileTheUserHoldsTheButton) {
  for (const Handedness& h :
       {Handedness{"right-handed", {1, 2, 3}, 1}, Handedness{"left-handed", {3, 2, 1}, 3}}) {
    SCOPED_TRACE(h.name);
    setCoreMap(h.coreMap);
    auto text = client.geometry("textview");
    const int x = text.x + 60, y = text.y + 40;
    hand.moveTo(x, y);
    size_t from = client.lineCount();
    hand.press(h.primaryFinger);
    ASSERT_TRUE(client.waitForLine("press textview 1", kPatience, from));
    ASSERT_EQ(hardware(), 1u);

    posting.postKeyboardEvent(0, kControl, true);
    posting.postMouseEvent({float(x), float(y)}, true, 2, true, true);
    EXPECT_EQ(hardware(), 1u) << "our own XTest and grab are not the user's";
    posting.postMouseEvent({float(x + 2), float(y)}, true, 2, true, true);
    posting.postKeyboardEvent(0, kControl, false);

    // The primary press ended, and a secondary one is under way at the pointer.
    ASSERT_TRUE(client.waitForLine("popup textview", kPatience, from));
    EXPECT_EQ(linesFrom(from, "press textview"),
              (std::vector<std::string>{
                  "press textview 1 " + std::to_string(x) + " " + std::to_string(y),
                  "press textview 3 " + std::to_string(x) + " " + std::to_string(y)}));
    EXPECT_EQ(linesFrom(from, "release textview"),
              std::vector<std::string>{"release textview 1 " + std::to_string(x) + " " +
                                       std::to_string(y)});
    EXPECT_EQ(linesFrom(from, "modifiers press textview 3"),
              std::vector<std::string>{"modifiers press textview 3 control"});
    EXPECT_EQ(mask() & kButtons, Button3Mask);
    EXPECT_EQ(pointer(), std::make_pair(x + 2, y));
    EXPECT_EQ(hardware(), 1u);

    // The cursor follows the hand, whose release reaches no client: the secondary is still down.
    hand.moveTo(x - 30, y - 20);
    EXPECT_EQ(pointer(), std::make_pair(x - 30, y - 20));
    size_t beforeRelease = client.lineCount();
    hand.release(h.primaryFinger);
    EXPECT_EQ(hardware(), 0u);
    EXPECT_EQ(mask() & kButtons, Button3Mask);

    posting.postMouseEvent({float(x - 30), float(y - 20)}, true, 2, false, false);
    EXPECT_EQ(mask() & kButtons, 0u);
    EXPECT_TRUE(posting.heldButtons().empty());
    EXPECT_TRUE(posting.heldKeys().empty());
    for (const auto& line : linesFrom(beforeRelease)) {
      EXPECT_FALSE(line.starts_with("release textview 1")) << line;
      EXPECT_FALSE(line.starts_with("activate")) << line;
    }
    // The menu, still open, takes a click of the hand.
    ASSERT_TRUE(client.waitForLine("item Select", kPatience, from));
    auto items = client.menuItems(from);
    ASSERT_EQ(items.count("Select _All"), 1u) << client.process().standardOutput();
    auto item = items["Select _All"];
    hand.moveTo(item.centerX(), item.centerY());
    hand.press(1);
    hand.release(1);
    EXPECT_TRUE(client.waitForLine("activate Select _All", kPatience, beforeRelease));
    EXPECT_TRUE(client.waitForLine("menu closed textview", kPatience, beforeRelease));
  }
}

TEST_F(X11EventPostingTest, ControlClickApproachGivesAPrimaryClickWithControlHeld) {
  auto button = client.geometry("button");
  const int x = button.centerX(), y = button.centerY();
  hand.moveTo(x, y);
  size_t from = client.lineCount();
  hand.press(1);
  ASSERT_TRUE(client.waitForLine("press button 1", kPatience, from));

  const CGPoint p{float(x), float(y)};
  posting.postMouseEvent(p, true, 2, false, false);
  size_t afterEnd = client.lineCount();
  ASSERT_TRUE(client.waitForLine("release button 1", kPatience, from))
      << "the user's press is reported ended first";
  posting.postKeyboardEvent(0, kControl, true);
  posting.postMouseEvent(p, true, 2, true, false);
  posting.postMouseEvent(p, true, 2, false, false);
  posting.postKeyboardEvent(0, kControl, false);
  EXPECT_EQ(hardware(), 1u);
  EXPECT_EQ(mask() & (kButtons | ControlMask), 0u) << "the hand still holds its button";

  ASSERT_TRUE(client.waitForLine("modifiers release button 1 control", kPatience, afterEnd));
  auto clicked = client.waitForLine("clicked button", kPatience, afterEnd);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(linesFrom(from, "modifiers"),
            (std::vector<std::string>{"modifiers press button 1 control",
                                      "modifiers release button 1 control"}));
  // The user's real release needs no counterpart, and gives none.
  size_t beforeRelease = client.lineCount();
  hand.release(1);
  EXPECT_EQ(hardware(), 0u);
  XSync(hand.display(), False);
  EXPECT_TRUE(linesFrom(beforeRelease, "release").empty());
}

TEST_F(X11EventPostingTest, TheFirstBothUpReleasesWhatAKilledPosterLeftDown) {
  // A client that pressed and went away without releasing, as an agent killed outright does.
  Display* killed = XOpenDisplay(server.display().c_str());
  ASSERT_NE(killed, nullptr);
  XTestFakeButtonEvent(killed, 3, True, CurrentTime);
  XTestFakeKeyEvent(killed, XKeysymToKeycode(killed, XStringToKeysym("Control_L")), True,
                    CurrentTime);
  XCloseDisplay(killed);
  ASSERT_EQ(mask() & (kButtons | ControlMask), Button3Mask | ControlMask);

  posting.postMouseEvent({0, 0}, false, 2, false, false);
  EXPECT_EQ(mask() & (kButtons | ControlMask), 0u);
}

TEST_F(X11EventPostingTest, LetsGoOfItsButtonsWhenItGoes) {
  auto text = client.geometry("textview");
  hand.moveTo(text.x + 50, text.y + 50);
  hand.press(1);
  {
    X11EventPosting other(*session);
    other.postKeyboardEvent(0, kControl, true);
    other.postMouseEvent({float(text.x + 50), float(text.y + 50)}, true, 2, true, true);
    EXPECT_EQ(mask() & (kButtons | ControlMask), Button3Mask | ControlMask);
  }
  EXPECT_EQ(mask() & (kButtons | ControlMask), 0u);
  EXPECT_EQ(hardware(), 1u);
}

}  // namespace
}  // namespace pellum::test
