// The real agent with real applications that give a button a meaning of their own when a key
// is held: LibreOffice Writer (GTK 3) opens no context menu for Control + button 3, and xterm
// opens its font menu instead. The secondary press must reach them as a plain button 3.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/IgnoredXErrors.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

constexpr double kDelay = 0.5;          // secondsUntilActivated in these tests
constexpr double kPatience = 10.0;      // what a real process gets to answer
constexpr double kStartup = 60.0;       // what LibreOffice gets to show its first window
constexpr int kFirstStartRestart = 81;  // LibreOffice's status when it must start again

// The program's path on PATH; empty when it is not installed.
std::string onPath(const std::string& name) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

struct TopLevel {
  Window id = 0;
  std::string name;
  bool overrideRedirect = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// The mapped windows on the root, as a window manager would see them. A window that goes
// while they are looked at (a menu closing) is left out, not an error that ends the test.
std::vector<TopLevel> mappedTopLevels(Display* display) {
  std::vector<TopLevel> found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  IgnoredXErrors ignored(display);
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    TopLevel w{children[i], "", a.override_redirect != 0, a.x, a.y, a.width, a.height};
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      w.name = name;
      XFree(name);
    }
    found.push_back(w);
  }
  if (children != nullptr) XFree(children);
  return found;
}

class ApplicationsTest : public ::testing::Test {
 protected:
  ApplicationsTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-applications-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    fs::create_directories(folder / "defaults");
    writeAgentDefaults(folder / "defaults", kDelay);
    auto environment = a11y.environment();
    environment.push_back({"PELLUM_DEFAULTS_DIR", (folder / "defaults").string()});
    environment.push_back({"XDG_CONFIG_HOME", (folder / "config").string()});
    agent = startAgent(bus.address(), environment);
  }
  ~ApplicationsTest() override {
    hand.releaseAll();
    agent.reset();
    application.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // The first mapped window for which accept answers true, waiting at most seconds.
  template <class Accept>
  std::optional<TopLevel> waitForWindow(Accept accept, double seconds) {
    std::optional<TopLevel> found;
    eventually(
        [&] {
          for (const TopLevel& w : mappedTopLevels(hand.display())) {
            if (accept(w)) found = w;
          }
          return found.has_value();
        },
        seconds);
    return found;
  }
  // The windows mapped now.
  std::set<Window> mappedNow() {
    std::set<Window> ids;
    for (const TopLevel& w : mappedTopLevels(hand.display())) ids.insert(w.id);
    return ids;
  }
  bool secondaryButtonDown() { return (hand.corePointerMask() & Button3Mask) != 0; }

  fs::path folder;
  XvfbServer server;
  SessionBus bus;
  AtSpiSession a11y{server.display(), bus.address()};
  TestHand hand{server.display()};
  std::unique_ptr<ChildProcess> agent;
  std::unique_ptr<ChildProcess> application;
};

// xterm with mouse reporting on (mode 1000) writes every press and release it sees to the
// program inside it as ESC [ M, then 32 + the button code (0 to 2, 3 for a release) + 4 for
// Shift, 8 for Meta and 16 for Control, then the column and row. The program here keeps them.
TEST_F(ApplicationsTest, ALongPressInXtermIsAPlainButtonThreeAndOpensNoMenu) {
  const std::string xterm = onPath("xterm");
  if (xterm.empty()) GTEST_SKIP() << "xterm is not installed (scripts/install-deps --test)";
  const fs::path reports = folder / "xterm-mouse";
  ChildProcess::Options options;
  options.argv = {
      xterm,
      "-T",
      "pellum-xterm",
      "-geometry",
      "80x24+0+0",
      "-e",
      "sh",
      "-c",
      "stty raw -echo; printf '\\033[?1000h\\033[c'; exec cat > '" + reports.string() + "'"};
  options.environment = a11y.environment();
  application = std::make_unique<ChildProcess>(options);
  auto window = waitForWindow([](const TopLevel& w) { return w.name == "pellum-xterm"; }, 20);
  ASSERT_TRUE(window) << application->standardError();
  // The terminal answers the request for its attributes (ESC [ ? ... c) after it has taken
  // the one before it, to report the mouse.
  auto bytes = [&] {
    std::ifstream in(reports, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(eventually([&] { return bytes().find('c') != std::string::npos; }, kPatience));
  std::set<Window> before = mappedNow();

  hand.moveTo(window->x + 200, window->y + 150);
  hand.press(1);
  ASSERT_TRUE(eventually([&] { return secondaryButtonDown(); }, kDelay + kPatience));
  // Time for a menu to come up, had xterm been asked for one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> opened;
  for (const TopLevel& w : mappedTopLevels(hand.display())) {
    if (!before.count(w.id)) opened.push_back(w.name.empty() ? "(no name)" : w.name);
  }
  EXPECT_EQ(opened, std::vector<std::string>{}) << "a menu opened";
  hand.release(1);
  ASSERT_TRUE(eventually([&] { return !secondaryButtonDown(); }, kPatience));

  // The reports: the secondary press and its release, and nothing of the hand's primary press,
  // which the agent held back from the terminal.
  std::vector<int> codes;
  ASSERT_TRUE(eventually([&] {
    std::string seen = bytes();
    codes.clear();
    for (size_t at = seen.find("\033[M"); at != std::string::npos && at + 3 < seen.size();
         at = seen.find("\033[M", at + 1)) {
      codes.push_back(static_cast<unsigned char>(seen[at + 3]) - 32);
    }
    return codes.size() >= 2;
  })) << ::testing::PrintToString(codes);
  EXPECT_EQ(codes, (std::vector<int>{2, 3}))
      << "0 is a left press, 3 a release, 2 a right press; +16 is Control";
  for (int code : codes) EXPECT_EQ(code & (4 | 8 | 16), 0) << "a modifier with button " << code;
}

// Writes a profile in which LibreOffice shows no tip of the day and no first-start dialog.
fs::path writerProfile(const fs::path& folder) {
  fs::path profile = folder / "libreoffice";
  fs::create_directories(profile / "user");
  std::ofstream(profile / "user/registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"ShowTipOfTheDay\" "
         "oor:op=\"fuse\"><value>false</value></prop></item>\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
         "oor:op=\"fuse\"><value>false</value></prop></item>\n"
         "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" "
         "oor:op=\"fuse\"><value>true</value></prop></item>\n"
         "</oor:items>\n";
  return profile;
}

TEST_F(ApplicationsTest, ALongPressInWritersDocumentOpensItsMenuWhileHeldAndADragChoosesAnItem) {
  const std::string soffice = onPath("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice is not installed (scripts/install-deps --test)";
  // The program itself, not the launcher that soffice runs, so that its pid is the one to end.
  const fs::path program = fs::canonical(soffice).parent_path() / "soffice.bin";
  if (!fs::exists(program.parent_path() / "libvclplug_gtk3lo.so")) {
    GTEST_SKIP() << "LibreOffice's GTK 3 plug-in is not installed (libreoffice-gtk3)";
  }
  ChildProcess::Options options;
  options.argv = {
      program.string(), "--writer",
      "--norestore",    "--nologo",
      "--nolockcheck",  "-env:UserInstallation=file://" + writerProfile(folder).string()};
  options.environment = a11y.environment();
  options.environment.push_back({"SAL_USE_VCLPLUGIN", "gtk3"});
  options.environment.push_back({"HOME", folder.string()});
  application = std::make_unique<ChildProcess>(options);
  // A fresh profile is set up, and the program asks to be started again.
  if (application->waitForExit(kStartup) == kFirstStartRestart) {
    application = std::make_unique<ChildProcess>(options);
  }
  auto writer = waitForWindow(
      [](const TopLevel& w) { return w.name.ends_with("LibreOffice Writer"); }, kStartup);
  ASSERT_TRUE(writer) << application->standardError();
  // Until the document is laid out, a press may land on nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<Window> before = mappedNow();

  // Inside the page, clear of its margins.
  const int x = writer->x + writer->width * 45 / 100, y = writer->y + writer->height * 40 / 100;
  // The agent refuses a press over an application that is slow to answer what is under the
  // pointer, as LibreOffice can be with its first questions on a loaded machine; a user then
  // presses again. Control held, the menu never comes, however often.
  std::optional<TopLevel> menu;
  int attempt = 0;
  for (; attempt < 3 && !menu; ++attempt) {
    hand.moveTo(x, y);
    hand.press(1);
    // A new window on the screen (LibreOffice also maps small helpers off it).
    menu = waitForWindow(
        [&](const TopLevel& w) {
          return !before.count(w.id) && w.x >= 0 && w.y >= 0 && w.width > 50 && w.height > 50;
        },
        kDelay + 3.0);
    if (!menu) {
      hand.release(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ASSERT_TRUE(menu) << "no context menu; the agent said: " << agent->standardError();
  // Which press gave the menu: 1 when the first long press after the start does.
  RecordProperty("menu_at_press", attempt);
  EXPECT_TRUE(secondaryButtonDown()) << "the menu came, but not while the button is held";
  // Its last item, "Page Style...", just above its bottom edge; reached in a few steps.
  const int itemX = menu->x + menu->width / 2, itemY = menu->y + menu->height - 14;
  for (int step = 1; step <= 4; ++step) {
    hand.moveTo(x + (itemX - x) * step / 4, y + (itemY - y) * step / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  hand.release(1);
  auto dialog =
      waitForWindow([](const TopLevel& w) { return w.name.starts_with("Page Style"); }, kPatience);
  EXPECT_TRUE(dialog) << "the item was not chosen";
  EXPECT_TRUE(eventually([&] { return !secondaryButtonDown(); }, kPatience));
}

}  // namespace
}  // namespace pellum::test
