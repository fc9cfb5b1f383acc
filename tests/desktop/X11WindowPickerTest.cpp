// Picking a window with the pointer on a real X server: a GTK client, the test hand's clicks
// and keys, a frame around the client as a reparenting window manager makes one, and another
// client that holds the pointer.

#include <gtest/gtest.h>

#include <optional>

#include "desktop/XvfbFixture.h"
#include "platform/linux/X11WindowPicker.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/TestHand.h"
#include "support/WindowsOfClass.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pellum::test {
namespace {

class X11WindowPickerTest : public XvfbTest {
 protected:
  X11WindowPickerTest()
      : client(server.display(), {{"NO_AT_BRIDGE", "1"}}, {"--class", "Picked-Class"}),
        other(XOpenDisplay(server.display().c_str())) {}
  ~X11WindowPickerTest() override {
    hand.reset();
    if (other != nullptr) XCloseDisplay(other);
  }
  void SetUp() override {
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(client.waitUntilReady()) << client.process().standardError();
    hand.emplace(server.display());
  }

  // Starts a pick and answers a place for its outcome, filled once it ends.
  std::shared_ptr<std::optional<WindowPick>> pick() {
    auto outcome = std::make_shared<std::optional<WindowPick>>();
    picker.pickWindow([outcome](const WindowPick& p) { *outcome = p; });
    return outcome;
  }
  bool ends(const std::shared_ptr<std::optional<WindowPick>>& outcome) {
    return eventuallyTurningGLib([&] { return outcome->has_value(); }, 10);
  }
  void clickAt(int x, int y, int button = 1) {
    hand->moveTo(x, y);
    hand->press(button);
    hand->release(button);
  }
  // The client's own top-level window, the one with its WM_CLASS.
  Window clientWindow() {
    auto windows = viewableWindowsOfClass(other, "Picked-Class");
    return windows.empty() ? 0 : windows.front();
  }

  GtkTestClient client;
  Display* other;
  std::optional<TestHand> hand;
  unsigned long ownWindow = 0;
  lnx::X11WindowPicker picker{*session, [this](unsigned long w) { return w == ownWindow; }};
};

TEST_F(X11WindowPickerTest, TheClickedWindowGivesItsClassAndTheClickNeverReachesIt) {
  auto view = client.geometry("textview");
  size_t from = client.lineCount();
  auto outcome = pick();
  clickAt(view.centerX(), view.centerY());
  ASSERT_TRUE(ends(outcome));
  EXPECT_EQ((*outcome)->result, WindowPick::Result::picked);
  EXPECT_EQ((*outcome)->applicationName, "Picked-Class");
  EXPECT_FALSE(client.waitForLine("press textview", 0.5, from)) << "the pick's press got through";
  EXPECT_FALSE(client.findLine("release textview", from));
  // The grab is over: the next click is the client's again.
  clickAt(view.centerX(), view.centerY());
  EXPECT_TRUE(client.waitForLine("press textview 1", 5, from));
}

TEST_F(X11WindowPickerTest, InAWindowManagersFrameTheClientWindowBelowItGivesTheClass) {
  Window window = clientWindow();
  ASSERT_NE(window, 0u);
  // A frame as a reparenting manager makes it: the client inside, with WM_STATE, a border of
  // the frame's own around it.
  Window frame =
      XCreateSimpleWindow(other, DefaultRootWindow(other), 300, 300, 400, 300, 0, 0, 0x808080);
  XReparentWindow(other, window, frame, 10, 30);
  long state[2] = {1, 0};
  Atom wmState = XInternAtom(other, "WM_STATE", False);
  XChangeProperty(other, window, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(state), 2);
  XMapRaised(other, frame);
  XSync(other, False);
  for (auto [x, y] : {std::pair{305, 310}, std::pair{400, 400}}) {
    SCOPED_TRACE(x);
    auto outcome = pick();
    clickAt(x, y);  // on the frame's title strip, then on the client inside
    ASSERT_TRUE(ends(outcome));
    EXPECT_EQ((*outcome)->result, WindowPick::Result::picked);
    EXPECT_EQ((*outcome)->applicationName, "Picked-Class");
  }
}

TEST_F(X11WindowPickerTest, EscapeOurOwnWindowAndTheBareRootPickNoApplication) {
  auto view = client.geometry("textview");
  // Escape over the window cancels.
  auto outcome = pick();
  hand->moveTo(view.centerX(), view.centerY());
  XSync(other, False);
  hand->keyDown("Escape");
  hand->keyUp("Escape");
  ASSERT_TRUE(ends(outcome));
  EXPECT_EQ((*outcome)->result, WindowPick::Result::cancelled);

  ownWindow = clientWindow();
  outcome = pick();
  clickAt(view.centerX(), view.centerY());
  ASSERT_TRUE(ends(outcome));
  EXPECT_EQ((*outcome)->result, WindowPick::Result::cancelled);
  ownWindow = 0;

  outcome = pick();
  clickAt(1200, 1000);
  ASSERT_TRUE(ends(outcome));
  EXPECT_EQ((*outcome)->result, WindowPick::Result::noApplication);

  // A pick ended by the program itself.
  outcome = pick();
  picker.cancelPick();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->result, WindowPick::Result::cancelled);
  size_t from = client.lineCount();
  clickAt(view.centerX(), view.centerY());
  EXPECT_TRUE(client.waitForLine("press textview 1", 5, from)) << "the grab outlived the cancel";
}

TEST_F(X11WindowPickerTest, WhileAnotherClientHoldsThePointerThePickIsUnavailable) {
  ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  auto outcome = pick();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->result, WindowPick::Result::unavailable);
  XUngrabPointer(other, CurrentTime);
  XSync(other, False);
  // Nothing was left grabbed: a new pick takes the pointer.
  outcome = pick();
  clickAt(1200, 1000);
  ASSERT_TRUE(ends(outcome));
  EXPECT_EQ((*outcome)->result, WindowPick::Result::noApplication);
}

}  // namespace
}  // namespace pellum::test
