// A GTK 4 window that draws its own title bar and shadow (client-side decorations), under a
// compositing window manager (xfwm4) on a desktop of its own: its X window takes in the shadow,
// which _GTK_FRAME_EXTENTS measures, and its accessible window does not. The elements inside are
// found where they are, and a press on the shadow is refused, not taken for "nothing there".

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "framework/AXError.h"
#include "framework/AXUIElement.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11Session.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

using Inspector = AccessibilityInfoInspector;

const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

bool onPath(const std::string& program) {
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct Log : LogService {
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

struct Frames {
  lnx::RootRect window;   // the X window, shadow and all
  lnx::RootRect content;  // inside the shadow
};

TEST(ClientSideDecorationsTest, TheControlsAreFoundWhereTheyAreAndAPressOnTheShadowIsRefused) {
  if (std::string(PELLUM_TEST_CLIENT_GTK4).empty()) GTEST_SKIP() << "no GTK 4 test client";
  if (!onPath("xfwm4")) GTEST_SKIP() << "no xfwm4 (install xfwm4)";
  XvfbServer x;
  SessionBus bus;
  AtSpiSession a11y(x.display(), bus.address());
  x.exportDisplay();
  bus.exportAddress();
  a11y.exportEnvironment();
  ChildProcess::Options manager;
  manager.argv = {"xfwm4", "--compositor=on"};
  manager.environment = a11y.environment();
  ChildProcess wm(manager);

  lnx::GLibRunLoopDriver runLoop;
  auto session = lnx::X11Session::open("csd-test", nullptr);
  ASSERT_NE(session, nullptr);
  lnx::Ewmh windows(*session);
  ASSERT_TRUE(eventually([&] { return windows.windowManagerRunning(); }));
  lnx::AtSpiAccessibility accessibility(runLoop, &windows);
  Log log;
  Services services;
  services.log = &log;
  services.runLoop = &runLoop;
  services.accessibility = &accessibility;
  Process process("ClientSideDecorationsTest", services);
  ProcessScope scope(process);

  GtkTestClient client(
      x.display(), a11y.environment(),
      {"--layout", "csd", "--class", "PellumDecoratedClient", "--position", "300", "200"},
      PELLUM_TEST_CLIENT_GTK4);
  ASSERT_TRUE(client.waitUntilReady());
  auto text = client.geometry("textview");
  std::optional<Frames> frames;
  ASSERT_TRUE(eventually([&] {
    auto top = windows.topLevelAt(text.centerX(), text.centerY());
    if (top && top->content) frames = Frames{top->frame, *top->content};
    return frames.has_value();
  })) << "the window manager's compositor drew no shadow for the client";

  // What the backend answers at a point, asked with a reply as the agent does: the error, and
  // whether the press there is refused.
  auto ask = [&](int px, int py) {
    std::optional<AXError> error;
    bool refused = false;
    AXUIElementCopyElementAtPositionWithReply(
        AXUIElementCreateSystemWide(), static_cast<float>(px), static_cast<float>(py),
        [&](AXError e, AXUIElementRef element) {
          error = e;
          refused = e != kAXErrorSuccess ? e != kAXErrorNoValue
                                         : Inspector::lineageOfElementIncludesStringFromArray(
                                               element, kNonoUIElements);
        });
    EXPECT_TRUE(eventuallyTurningGLib([&] { return error.has_value(); }));
    return std::pair{error.value_or(kAXErrorSuccess), refused};
  };
  // The text is found once the client's tree is up.
  ASSERT_TRUE(eventuallyTurningGLib([&] {
    return ask(text.centerX(), text.centerY()) == std::pair{kAXErrorSuccess, false};
  }));
  auto button = client.geometry("button");
  EXPECT_EQ(ask(button.centerX(), button.centerY()), std::pair(kAXErrorSuccess, true));
  // The window widget lies inside the shadow by the window's own border and padding: the last
  // pixels of the button are the button's, and those of the text the text's.
  EXPECT_EQ(ask(button.x + button.width - 2, button.centerY()), std::pair(kAXErrorSuccess, true));
  EXPECT_EQ(ask(button.centerX(), button.y + button.height - 2), std::pair(kAXErrorSuccess, true));
  EXPECT_EQ(ask(text.x + text.width - 2, text.y + text.height - 2),
            std::pair(kAXErrorSuccess, false));

  // Away from the screen's corner, so that extents relative to the window tell.
  const Frames& f = *frames;
  EXPECT_GT(f.content.x, 100);
  // In the shadow right of the window, beside the text: on the X window, off the window that
  // the toolkit knows.
  ASSERT_GT(f.window.right(), f.content.right() + 2);
  auto [error, refused] = ask(static_cast<int>(f.content.right() + 1), text.centerY());
  EXPECT_EQ(error, kAXErrorFailure);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace pellum::test
