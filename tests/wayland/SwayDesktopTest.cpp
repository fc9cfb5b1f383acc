// The wlroots backend against a real sway, headless, with real GTK 3 and Qt 5 clients: the
// windows it finds at points, the screens and their work areas, the frontmost application.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "SwaySession.h"
#include "platform/BundleLayout.h"
#include "platform/wayland/SwayAccessibility.h"
#include "platform/wayland/SwayIpc.h"
#include "platform/wayland/SwayServices.h"
#include "platform/wayland/WaylandSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"

namespace pellum::wl {
namespace {

using test::ChildProcess;
using test::eventually;
using test::SwaySession;

// One output with a panel across its top, reserving its height.
const char* kConfig =
    "output HEADLESS-1 resolution 1280x800 position 0 0\n"
    "default_border pixel 2\n"
    "for_window [app_id=\"gtkfloat\"] floating enable, move position 600 150\n"
    "bar {\n  position top\n  mode dock\n  status_command echo status\n}\n";

class SwayDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SwaySession::available()) GTEST_SKIP() << "sway is not installed (Debian's sway package)";
    sway_ = std::make_unique<SwaySession>(kConfig);
    ipc_ = SwayIpc::connect(sway_->socketPath());
    ASSERT_NE(ipc_, nullptr);
    // The panel takes its place once it has drawn itself; a window placed before then lies
    // under it for a while.
    SwayScreenService screens(*ipc_);
    ASSERT_TRUE(eventually([&] {
      auto s = screens.screens();
      return !s.empty() && NSMinY(s[0].visibleFrame) > 0;
    }));
  }

  // Starts a client and waits for its window.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> argv) {
    auto env = sway_->environment();
    auto client = std::make_unique<ChildProcess>(ChildProcess::Options{argv, env, {}});
    EXPECT_TRUE(eventually([&] {
      return client->standardOutput().find("ready") != std::string::npos;
    })) << client->standardError();
    EXPECT_TRUE(eventually([&] {
      auto windows = ipc_->windows();
      if (!windows) return false;
      for (const SwayWindow& w : *windows) {
        if (w.pid == client->pid() && NSWidth(w.content) > 0) return true;
      }
      return false;
    }));
    return client;
  }
  std::unique_ptr<ChildProcess> startGtk() {
    return start({PELLUM_TEST_CLIENT, "--class", "gtkone", "--title", "GTK one"});
  }
  std::unique_ptr<ChildProcess> startQt() {
    return start(
        {PELLUM_TEST_CLIENT_QT5, "--class", "qtone", "--title", "Qt one", "-platform", "wayland"});
  }
  SwayWindow windowOf(pid_t pid) {
    for (const SwayWindow& w : ipc_->windows().value_or(std::vector<SwayWindow>{})) {
      if (w.pid == pid) return w;
    }
    ADD_FAILURE() << "no window of " << pid;
    return {};
  }
  static NSPoint centre(const NSRect& r) {
    return {NSMinX(r) + NSWidth(r) / 2, NSMinY(r) + NSHeight(r) / 2};
  }
  pid_t pidAt(NSPoint p) {
    auto windows = ipc_->windows();
    const SwayWindow* w = windows ? windowAt(*windows, p) : nullptr;
    return w != nullptr ? w->pid : 0;
  }

  std::unique_ptr<SwaySession> sway_;
  std::unique_ptr<SwayIpc> ipc_;
};

TEST_F(SwayDesktopTest, TheScreensAreTheOutputsAndTheirWorkAreasLeaveThePanelsOut) {
  SwayScreenService service(*ipc_);
  // The panel takes its place once it has drawn itself.
  ASSERT_TRUE(eventually([&] {
    auto s = service.screens();
    return s.size() == 1 && NSMinY(s[0].visibleFrame) > 0;
  }));
  auto screens = service.screens();
  EXPECT_EQ(screens[0].frame, NSMakeRect(0, 0, 1280, 800));
  // The panel's height is its font's: some pixels at the top, nothing elsewhere.
  NSRect visible = screens[0].visibleFrame;
  EXPECT_GT(NSMinY(visible), 10);
  EXPECT_LT(NSMinY(visible), 60);
  EXPECT_EQ(NSMinX(visible), 0);
  EXPECT_EQ(NSWidth(visible), 1280);
  EXPECT_EQ(NSMaxY(visible), 800);

  // A second output to the right of the first, at half scale: its logical size counts, and the
  // output at the layout's origin stays first.
  ASSERT_TRUE(sway_->command("create_output"));
  ASSERT_TRUE(sway_->command("output HEADLESS-2 resolution 1600x1200 position 1280 0 scale 2"));
  ASSERT_TRUE(eventually([&] {
    auto s = service.screens();
    return s.size() == 2 && NSWidth(s[1].frame) == 800;
  })) << ipc_->request(SwayIpc::kGetOutputs).value_or("")
      << "\n"
      << ipc_->request(SwayIpc::kGetWorkspaces).value_or("");
  screens = service.screens();
  EXPECT_EQ(screens[0].frame, NSMakeRect(0, 0, 1280, 800));
  EXPECT_EQ(screens[1].frame, NSMakeRect(1280, 0, 800, 600));
  // Its work area is its workspace's: the panel there comes when swaybar gets to it, if at all.
  EXPECT_EQ(NSMinX(screens[1].visibleFrame), 1280);
  EXPECT_EQ(NSWidth(screens[1].visibleFrame), 800);
  EXPECT_EQ(NSMaxY(screens[1].visibleFrame), 600);
}

TEST_F(SwayDesktopTest, TheWindowAtAPointIsTheTopmostThatShowsThere) {
  auto gtk = startGtk();
  if (std::string(PELLUM_TEST_CLIENT_QT5).empty()) GTEST_SKIP() << "no Qt 5 test client";
  auto qt = startQt();
  // Tiled side by side: each window's middle is its own, the panel and the borders no one's.
  SwayWindow g = windowOf(gtk->pid()), q = windowOf(qt->pid());
  EXPECT_EQ(pidAt(centre(g.content)), gtk->pid());
  EXPECT_EQ(pidAt(centre(q.content)), qt->pid());
  EXPECT_EQ(pidAt({640, 5}), 0);
  EXPECT_EQ(pidAt({NSMinX(q.content) - 1, centre(q.content).y}), 0);
  EXPECT_EQ(g.application, "gtkone");

  // The GTK window floats over the Qt one: it is on top where they overlap.
  ASSERT_TRUE(sway_->command("[pid=" + std::to_string(gtk->pid()) +
                             "] floating enable, resize set 500 400, move position 700 200"));
  ASSERT_TRUE(eventually([&] { return windowOf(gtk->pid()).floating; }));
  NSRect floating = windowOf(gtk->pid()).content;
  EXPECT_GT(NSMaxX(floating), NSMinX(windowOf(qt->pid()).content));
  EXPECT_EQ(pidAt(centre(floating)), gtk->pid());
  EXPECT_EQ(pidAt({NSMinX(floating) - 20, centre(floating).y}), qt->pid());

  // A fullscreen window covers the floating ones.
  ASSERT_TRUE(sway_->command("[pid=" + std::to_string(qt->pid()) + "] fullscreen enable"));
  ASSERT_TRUE(eventually([&] { return pidAt(centre(floating)) == qt->pid(); }));
  ASSERT_TRUE(sway_->command("[pid=" + std::to_string(qt->pid()) + "] fullscreen disable"));
  ASSERT_TRUE(eventually([&] { return pidAt(centre(floating)) == gtk->pid(); }));

  // A window on a workspace that does not show is nowhere.
  ASSERT_TRUE(sway_->command("[pid=" + std::to_string(qt->pid()) + "] move to workspace 2"));
  ASSERT_TRUE(eventually([&] { return pidAt({100, 400}) == 0; }));
  EXPECT_EQ(pidAt(centre(floating)), gtk->pid());
}

TEST_F(SwayDesktopTest, TheFrontmostApplicationIsTheFocusedWindows) {
  SwayWorkspaceService workspace(*ipc_);
  EXPECT_TRUE(workspace.activeApplication().empty());
  auto gtk = startGtk();
  ASSERT_TRUE(
      eventually([&] { return workspace.activeApplication().count("NSApplicationName") > 0; }));
  auto app = workspace.activeApplication();
  EXPECT_EQ(app["NSApplicationName"].stringValue(), "gtkone");
  EXPECT_EQ(app["NSApplicationPath"].stringValue(), bundlePathForExecutable(PELLUM_TEST_CLIENT));
  if (std::string(PELLUM_TEST_CLIENT_QT5).empty()) GTEST_SKIP() << "no Qt 5 test client";
  auto qt = startQt();
  ASSERT_TRUE(eventually([&] {
    return workspace.activeApplication()["NSApplicationName"].stringValue() ==
           "pellum-test-client-qt5";
  }));
  ASSERT_TRUE(sway_->command("[pid=" + std::to_string(gtk->pid()) + "] focus"));
  EXPECT_TRUE(eventually([&] {
    return workspace.activeApplication()["NSApplicationName"].stringValue() == "gtkone";
  }));
}

// The preferences window on a Wayland session, for a user who may not yet open the mice and
// /dev/uinput: a note beside it says how to allow that.
TEST_F(SwayDesktopTest, ThePreferencesWindowSaysHowToGiveTheHolderItsAccess) {
  if (holderHasAccess()) GTEST_SKIP() << "this user may open the mice and /dev/uinput already";
  test::SessionBus bus;
  char pattern[] = "/tmp/pellum-wayland-home-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string home = pattern;
  auto env = sway_->environment();
  env.insert(env.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"HOME", home},
                         {"XDG_CONFIG_HOME", home + "/config"},
                         {"XDG_DATA_HOME", home + "/data"},
                         {"XDG_CACHE_HOME", home + "/cache"},
                         {"GSETTINGS_BACKEND", "memory"},
                         {"GTK_THEME", "Adwaita"},
                         {"NO_AT_BRIDGE", "1"}});
  {
    ChildProcess preferences(ChildProcess::Options{
        {PELLUM_BINARY_DIR "/bin/pellum-preferences", PELLUM_BINARY_DIR "/Pellum.prefPane"},
        env,
        {}});
    // The pane's window, and the note's beside it.
    auto titled = [&](const std::string& title) {
      for (const SwayWindow& w : ipc_->windows().value_or(std::vector<SwayWindow>{})) {
        if (w.pid == preferences.pid() && w.title == title) return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually([&] { return titled("Pellum") && titled("Preferences"); }))
        << preferences.standardError();
  }
  std::filesystem::remove_all(home);
}

// The agent on sway reaches the compositor and its layer shell, and then the holder: for a
// user who may not open the mice and /dev/uinput, it says how to allow that, and leaves.
TEST_F(SwayDesktopTest, TheAgentOnSwaySaysHowToGiveTheHolderItsAccess) {
  if (holderHasAccess()) GTEST_SKIP() << "this user may open the mice and /dev/uinput already";
  test::SessionBus bus;
  auto env = sway_->environment();
  env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.address()});
  ChildProcess agent(
      ChildProcess::Options{{PELLUM_AGENT_BUNDLE "/Contents/MacOS/Pellum_bg"}, env, {}});
  auto status = agent.waitForExit(20.0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string said = agent.standardError();
  EXPECT_NE(said.find("To hold presses on Wayland, Pellum needs the mice and /dev/uinput"),
            std::string::npos)
      << said;
  // One line of ours. GLib may add a warning of its own as the agent leaves (letting go of the
  // name on a connection it is closing), which is not the agent's saying.
  std::istringstream lines(said);
  int ours = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find("GLib-GIO-WARNING") == std::string::npos) ++ours;
  }
  EXPECT_EQ(ours, 1) << said;
}

// A session bus and an accessibility bus with access on, with no X display anywhere: what a
// sway session has.
class SwayAccessibilityTest : public SwayDesktopTest {
 protected:
  void SetUp() override {
    SwayDesktopTest::SetUp();
    if (IsSkipped()) return;
    bus_ = std::make_unique<test::SessionBus>();
    bus_->exportAddress();
    char pattern[] = "/tmp/pellum-wayland-a11y-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    a11yRuntime_ = pattern;
    launcher_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"},
        {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
         {"XDG_RUNTIME_DIR", a11yRuntime_},
         {"GSETTINGS_BACKEND", "memory"},
         {"DISPLAY", std::nullopt}},
        {}});
    accessibility_ = std::make_unique<SwayAccessibility>(*ipc_);
    ASSERT_TRUE(eventually([&] { return accessibility_->enabled(); }))
        << launcher_->standardError();
  }
  void TearDown() override {
    accessibility_.reset();
    launcher_.reset();
    if (!a11yRuntime_.empty()) std::filesystem::remove_all(a11yRuntime_);
  }
  std::unique_ptr<ChildProcess> startClient(std::vector<std::string> argv) {
    auto env = sway_->environment();
    env.insert(env.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                           {"GSETTINGS_BACKEND", "memory"},
                           {"GTK_THEME", "Adwaita"},
                           {"NO_AT_BRIDGE", std::nullopt}});
    auto client = std::make_unique<ChildProcess>(ChildProcess::Options{argv, env, {}});
    EXPECT_TRUE(eventually([&] {
      return client->standardOutput().find("ready") != std::string::npos;
    })) << client->standardError();
    return client;
  }
  std::string text(const AccessibilityHandle& e, const char* attribute) {
    AccessibilityService::Value v;
    if (accessibility_->attributeValue(e, attribute, &v) != AccessibilityService::Status::success) {
      return "";
    }
    return std::get<std::string>(v);
  }
  // The element at a point, once the application there answers for it.
  AccessibilityHandle elementAt(NSPoint p, const std::string& role) {
    AccessibilityHandle found;
    EXPECT_TRUE(eventually([&] {
      return accessibility_->elementAtPosition(p, &found) ==
                 AccessibilityService::Status::success &&
             text(found, "AXRole") == role;
    })) << "at "
        << p.x << "," << p.y << ": " << (found ? text(found, "AXRole") : "nothing");
    return found;
  }
  NSRect frameOf(const AccessibilityHandle& e) {
    AccessibilityService::Value position, size;
    EXPECT_EQ(accessibility_->attributeValue(e, "AXPosition", &position),
              AccessibilityService::Status::success);
    EXPECT_EQ(accessibility_->attributeValue(e, "AXSize", &size),
              AccessibilityService::Status::success);
    auto p = std::get<NSPoint>(position);
    auto z = std::get<NSSize>(size);
    return NSMakeRect(p.x, p.y, z.width, z.height);
  }

  std::unique_ptr<test::SessionBus> bus_;
  std::string a11yRuntime_;
  std::unique_ptr<ChildProcess> launcher_;
  std::unique_ptr<SwayAccessibility> accessibility_;
};

// Each toolkit reports its window at 0,0: the window comes from the compositor and the point is
// asked in its coordinates, so the widgets of a GTK window floating over a Qt one are found
// where they show, and the Qt window's beside it. The GTK window keeps the size it asked for,
// which its lines' geometry is for.
TEST_F(SwayAccessibilityTest, TheElementAtAPointIsAskedOfTheWindowThereInItsCoordinates) {
  if (std::string(PELLUM_TEST_CLIENT_QT5).empty()) GTEST_SKIP() << "no Qt 5 test client";
  auto qt = startClient(
      {PELLUM_TEST_CLIENT_QT5, "--class", "qtone", "--title", "Qt one", "-platform", "wayland"});
  auto gtk =
      startClient({PELLUM_TEST_CLIENT, "--class", "gtkfloat", "--title", "GTK one", "--geometry"});
  ASSERT_TRUE(eventually([&] {
    auto windows = ipc_->windows();
    const SwayWindow* w = windows ? windowAt(*windows, {700, 200}) : nullptr;
    return w != nullptr && w->pid == gtk->pid();
  }));
  SwayWindow g = windowOf(gtk->pid()), q = windowOf(qt->pid());
  ASSERT_TRUE(g.floating);

  // The GTK client's own lines give its widgets in its window's coordinates.
  ASSERT_TRUE(eventually(
      [&] { return test::GtkTestClient::geometryIn(gtk->standardOutput()).count("button") > 0; }));
  auto geometry = test::GtkTestClient::geometryIn(gtk->standardOutput());
  auto widget = [&](const std::string& name) {
    auto r = geometry.at(name);
    return NSMakeRect(NSMinX(g.content) + static_cast<float>(r.x),
                      NSMinY(g.content) + static_cast<float>(r.y), static_cast<float>(r.width),
                      static_cast<float>(r.height));
  };
  NSRect textView = widget("textview"), button = widget("button");
  // The client prints its lines once, and its menu bar may grow by a few pixels after that (seen:
  // 2), moving what is below it down: across, where the window's place shows, they hold exactly.
  auto expectAt = [](const NSRect& seen, const NSRect& wanted) {
    EXPECT_EQ(NSMinX(seen), NSMinX(wanted));
    EXPECT_EQ(NSWidth(seen), NSWidth(wanted));
    EXPECT_NEAR(NSMinY(seen), NSMinY(wanted), 2);
    EXPECT_NEAR(NSHeight(seen), NSHeight(wanted), 2);
  };
  AccessibilityHandle textArea = elementAt(centre(textView), "AXTextArea");
  expectAt(frameOf(textArea), textView);
  AccessibilityHandle pressed = elementAt(centre(button), "AXButton");
  expectAt(frameOf(pressed), button);
  // Its lineage ends at the window, below the application.
  AccessibilityHandle e = pressed;
  int depth = 0;
  for (AccessibilityService::Value parent; accessibility_->attributeValue(e, "AXParent", &parent) ==
                                               AccessibilityService::Status::success &&
                                           depth < 20;
       ++depth) {
    e = std::get<AccessibilityHandle>(parent);
  }
  EXPECT_EQ(text(e, "AXRole"), "AXWindow");
  EXPECT_EQ(text(e, "AXTitle"), "GTK one");

  // The same point of the Qt window's own coordinates lies in the Qt window, left of the GTK
  // one.
  NSPoint inQt{centre(textView).x - NSMinX(g.content) + NSMinX(q.content), centre(textView).y};
  ASSERT_LT(inQt.x, NSMinX(g.content));
  AccessibilityHandle qtElement;
  ASSERT_TRUE(eventually([&] {
    return accessibility_->elementAtPosition(inQt, &qtElement) ==
           AccessibilityService::Status::success;
  }));
  EXPECT_EQ(
      accessibility_->describe(qtElement).find(accessibility_->describe(textArea).substr(0, 5)),
      std::string::npos);
  NSRect qtFrame = frameOf(qtElement);
  EXPECT_LE(NSMinX(qtFrame), inQt.x);
  EXPECT_GT(NSMaxX(qtFrame), inQt.x);

  // Nothing on the panel, once sway has laid the windows out below it again (on a loaded
  // machine a window was seen there for a moment after the others came).
  AccessibilityHandle none;
  EXPECT_TRUE(eventually([&] {
    return accessibility_->elementAtPosition({640, 5}, &none) ==
           AccessibilityService::Status::noValue;
  })) << ipc_->request(SwayIpc::kGetTree).value_or("");
}

}  // namespace
}  // namespace pellum::wl
