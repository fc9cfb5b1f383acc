// The real desktop's frontmost application: the focused or active window's class, and the path
// of the program that shows it, against Xvfb and the GTK test client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/NSBundle.h"
#include "framework/NSWorkspace.h"

// Last: Xlib comes with it, and its macros clash with the headers above.
#include "desktop/DesktopFixture.h"

#include <X11/Xutil.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

std::string text(const PlistValue::Dictionary& app, const char* key) {
  auto it = app.find(key);
  return it != app.end() && it->second.asString() ? *it->second.asString() : "<none>";
}

fs::path copyClient(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::path copy = folder / name;
  fs::copy_file(PELLUM_TEST_CLIENT, copy);
  return copy;
}

TEST_F(OneScreenTest, TheFocusedClientWithoutAWindowManager) {
  TestClient client(server.display(), "SomeName");
  ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
  Window window = client.window(d());
  ASSERT_NE(window, 0u);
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
  warp(300, 300);
  EXPECT_EQ(text(NSWorkspace::sharedWorkspace()->activeApplication(), "NSApplicationName"),
            "SomeName");
  warp(1200, 1000);
  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->activeApplication().empty());

  // An active window left behind by a manager that has quit is not believed.
  {
    FakeWindowManager wm(d());
    wm.setActive(window);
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
    TestClient client(server.display(), "Firefox", c.executable.string());
    ASSERT_TRUE(client.waitForLine("ready")) << client.process().standardError();
    Window window = client.window(d());
    ASSERT_NE(window, 0u);
    XSetInputFocus(d(), window, RevertToParent, CurrentTime);
    XSync(d(), False);
    auto app = NSWorkspace::sharedWorkspace()->activeApplication();
    EXPECT_EQ(text(app, "NSApplicationName"), "Firefox");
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
  setLongs(d(), w, "_NET_WM_PID", XA_CARDINAL, {static_cast<long>(getpid())});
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

}  // namespace
}  // namespace pellum::test
