// The preferences host on a real desktop: Xvfb, a private session bus with its accessibility
// bus, the real agent from the pane bundle built in the tree, and the host's window worked as a
// screen reader or test robot would, through its accessibility tree.

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/NSUserDefaults.h"
#include "shared/SettingsDomain.h"
#include "support/AtSpiSession.h"
#include "support/AtSpiTree.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/WindowsTitled.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHost = std::string(PELLUM_BINARY_DIR) + "/bin/pellum-preferences";
const std::string kPane = std::string(PELLUM_BINARY_DIR) + "/Pellum.prefPane";

// Everything these tests wait for answers through libatspi or GDBus, so every wait turns GLib.
bool eventually(const std::function<bool()>& condition, double seconds = 15.0) {
  return eventuallyTurningGLib(condition, seconds);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One X server and one session bus with its accessibility bus for the whole file: libatspi
// connects once per process.
struct Desktop {
  Desktop() {
    x.exportDisplay();
    bus.exportAddress();
    a11y.exportEnvironment();
    atspi_init();
  }
  XvfbServer x;
  SessionBus bus;
  AtSpiSession a11y{x.display(), bus.address()};
};

Desktop& desktop() {
  static Desktop* d = new Desktop();  // lives until the process ends, as libatspi's link does
  return *d;
}

std::string nameOf(AtspiAccessible* a) {
  gchar* name = atspi_accessible_get_name(a, nullptr);
  std::string s = name != nullptr ? name : "";
  g_free(name);
  return s;
}

void press(AtspiAccessible* a) {
  ASSERT_NE(a, nullptr);
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
}

// The shown top-level windows of the test's X server, as a window manager sees them.
class XWindows {
 public:
  XWindows() : display_(XOpenDisplay(desktop().x.display().c_str())) {}
  ~XWindows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // The shown window titled title; 0 when there is none.
  Window shown(const std::string& title) {
    auto all = viewableWindowsTitled(display_, title);
    return all.empty() ? 0 : all.front().id;
  }
  size_t shownCount(const std::string& title) {
    return viewableWindowsTitled(display_, title).size();
  }
  // Gives w the keyboard, as a window manager would when the user clicks it.
  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  // A plain window over everything else, as another application's would be.
  Window cover() {
    Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 1024, 0, 0, 0);
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
  }
  // Whether the top-level window a is stacked above b.
  bool above(Window a, Window b) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return false;
    }
    std::vector<Window> all(children, children + count);
    if (children != nullptr) XFree(children);
    auto ia = std::find(all.begin(), all.end(), a), ib = std::find(all.begin(), all.end(), b);
    return ia != all.end() && ib != all.end() && ia > ib;
  }
  Window transientFor(Window w) {
    Window owner = 0;
    XGetTransientForHint(display_, w, &owner);
    return owner;
  }
  bool modal(Window w) {
    Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    Atom modalAtom = XInternAtom(display_, "_NET_WM_STATE_MODAL", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool on = false;
    if (XGetWindowProperty(display_, w, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) on = on || atoms[i] == modalAtom;
      XFree(data);
    }
    return on;
  }

 private:
  Display* display_;
};

// The agents that a host with this configuration started: the agent runs on after its host, so
// a test ends them itself, by their pids, and so leaves none behind should it fail half-way.
std::vector<pid_t> agentsOf(const fs::path& config) {
  std::vector<pid_t> found;
  const std::string mark = "PELLUM_DEFAULTS_DIR=" + (config / "pellum/defaults").string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "exe", gone).filename() != "Pellum_bg") continue;
    // The agent's press holder runs the agent's program too, but is not another agent.
    if (readFile(entry.path() / "comm").starts_with("Pellum_bg-watch")) continue;
    std::string environment = readFile(entry.path() / "environ");
    for (size_t at = 0; at < environment.size();) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(at, end - at, mark) == 0) found.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return found;
}

class AgentsEnder {
 public:
  explicit AgentsEnder(fs::path config) : config_(std::move(config)) {}
  ~AgentsEnder() {
    for (pid_t pid : agentsOf(config_)) kill(pid, SIGTERM);
    eventually([&] { return agentsOf(config_).empty(); }, 5.0);
    for (pid_t pid : agentsOf(config_)) kill(pid, SIGKILL);
  }

 private:
  fs::path config_;
};

// A running host and what it shows.
class Host {
 public:
  Host(const fs::path& config,
       std::vector<std::pair<std::string, std::optional<std::string>>> extraEnvironment = {},
       const std::string& pane = kPane) {
    ChildProcess::Options options;
    options.argv = {kHost, pane};
    options.environment = desktop().a11y.environment();
    options.environment.emplace_back("XDG_CONFIG_HOME", config.string());
    options.environment.emplace_back("PELLUM_DEFAULTS_DIR", (config / "pellum/defaults").string());
    // An extra entry replaces the desktop's of the same name.
    for (auto& e : extraEnvironment) {
      std::erase_if(options.environment, [&](const auto& had) { return had.first == e.first; });
      options.environment.push_back(e);
    }
    process = std::make_unique<ChildProcess>(options);
  }
  ~Host() {
    if (app != nullptr) g_object_unref(app);
  }

  // The host's application in the accessibility tree.
  AtspiAccessible* application() {
    if (app != nullptr) return app;
    eventually([&] {
      app = applicationOfProcess(process->pid());
      return app != nullptr || !process->running();
    });
    return app;
  }
  // Waits for the widget with role and name to show in the host's tree.
  AtspiAccessible* waitFor(AtspiRole role, const std::string& name, double seconds = 15.0) {
    AtspiAccessible* found = nullptr;
    eventually(
        [&] {
          found = findAccessible(application(), role, name);
          return found != nullptr;
        },
        seconds);
    return found;
  }

  std::unique_ptr<ChildProcess> process;
  AtspiAccessible* app = nullptr;
};

void screenshot(const std::string& name) {
  fs::path folder = fs::path(PELLUM_BINARY_DIR) / "desktop-screenshots";
  fs::create_directories(folder);
  ChildProcess::Options options;
  options.argv = {"import", "-window", "root", (folder / (name + ".png")).string()};
  options.environment = {{"DISPLAY", desktop().x.display()}};
  ChildProcess shot(options);
  EXPECT_EQ(shot.waitForExit(20), 0) << shot.standardError();
}

class PreferencesTest : public ::testing::Test {
 protected:
  PreferencesTest() {
    desktop();
    config = fs::temp_directory_path() /
             ("pellum-preferences-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config);
    fs::create_directories(config);
  }
  ~PreferencesTest() override { fs::remove_all(config); }

  fs::path domainFile() const { return config / "pellum/defaults/com.vantorel.pellum.plist"; }
  bool autostartEntryExists() const {
    std::error_code ec;
    if (!fs::is_directory(config / "autostart", ec)) return false;
    for (const auto& e : fs::directory_iterator(config / "autostart")) {
      if (readFile(e.path()).find("Pellum_bg") != std::string::npos) return true;
    }
    return false;
  }

  fs::path config;
};

// A bundle whose plug-in is no shared library.
fs::path makeBrokenBundle(const fs::path& folder) {
  fs::path broken = folder / "Broken.prefPane";
  fs::create_directories(broken / "Contents/MacOS");
  std::ofstream(broken / "Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Broken</string>"
         "<key>NSPrincipalClass</key><string>PellumPref</string></dict></plist>";
  std::ofstream(broken / "Contents/MacOS/Broken") << "not a plug-in";
  return broken;
}

TEST_F(PreferencesTest, AMissingOrBrokenBundleEndsWithStatusOneAndSaysWhy) {
  fs::path broken = makeBrokenBundle(config);
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {(config / "Missing.prefPane").string(), "no such bundle"},
      {broken.string(), "cannot load its plug-in"},
  };
  for (const Case& c : cases) {
    ChildProcess::Options options;
    options.argv = {kHost, "--no-dialog", c.path};
    options.environment = {{"DISPLAY", desktop().x.display()}};
    ChildProcess host(options);
    EXPECT_EQ(host.waitForExit(20), 1);
    std::string err = host.standardError();
    EXPECT_NE(err.find("cannot load the pane " + c.path + ": " + c.message), std::string::npos)
        << err;
  }
  ChildProcess::Options options;
  options.argv = {kHost, "--frobnicate"};
  ChildProcess unknown(options);
  EXPECT_EQ(unknown.waitForExit(20), 2);
  EXPECT_NE(unknown.standardError().find("usage: pellum-preferences"), std::string::npos);
}

TEST_F(PreferencesTest, StartMoveTheSliderChooseASoundAndStop) {
  AgentsEnder agents(config);
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  // The window's only slider, found by the name that assistive programs read.
  std::vector<AtspiAccessible*> sliders;
  findAllAccessibles(host.application(), ATSPI_ROLE_SLIDER, &sliders);
  ASSERT_EQ(sliders.size(), 1u);
  AtspiAccessible* slider = sliders[0];
  EXPECT_EQ(nameOf(slider), "Delay before the click");
  AtspiAccessible* sound = host.waitFor(ATSPI_ROLE_CHECK_BOX, "Play a sound");
  AtspiAccessible* pop = host.waitFor(ATSPI_ROLE_RADIO_BUTTON, "Pop");
  ASSERT_TRUE(sound && pop);
  // First selection: the settings wait for the agent.
  EXPECT_TRUE(eventually([&] {
    return !hasState(slider, ATSPI_STATE_SENSITIVE) && !hasState(sound, ATSPI_STATE_SENSITIVE);
  }));
  screenshot("pane-stopped");

  press(start);
  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
  ASSERT_NE(stop, nullptr) << host.process->standardError();
  EXPECT_TRUE(eventually([&] {
    return hasState(slider, ATSPI_STATE_SENSITIVE) && hasState(sound, ATSPI_STATE_SENSITIVE) &&
           hasState(pop, ATSPI_STATE_SENSITIVE);
  }));
  EXPECT_TRUE(autostartEntryExists());
  screenshot("pane-running");

  // The slider's value through the value interface, as an assistive program moves it.
  AtspiValue* value = atspi_accessible_get_value_iface(slider);
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(atspi_value_set_current_value(value, 2.5, nullptr));
  g_object_unref(value);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_LABEL, "2.5"), nullptr);
  EXPECT_TRUE(eventually([&] {
    return readFile(domainFile()).find("<real>2.5</real>") != std::string::npos;
  })) << readFile(domainFile());

  press(pop);
  EXPECT_TRUE(eventually([&] {
    std::string d = readFile(domainFile());
    size_t key = d.find("<key>soundToPlay</key>");
    return key != std::string::npos && d.find("<integer>2</integer>", key) != std::string::npos;
  })) << readFile(domainFile());
  // With the sound off the choice of sound is off.
  press(sound);
  EXPECT_TRUE(eventually([&] {
    return !hasState(sound, ATSPI_STATE_CHECKED) && !hasState(pop, ATSPI_STATE_SENSITIVE);
  }));

  press(stop);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20), nullptr);
  EXPECT_TRUE(eventually([&] { return !autostartEntryExists(); }));
  for (AtspiAccessible* a : {start, stop, sound, pop}) g_object_unref(a);
  for (AtspiAccessible* a : sliders) g_object_unref(a);
}

// Installed under a folder whose name is not UTF-8, the agent still starts, but no autostart
// entry can hold its path: there is none, and the log and the window's status line say why.
TEST_F(PreferencesTest,
       FromAFolderThatIsNotUtf8StartRunsTheAgentAndTheStatusLineSaysWhyNotAtLogin) {
  AgentsEnder agents(config);
  fs::path folder = config / "caf\xE9";
  fs::create_directories(folder);
  fs::copy(kPane, folder / "Pellum.prefPane",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Host host(config, {}, (folder / "Pellum.prefPane").string());
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  press(start);
  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
  ASSERT_NE(stop, nullptr) << host.process->standardError();
  const std::string why =
      "Pellum cannot be started at login from this folder: its path is not valid UTF-8.";
  AtspiAccessible* status = host.waitFor(ATSPI_ROLE_STATUS_BAR, why);
  EXPECT_NE(status, nullptr);
  screenshot("pane-not-utf8");
  EXPECT_FALSE(autostartEntryExists());
  EXPECT_EQ(agentsOf(config).size(), 1u);
  std::string err = host.process->standardError();
  size_t first = err.find("Pellum cannot be started at login from ");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("Pellum cannot be started at login from ", first + 1), std::string::npos)
      << err;
  EXPECT_NE(err.find("not valid UTF-8"), std::string::npos) << err;
  for (AtspiAccessible* a : {start, stop, status}) {
    if (a != nullptr) g_object_unref(a);
  }
}

// A second window is not opened: the second program brings the first one's window to the
// front, from under another application's, and leaves with 0.
TEST_F(PreferencesTest, ASecondProgramBringsTheFirstWindowToTheFrontAndLeaves) {
  AgentsEnder agents(config);
  Host first(config);
  ASSERT_NE(first.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start"), nullptr)
      << first.process->standardError();
  XWindows x;
  Window window = x.shown("Pellum");
  ASSERT_NE(window, 0u);
  Window other = x.cover();
  ASSERT_TRUE(x.above(other, window));
  Host second(config);
  EXPECT_EQ(second.process->waitForExit(15), 0) << second.process->standardError();
  // One line, and no complaint of GLib's about how it left the bus.
  std::string said = second.process->standardError();
  EXPECT_NE(said.find("open already"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(eventually([&] { return x.above(window, other); }));
  EXPECT_EQ(x.shownCount("Pellum"), 1u);
  EXPECT_TRUE(first.process->running());
}

TEST_F(PreferencesTest, UnderAGermanLocaleTheToggleIsTranslatedAndTheDelayReadsBack) {
  fs::create_directories(config / "pellum/defaults");
  std::ofstream(domainFile())
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>secondsUntilActivated</key><real>1.5</real></dict></plist>";
  Host host(config, {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Starten");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  // The delay in German figures; the file keeps the C locale's.
  EXPECT_NE(host.waitFor(ATSPI_ROLE_LABEL, "1,5"), nullptr);
  XWindows x;
  EXPECT_TRUE(eventually([&] { return x.shown("Pellum") != 0; }));
  screenshot("pane-german");
  // The texts that the interface file carries are translated as well.
  AtspiAccessible* flash = host.waitFor(ATSPI_ROLE_CHECK_BOX, "Obere Leiste aufblitzen lassen");
  EXPECT_NE(flash, nullptr);
  if (flash != nullptr) g_object_unref(flash);
  AtspiAccessible* excluded = host.waitFor(ATSPI_ROLE_TABLE, "Ausgeschlossene Anwendungen");
  EXPECT_NE(excluded, nullptr);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Fenster wählen..."), nullptr);
  if (excluded != nullptr) g_object_unref(excluded);
  screenshot("pane-excluded-applications-de");
  g_object_unref(start);
  EXPECT_NE(readFile(domainFile()).find("<real>1.5</real>"), std::string::npos)
      << readFile(domainFile());
}

TEST_F(PreferencesTest, TraceLinesReachStandardErrorOnlyWithPellumDebug) {
  const std::string kTraces[] = {"-[PLMSwitchController setupUI]", "I'm here", "and here",
                                 "info path is ", "current version:"};
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Host host(config, {{"PELLUM_DEBUG", debug ? std::optional<std::string>("1") : std::nullopt}});
    ASSERT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start"), nullptr)
        << host.process->standardError();
    if (debug) {
      EXPECT_TRUE(eventually([&] {
        return host.process->standardError().find("lastknowversion") != std::string::npos;
      }));
    }
    std::string err = host.process->standardError();
    for (const std::string& trace : kTraces) {
      EXPECT_EQ(err.find(trace) != std::string::npos, debug) << trace << " in:\n" << err;
    }
  }
}

TEST_F(PreferencesTest, OnADisplayABrokenBundleShowsAnErrorDialogAndEndsWithStatusOneOnceClosed) {
  fs::path broken = makeBrokenBundle(config);
  Host host(config, {}, broken.string());
  AtspiAccessible* close = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Close");
  ASSERT_NE(close, nullptr) << host.process->standardError();
  AtspiAccessible* heading =
      findAccessible(host.application(), ATSPI_ROLE_LABEL, "The preference pane cannot be loaded");
  EXPECT_NE(heading, nullptr);
  XWindows x;
  EXPECT_TRUE(eventually([&] { return x.shown("Preferences") != 0; }));
  screenshot("pane-error");
  EXPECT_TRUE(host.process->running());
  press(close);
  EXPECT_EQ(host.process->waitForExit(20), 1);
  EXPECT_NE(host.process->standardError().find("cannot load its plug-in"), std::string::npos);
  if (heading != nullptr) g_object_unref(heading);
  g_object_unref(close);
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Counts the times a settings file is replaced: the store writes a temporary file and renames
// it over the old one.
class FileWrites {
 public:
  explicit FileWrites(const fs::path& file)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename()) {
    inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWrites() { close(fd_); }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // The writes since the last call.
  int take() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    int count = count_;
    count_ = 0;
    return count;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

double currentValue(AtspiAccessible* slider) {
  AtspiValue* value = atspi_accessible_get_value_iface(slider);
  double v = value != nullptr ? atspi_value_get_current_value(value, nullptr) : NAN;
  if (value != nullptr) g_object_unref(value);
  return v;
}

// The time a window takes to answer one accessibility call, or infinity when it does not.
double answerTime(AtspiAccessible* a) {
  auto start = Clock::now();
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(a, &error);
  g_free(name);
  if (error != nullptr) {
    g_error_free(error);
    return INFINITY;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The distributed notifications on the test's session bus, counted by name as they pass, and
// posted as another program would post them.
class BusPosts {
 public:
  BusPosts() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        desktop().bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kInterface, "Posted", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer self) {
          const gchar* name = nullptr;
          g_variant_get(parameters, "(&s)", &name);
          ++static_cast<BusPosts*>(self)->counts_[name];
        },
        this, nullptr);
  }
  ~BusPosts() {
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
  }
  BusPosts(const BusPosts&) = delete;
  BusPosts& operator=(const BusPosts&) = delete;

  // The posts of name seen so far; they arrive while a wait turns GLib.
  int count(const std::string& name) const {
    auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }
  void post(const std::string& name) {
    if (connection_ == nullptr) return;
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "Posted",
                                  g_variant_new("(s)", name.c_str()), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  // Asks the agent whether it runs and waits for its answer. The bus delivers what one sender
  // posts in order, and the request goes out after the window's last must-update request
  // reached this process, so the agent has re-read the settings by the time it answers.
  bool agentAnswered() {
    int before = count(settings::kIsRunningNotification);
    post(settings::kAreYouRunningNotification);
    return eventually([&] { return count(settings::kIsRunningNotification) > before; }, 10);
  }

 private:
  static constexpr const char* kInterface = "org.pellum.DistributedNotifications";
  static constexpr const char* kPath = "/org/pellum/DistributedNotifications";
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;
  std::map<std::string, int> counts_;
};

// Every way a user or an assistive program moves the slider, to values a test would rarely pick:
// the ends and past them, the middle of a step, a page at a time, values typed through the value
// interface that no step gives, and a value that is no number. Each move stores one delay on the
// slider's steps, written once and announced twice, which the file, the label and the slider show
// and which the agent has read when it next answers; one real press shows that the agent then
// clicks after that delay (the transcripts show it for every change on the virtual clock).
TEST_F(PreferencesTest, EveryWayOfMovingTheSliderStoresOneDelayThatTheWindowAndTheAgentUse) {
  AgentsEnder agents(config);
  // Top left, clear of the pane's window in the middle of the screen.
  GtkTestClient client(desktop().x.display(), desktop().a11y.environment());
  ASSERT_TRUE(client.waitUntilReady()) << client.process().standardError();
  fs::create_directories(domainFile().parent_path());
  FileWrites writes(domainFile());
  BusPosts bus;
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  press(start);
  ASSERT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20), nullptr)
      << host.process->standardError();
  std::vector<AtspiAccessible*> sliders;
  findAllAccessibles(host.application(), ATSPI_ROLE_SLIDER, &sliders);
  ASSERT_EQ(sliders.size(), 1u);
  AtspiAccessible* slider = sliders[0];
  ASSERT_TRUE(eventually([&] { return hasState(slider, ATSPI_STATE_SENSITIVE); }));
  EXPECT_NEAR(currentValue(slider), settings::kSecondsUntilActivated.defaultNumber, 1e-9);
  constexpr settings::Range kOffered = *settings::kSecondsUntilActivated.offered;

  TestHand hand(desktop().x.display());
  AtspiComponent* component = atspi_accessible_get_component_iface(slider);
  ASSERT_NE(component, nullptr);
  AtspiRect* frame = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  ASSERT_NE(frame, nullptr);
  const int sliderX = frame->x, sliderY = frame->y + frame->height / 2, width = frame->width;
  g_free(frame);
  auto key = [&](const char* name) {
    // The keys go where the pointer is; the slider has the window's focus.
    hand.moveTo(sliderX + width / 2, sliderY - 30);
    ASSERT_TRUE(atspi_component_grab_focus(component, nullptr));
    ASSERT_TRUE(eventually([&] { return hasState(slider, ATSPI_STATE_FOCUSED); }));
    hand.keyDown(name);
    hand.keyUp(name);
  };
  auto type = [&](double v) {
    AtspiValue* value = atspi_accessible_get_value_iface(slider);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(atspi_value_set_current_value(value, v, nullptr));
    g_object_unref(value);
  };
  int dragFrom = 0;
  struct Move {
    std::string what;
    std::function<void()> make;
    double delay;  // 0: wherever the mouse put it, on a step
    // The agent's own write of its list of excluded applications, at the first press it sees.
    int agentWrites = 0;
  };
  // Each move changes the delay once: one that should change nothing is followed by one that
  // does, so that a change it made would show as a second one.
  const Move moves[] = {
      {"Right from the default", [&] { key("Right"); }, 1.6},
      {"Left", [&] { key("Left"); }, 1.5},
      // A page back, on a horizontal scale.
      {"Page Up", [&] { key("Page_Up"); }, 1.0},
      {"Home", [&] { key("Home"); }, kOffered.lowest},
      {"Left at the lowest, then Right",
       [&] {
         key("Left");
         key("Right");
       },
       0.6},
      {"End", [&] { key("End"); }, kOffered.highest},
      {"Right at the highest, then Left",
       [&] {
         key("Right");
         key("Left");
       },
       4.9},
      {"Page Down past the highest", [&] { key("Page_Down"); }, kOffered.highest},
      // The press puts the knob where it is, and the drag takes it a few steps further.
      {"press in the trough",
       [&] {
         dragFrom = sliderX + width / 3;
         hand.moveTo(dragFrom, sliderY);
         hand.press(1);
       },
       0, 1},
      {"drag",
       [&] {
         hand.moveTo(dragFrom + 15, sliderY);
         hand.release(1);
       },
       0},
      {"typed 0.55, the middle of a step", [&] { type(0.55); }, 0.6},
      {"typed 1.04999", [&] { type(1.04999); }, 1.0},
      {"typed 0.45, just below the lowest", [&] { type(0.45); }, kOffered.lowest},
      {"typed 5.01, just above the highest", [&] { type(5.01); }, kOffered.highest},
      {"typed -1", [&] { type(-1); }, kOffered.lowest},
      // GTK takes a value that is no number as the highest: what is stored is a delay still.
      {"typed not a number", [&] { type(NAN); }, kOffered.highest},
      {"typed -infinity", [&] { type(-INFINITY); }, kOffered.lowest},
      {"typed 100", [&] { type(100); }, kOffered.highest},
      {"typed 2.9", [&] { type(2.9); }, 2.9},
      {"typed 4.7", [&] { type(4.7); }, 4.7},
      {"typed 1.1", [&] { type(1.1); }, 1.1},
      {"Home, for the press", [&] { key("Home"); }, kOffered.lowest},
  };
  int writesSoFar = 0;
  auto writesNow = [&] { return writesSoFar += writes.take(); };
  const std::string mustUpdate = settings::kMustUpdatePrefsNotification;
  double previous = settings::kSecondsUntilActivated.defaultNumber;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    const int writesBefore = writesNow(), requestsBefore = bus.count(mustUpdate);
    move.make();
    double delay = move.delay;
    if (delay == 0) {
      ASSERT_TRUE(eventually([&] { return std::abs(currentValue(slider) - previous) > 0.05; }));
      delay = std::round((currentValue(slider) - kOffered.lowest) / kOffered.step) * kOffered.step +
              kOffered.lowest;
      delay = std::round(delay * 1e6) / 1e6;
    }
    std::ostringstream text;
    text << delay;
    // The file, the label and the slider agree on the delay, written as people write it, after
    // one write of the window's and the two requests that follow it.
    const std::string stored = "<real>" + text.str() + "</real>";
    ASSERT_TRUE(eventually(
        [&] {
          return readFile(domainFile()).find(stored) != std::string::npos &&
                 static_cast<float>(currentValue(slider)) == static_cast<float>(delay) &&
                 writesNow() - writesBefore == 1 + move.agentWrites &&
                 bus.count(mustUpdate) - requestsBefore == 2;
        },
        5))
        << readFile(domainFile()) << "slider " << currentValue(slider) << ", "
        << writesNow() - writesBefore << " writes, " << bus.count(mustUpdate) - requestsBefore
        << " requests";
    AtspiAccessible* label = host.waitFor(ATSPI_ROLE_LABEL, text.str(), 5);
    EXPECT_NE(label, nullptr);
    if (label != nullptr) g_object_unref(label);
    EXPECT_LT(answerTime(slider), 1.0) << "the window does not answer";
    // The agent has read the file since, and it gives the agent this delay.
    ASSERT_TRUE(bus.agentAnswered()) << "the agent does not answer";
    NSUserDefaults read(domainFile().parent_path().string());
    auto domain = read.persistentDomainForName(settings::kDomain);
    ASSERT_TRUE(domain && domain->count(settings::kSecondsUntilActivated.key));
    float seconds = domain->at(settings::kSecondsUntilActivated.key).floatValue();
    EXPECT_EQ(seconds, static_cast<float>(delay));
    EXPECT_TRUE(settings::kSecondsUntilActivated.accepted->contains(seconds));
    // Nothing came after.
    EXPECT_EQ(writesNow() - writesBefore, 1 + move.agentWrites);
    EXPECT_EQ(bus.count(mustUpdate) - requestsBefore, 2);
    previous = delay;
  }

  // The one real press: the agent clicks after the last delay, not the one it started with.
  auto textView = client.geometry("textview");
  size_t from = client.lineCount();
  hand.moveTo(textView.x + 60, textView.y + 40);
  hand.press(1);
  int64_t pressed = nowMicros();
  auto secondary = client.waitForLine("press textview 3", previous + 5, from);
  ASSERT_TRUE(secondary) << client.process().standardOutput();
  double waited = (secondary->micros - pressed) / 1e6;
  // The agent samples the button every 40 ms: it sees the press at the first sample and clicks
  // at the first sample after the delay from then, so up to two samples late, and the client
  // hears of it a few milliseconds after that.
  EXPECT_GE(waited, previous - 0.01);
  EXPECT_LT(waited, previous + 0.08 + 0.05);
  std::printf("[ figure   ] the press clicked %.3f s after it began, for a delay of %g s\n", waited,
              previous);
  hand.release(1);
  EXPECT_TRUE(client.waitForLine("menu textview", 10, from));
  hand.keyDown("Escape");
  hand.keyUp("Escape");
  hand.releaseAll();
  g_object_unref(component);
  for (AtspiAccessible* a : sliders) g_object_unref(a);
  g_object_unref(start);
}

// The showing accessibles under root that take the keyboard focus, in tree order.
void focusables(AtspiAccessible* root, std::vector<AtspiAccessible*>* out) {
  int n = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    if (child == nullptr) continue;
    if (!hasState(child, ATSPI_STATE_SHOWING)) {
      g_object_unref(child);
      continue;
    }
    focusables(child, out);
    if (hasState(child, ATSPI_STATE_FOCUSABLE))
      out->push_back(child);
    else
      g_object_unref(child);
  }
}

// The names of the accessibles that a's relation of type points to.
std::vector<std::string> relationTargets(AtspiAccessible* a, AtspiRelationType type) {
  std::vector<std::string> names;
  GArray* relations = atspi_accessible_get_relation_set(a, nullptr);
  for (guint i = 0; relations != nullptr && i < relations->len; ++i) {
    AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(r) == type) {
      for (int t = 0; t < atspi_relation_get_n_targets(r); ++t) {
        AtspiAccessible* target = atspi_relation_get_target(r, t);
        names.push_back(nameOf(target));
        g_object_unref(target);
      }
    }
    g_object_unref(r);
  }
  if (relations != nullptr) g_array_free(relations, TRUE);
  return names;
}

// The key that activates a control, such as "<Alt>s"; empty when it has none.
std::string mnemonicOf(AtspiAccessible* a) {
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  if (action == nullptr) return "";
  gchar* keys = atspi_action_get_key_binding(action, 0, nullptr);
  std::string binding = keys != nullptr ? keys : "";
  g_free(keys);
  g_object_unref(action);
  return binding.substr(0, binding.find(';'));
}

TEST_F(PreferencesTest, EveryControlHasANameAndAMnemonicAndTabWalksThemInOrder) {
  AgentsEnder agents(config);
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  // There is no window manager: the test gives the window the keyboard. The first focus is on
  // the toggle button.
  XWindows x;
  Window pane = 0;
  ASSERT_TRUE(eventually([&] { return (pane = x.shown("Pellum")) != 0; }));
  x.focus(pane);
  EXPECT_TRUE(eventually([&] { return hasState(start, ATSPI_STATE_FOCUSED); }));
  press(start);
  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
  ASSERT_NE(stop, nullptr) << host.process->standardError();
  AtspiAccessible* help = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Help");
  ASSERT_NE(help, nullptr);
  ASSERT_TRUE(eventually([&] {
    return hasState(help, ATSPI_STATE_SENSITIVE) && hasState(stop, ATSPI_STATE_SENSITIVE);
  }));
  std::vector<AtspiAccessible*> sliders;
  findAllAccessibles(host.application(), ATSPI_ROLE_SLIDER, &sliders);
  ASSERT_EQ(sliders.size(), 1u);
  ASSERT_TRUE(eventually([&] { return hasState(sliders[0], ATSPI_STATE_SENSITIVE); }));

  std::vector<AtspiAccessible*> controls;
  focusables(host.application(), &controls);
  std::set<std::string> names;
  for (AtspiAccessible* c : controls) {
    EXPECT_FALSE(nameOf(c).empty()) << atspi_accessible_get_role_name(c, nullptr);
    names.insert(nameOf(c));
  }
  // The list of excluded applications takes the focus, and so do its rows (the agent's own list
  // here).
  const std::set<std::string> expected = {"Stop",
                                          "Delay before the click",
                                          "Flash the top panel",
                                          "Play a sound",
                                          "Tick",
                                          "Tock",
                                          "Pop",
                                          "Show the hold at the pointer",
                                          "OmniWeb",
                                          "Firefox",
                                          "Lunquist",
                                          "VPNClient",
                                          "Opera",
                                          "Excluded applications",
                                          "Remove",
                                          "Pick a window...",
                                          "Application name",
                                          "Add",
                                          "Help"};
  EXPECT_EQ(names, expected);
  // The slider, the list and the name field are labelled by a text whose mnemonic moves the
  // focus to them.
  AtspiAccessible* list = host.waitFor(ATSPI_ROLE_TABLE, "Excluded applications");
  AtspiAccessible* field = host.waitFor(ATSPI_ROLE_TEXT, "Application name");
  ASSERT_TRUE(list && field);
  const std::pair<AtspiAccessible*, const char*> labelled[] = {
      {sliders[0], "Delay before the click:"},
      {list, "Excluded applications"},
      {field, "Application name:"}};
  for (const auto& [control, label] : labelled) {
    EXPECT_EQ(relationTargets(control, ATSPI_RELATION_LABELLED_BY),
              std::vector<std::string>{label});
  }
  // Every other control carries its own mnemonic, and no two the same; a list's rows are
  // reached with the arrow keys.
  std::set<std::string> mnemonics;
  for (AtspiAccessible* c : controls) {
    if (c == sliders[0] || c == field ||
        atspi_accessible_get_role(c, nullptr) == ATSPI_ROLE_TABLE ||
        atspi_accessible_get_role(c, nullptr) == ATSPI_ROLE_TABLE_CELL) {
      continue;
    }
    std::string mnemonic = mnemonicOf(c);
    EXPECT_EQ(mnemonic.rfind("<Alt>", 0), 0u) << nameOf(c) << ": " << mnemonic;
    EXPECT_TRUE(mnemonics.insert(mnemonic).second) << nameOf(c) << ": " << mnemonic;
  }
  for (const char* taken : {"<Alt>d", "<Alt>e", "<Alt>n"}) {
    EXPECT_EQ(mnemonics.count(taken), 0u) << taken << ": a label has it";
  }
  std::vector<AtspiAccessible*> bars;
  findAllAccessibles(host.application(), ATSPI_ROLE_STATUS_BAR, &bars);
  EXPECT_EQ(bars.size(), 1u) << "the status line is a status bar";
  for (AtspiAccessible* b : bars) g_object_unref(b);

  // From the toggle button, Tab visits the controls in their order on the screen; the sound
  // choice is one stop, at its selected button, as radio groups are.
  TestHand hand(desktop().x.display());
  auto focused = [&]() -> std::string {
    for (AtspiAccessible* c : controls) {
      if (hasState(c, ATSPI_STATE_FOCUSED)) return nameOf(c);
    }
    return "";
  };
  ASSERT_TRUE(eventually([&] { return focused() == "Stop"; })) << focused();
  // The list is one stop too: its first row, which the focus selects, so Remove comes next.
  const std::vector<std::string> tabOrder = {"Delay before the click",
                                             "Flash the top panel",
                                             "Play a sound",
                                             "Tick",
                                             "Show the hold at the pointer",
                                             "OmniWeb",
                                             "Remove",
                                             "Pick a window...",
                                             "Application name",
                                             "Add",
                                             "Help",
                                             "Stop"};
  for (const std::string& next : tabOrder) {
    hand.keyDown("Tab");
    hand.keyUp("Tab");
    EXPECT_TRUE(eventually([&] { return focused() == next; }, 5)) << next << ", not " << focused();
  }
  // The labels' mnemonics reach the slider, the list and the name field.
  const std::pair<const char*, const char*> reached[] = {
      {"d", "Delay before the click"}, {"e", "OmniWeb"}, {"n", "Application name"}};
  for (const auto& [key, name] : reached) {
    hand.keyDown("Alt_L");
    hand.keyDown(key);
    hand.keyUp(key);
    hand.keyUp("Alt_L");
    EXPECT_TRUE(eventually([&] { return focused() == name; }, 5)) << name << ", not " << focused();
  }
  // In the list the arrow keys walk the rows and select them; Tab goes on to Remove.
  hand.keyDown("Alt_L");
  hand.keyDown("e");
  hand.keyUp("e");
  hand.keyUp("Alt_L");
  hand.keyDown("Down");
  hand.keyUp("Down");
  EXPECT_TRUE(eventually([&] { return focused() == "Firefox"; }, 5)) << focused();
  hand.keyDown("Tab");
  hand.keyUp("Tab");
  EXPECT_TRUE(eventually([&] { return focused() == "Remove"; }, 5)) << focused();
  hand.releaseAll();

  press(stop);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20), nullptr);
  for (AtspiAccessible* a : controls) g_object_unref(a);
  for (AtspiAccessible* a : sliders) g_object_unref(a);
  for (AtspiAccessible* a : {start, stop, help, list, field}) g_object_unref(a);
}

// The text of a text view, as a screen reader reads it.
std::string textOf(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (text == nullptr) return "";
  gchar* all = atspi_text_get_text(text, 0, -1, nullptr);
  std::string s = all != nullptr ? all : "";
  g_free(all);
  g_object_unref(text);
  return s;
}

TEST_F(PreferencesTest, HelpGoesToTheDesktopsHtmlApplicationOrElseToAWindowOfOurOwn) {
  const std::string kHelp = kPane + "/Contents/Resources/Readme.html";
  // Applications only from the test's folders, so that the machine's own do not count; the
  // file types, icons and settings schemas stay the machine's.
  fs::path data = config / "share", system = config / "system-share";
  fs::create_directories(data / "applications");
  fs::create_directories(system);
  for (const char* shared : {"mime", "icons", "glib-2.0"}) {
    fs::create_directory_symlink(fs::path("/usr/share") / shared, system / shared);
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
      {"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", system.string()}};
  XWindows x;
  {
    SCOPED_TRACE("with an application for HTML");
    fs::path browser = config / "browser", opened = config / "opened";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << opened.string() << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(data / "applications/pellum-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %f\nMimeType=text/html;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\ntext/html=pellum-test-browser.desktop\n";
    Host host(config, environment);
    AtspiAccessible* help = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Help");
    ASSERT_NE(help, nullptr) << host.process->standardError();
    press(help);
    EXPECT_TRUE(eventually([&] { return readFile(opened) == kHelp + "\n"; }))
        << readFile(opened) << host.process->standardError();
    EXPECT_EQ(x.shown("Pellum user guide"), 0u);
    g_object_unref(help);
    fs::remove(data / "applications/pellum-test-browser.desktop");
    fs::remove(config / "mimeapps.list");
  }
  SCOPED_TRACE("with none");
  Host host(config, environment);
  AtspiAccessible* help = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Help");
  ASSERT_NE(help, nullptr) << host.process->standardError();
  press(help);
  AtspiAccessible* window = host.waitFor(ATSPI_ROLE_FRAME, "Pellum user guide");
  ASSERT_NE(window, nullptr) << host.process->standardError();
  AtspiAccessible* view = findAccessible(window, ATSPI_ROLE_TEXT, "Pellum user guide");
  ASSERT_NE(view, nullptr);
  std::string text = textOf(view);
  for (const char* part : {"Excluded applications", "xprop WM_CLASS", "Turning accessibility on",
                           "\u2022 over menus, buttons"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // Markup is shown as what it marks, never as tags.
  EXPECT_EQ(text.find("<strong>"), std::string::npos);
  EXPECT_EQ(text.find("&lt;"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return x.shown("Pellum user guide") != 0; }));
  screenshot("help-window");
  // Asked again, the same window comes forward.
  press(help);
  std::vector<AtspiAccessible*> frames;
  EXPECT_TRUE(eventually([&] {
    for (AtspiAccessible* f : frames) g_object_unref(f);
    frames.clear();
    findAllAccessibles(host.application(), ATSPI_ROLE_FRAME, &frames);
    return frames.size() == 2;
  }));
  for (AtspiAccessible* f : frames) g_object_unref(f);
  // A text to read, not to edit; Escape closes the window, and so does Ctrl+W.
  EXPECT_FALSE(hasState(view, ATSPI_STATE_EDITABLE));
  TestHand hand(desktop().x.display());
  for (const std::vector<const char*>& keys :
       {std::vector<const char*>{"Escape"}, std::vector<const char*>{"Control_L", "w"}}) {
    SCOPED_TRACE(keys.back());
    Window shown = 0;
    ASSERT_TRUE(eventually([&] { return (shown = x.shown("Pellum user guide")) != 0; }));
    // Without a window manager here, the test gives the window the keyboard.
    x.focus(shown);
    EXPECT_TRUE(eventually([&] { return hasState(view, ATSPI_STATE_FOCUSED); }));
    for (const char* key : keys) hand.keyDown(key);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) hand.keyUp(*key);
    EXPECT_TRUE(eventually([&] { return x.shown("Pellum user guide") == 0; }));
    g_object_unref(window);
    g_object_unref(view);
    if (keys.size() > 1) break;
    press(help);
    window = host.waitFor(ATSPI_ROLE_FRAME, "Pellum user guide");
    ASSERT_NE(window, nullptr);
    view = findAccessible(window, ATSPI_ROLE_TEXT, "Pellum user guide");
    ASSERT_NE(view, nullptr);
  }
  hand.releaseAll();
  g_object_unref(help);
}

// Holds the primary button still in the text view for the delay and a margin, and answers
// whether a secondary press reached it meanwhile; a menu that opened is closed again.
bool longPressGivesASecondaryPress(GtkTestClient& client, TestHand& hand, double delay) {
  auto textView = client.geometry("textview");
  size_t from = client.lineCount();
  hand.moveTo(textView.x + 60, textView.y + 40);
  hand.press(1);
  bool secondary = client.waitForLine("press textview 3", delay + 2.5, from).has_value();
  hand.release(1);
  if (!secondary) return false;
  EXPECT_TRUE(client.waitForLine("menu textview", 10, from));
  for (int attempt = 0; attempt < 4 && !client.findLine("menu closed", from); ++attempt) {
    hand.keyDown("Escape");
    hand.keyUp("Escape");
    client.waitForLine("menu closed", 2, from);
  }
  EXPECT_TRUE(client.findLine("menu closed", from)) << client.process().standardOutput();
  return true;
}

TEST_F(PreferencesTest, AWindowPickedIsExcludedUntilItIsRemovedFromTheList) {
  AgentsEnder agents(config);
  const std::string kClass = "Excluded Client";
  GtkTestClient client(desktop().x.display(), desktop().a11y.environment(), {"--class", kClass});
  ASSERT_TRUE(client.waitUntilReady()) << client.process().standardError();
  BusPosts bus;
  const std::string mustUpdate = settings::kMustUpdatePrefsNotification;
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  AtspiAccessible* list = host.waitFor(ATSPI_ROLE_TABLE, "Excluded applications");
  AtspiAccessible* pick = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Pick a window...");
  AtspiAccessible* remove = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Remove");
  ASSERT_TRUE(list && pick && remove);
  // The agent's own list, shown before the agent has stored it, and off until it runs.
  EXPECT_NE(findAccessible(list, ATSPI_ROLE_TABLE_CELL, "VPNClient"), nullptr);
  EXPECT_FALSE(hasState(list, ATSPI_STATE_SENSITIVE) || hasState(pick, ATSPI_STATE_SENSITIVE));
  press(start);
  ASSERT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20), nullptr)
      << host.process->standardError();
  ASSERT_TRUE(eventually([&] {
    return hasState(list, ATSPI_STATE_SENSITIVE) && hasState(pick, ATSPI_STATE_SENSITIVE);
  }));

  // 1. The user picks the client's window with the hand: a click on the button, whose own
  // release GTK answers, then a click on the client.
  TestHand hand(desktop().x.display());
  auto textView = client.geometry("textview");
  size_t from = client.lineCount();
  AtspiComponent* component = atspi_accessible_get_component_iface(pick);
  ASSERT_NE(component, nullptr);
  AtspiRect* place = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  ASSERT_NE(place, nullptr);
  hand.moveTo(place->x + place->width / 2, place->y + place->height / 2);
  g_free(place);
  g_object_unref(component);
  hand.press(1);
  hand.release(1);
  ASSERT_TRUE(eventually([&] { return !hasState(pick, ATSPI_STATE_SENSITIVE); }))
      << "the pick did not start";
  int requests = bus.count(mustUpdate);
  hand.moveTo(textView.x + 120, textView.y + 80);
  hand.press(1);
  hand.release(1);
  // 2. Its class is in the list, selected, and in the file.
  AtspiAccessible* row = nullptr;
  ASSERT_TRUE(eventually([&] {
    row = findAccessible(list, ATSPI_ROLE_TABLE_CELL, kClass);
    return row != nullptr;
  })) << host.process->standardError();
  EXPECT_TRUE(eventually([&] {
    return readFile(domainFile()).find("<string>" + kClass + "</string>") != std::string::npos;
  })) << readFile(domainFile());
  EXPECT_FALSE(client.findLine("press textview", from)) << "the picking click reached the client";
  // The new row is selected, so Remove takes it away again.
  EXPECT_TRUE(eventually([&] { return hasState(remove, ATSPI_STATE_SENSITIVE); }));
  // The picture only: GTK draws the new row a moment after the tree shows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  screenshot("pane-excluded-applications");
  // The agent has read the new list once it answers after the window's must-update request.
  ASSERT_TRUE(eventually([&] { return bus.count(mustUpdate) > requests; }));
  ASSERT_TRUE(bus.agentAnswered());

  // 3. A long press in the excluded client gives no secondary press. Without a window manager
  // here, the test gives the client the focus that a click would give it.
  XWindows x;
  Window clientWindow = x.shown("Pellum test client");
  ASSERT_NE(clientWindow, 0u);
  x.focus(clientWindow);
  EXPECT_FALSE(longPressGivesASecondaryPress(client, hand, 1.5));

  // 4. Removed from the list, the long press opens the menu again.
  AtspiTable* table = atspi_accessible_get_table_iface(list);
  ASSERT_NE(table, nullptr);
  int rowIndex = atspi_table_get_row_at_index(
      table, atspi_accessible_get_index_in_parent(row, nullptr), nullptr);
  // Selected already, as it was added; selecting it again leaves it so.
  if (!atspi_table_is_row_selected(table, rowIndex, nullptr)) {
    EXPECT_TRUE(atspi_table_add_row_selection(table, rowIndex, nullptr));
  }
  EXPECT_TRUE(atspi_table_is_row_selected(table, rowIndex, nullptr));
  g_object_unref(table);
  ASSERT_TRUE(eventually([&] { return hasState(remove, ATSPI_STATE_SENSITIVE); }));
  requests = bus.count(mustUpdate);
  press(remove);
  EXPECT_TRUE(eventually([&] {
    std::string d = readFile(domainFile());
    return d.find("<string>" + kClass + "</string>") == std::string::npos &&
           d.find("<string>VPNClient</string>") != std::string::npos;
  })) << readFile(domainFile());
  ASSERT_TRUE(eventually([&] { return bus.count(mustUpdate) > requests; }));
  ASSERT_TRUE(bus.agentAnswered());
  EXPECT_TRUE(longPressGivesASecondaryPress(client, hand, 1.5))
      << client.process().standardOutput();
  hand.releaseAll();
  for (AtspiAccessible* a : {start, list, pick, remove, row}) g_object_unref(a);
}

// Access off for one test; on again after it, for the next.
struct AccessibilityOff {
  AccessibilityOff() { desktop().a11y.setEnabled(false); }
  ~AccessibilityOff() { desktop().a11y.setEnabled(true); }
};

TEST_F(PreferencesTest, WithAccessOffTheWarningComesOnceTheAgentRunsAndStaysAwayWhenAskedTo) {
  const std::string kWarning = "Accessibility access is off";
  const std::string kChecked = "-[PLMSwitchController checkForAXAPI]";
  AgentsEnder agents(config);
  AccessibilityOff off;
  XWindows x;
  const std::vector<std::pair<std::string, std::optional<std::string>>> traced = {
      {"PELLUM_DEBUG", "1"}};
  {
    Host host(config, traced);
    AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
    ASSERT_NE(start, nullptr) << host.process->standardError();
    // A user who does not run the agent is not warned.
    EXPECT_EQ(x.shown(kWarning), 0u);
    press(start);
    AtspiAccessible* sheet = host.waitFor(ATSPI_ROLE_INVALID, kWarning, 20);
    ASSERT_NE(sheet, nullptr) << host.process->standardError();
    EXPECT_EQ(atspi_accessible_get_role(sheet, nullptr), ATSPI_ROLE_DIALOG);
    EXPECT_TRUE(hasState(sheet, ATSPI_STATE_MODAL));
    // Transient for the pane's window and modal to it, as the window manager is told.
    Window sheetWindow = 0, paneWindow = x.shown("Pellum");
    EXPECT_TRUE(eventually([&] { return (sheetWindow = x.shown(kWarning)) != 0; }));
    ASSERT_NE(paneWindow, 0u);
    EXPECT_EQ(x.transientFor(sheetWindow), paneWindow);
    EXPECT_TRUE(x.modal(sheetWindow));
    EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop"), nullptr);
    screenshot("pane-warning");

    AtspiAccessible* dontWarn = findAccessible(sheet, ATSPI_ROLE_CHECK_BOX, "Do not warn me again");
    AtspiAccessible* ok = findAccessible(sheet, ATSPI_ROLE_PUSH_BUTTON, "OK");
    AtspiAccessible* open =
        findAccessible(sheet, ATSPI_ROLE_PUSH_BUTTON, "Open Accessibility Settings");
    ASSERT_TRUE(dontWarn && ok && open);
    // Three mnemonics, each its own: a shared one only moves the focus between its controls.
    std::set<std::string> mnemonics = {mnemonicOf(dontWarn), mnemonicOf(ok), mnemonicOf(open)};
    EXPECT_EQ(mnemonics.size(), 3u);
    EXPECT_EQ(mnemonics.count(""), 0u);
    g_object_unref(open);
    press(dontWarn);
    EXPECT_TRUE(eventually([&] { return hasState(dontWarn, ATSPI_STATE_CHECKED); }));
    press(ok);
    const std::regex stored(R"(<key>dontWarnForAccessibility</key>\s*<integer>1</integer>)");
    EXPECT_TRUE(eventually([&] { return std::regex_search(readFile(domainFile()), stored); }))
        << readFile(domainFile());
    EXPECT_TRUE(eventually([&] { return x.shown(kWarning) == 0; }));
    for (AtspiAccessible* a : {start, sheet, dontWarn, ok}) g_object_unref(a);
  }
  ASSERT_FALSE(agentsOf(config).empty()) << "the agent went with its host";

  // A new host finds the agent running, checks again and stays quiet.
  Host host(config, traced);
  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
  ASSERT_NE(stop, nullptr) << host.process->standardError();
  EXPECT_TRUE(eventually([&] {
    return host.process->standardError().find(kChecked) != std::string::npos;
  })) << host.process->standardError();
  // The sheet would be loaded and shown in the same turn of the run loop as the check.
  EXPECT_EQ(host.process->standardError().find("is the warning sheet nib"), std::string::npos);
  EXPECT_EQ(findAccessible(host.application(), ATSPI_ROLE_INVALID, kWarning), nullptr);
  EXPECT_EQ(x.shown(kWarning), 0u);

  press(stop);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20), nullptr);
  EXPECT_TRUE(eventually([&] { return agentsOf(config).empty(); }));
  g_object_unref(stop);
}

// The warning's keys: the focus starts on OK, its default button, so Return closes the sheet
// as OK does (the checkbox stays off); Escape closes it too.
TEST_F(PreferencesTest, TheWarningStartsOnOkAndReturnOrEscapeCloseIt) {
  const std::string kWarning = "Accessibility access is off";
  AgentsEnder agents(config);
  AccessibilityOff off;
  XWindows x;
  Host host(config);
  AtspiAccessible* toggle = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(toggle, nullptr) << host.process->standardError();
  TestHand hand(desktop().x.display());
  const std::regex storedOff(R"(<key>dontWarnForAccessibility</key>\s*<integer>0</integer>)");
  for (const char* key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    std::error_code ec;
    fs::remove(domainFile(), ec);
    press(toggle);
    AtspiAccessible* sheet = host.waitFor(ATSPI_ROLE_INVALID, kWarning, 20);
    ASSERT_NE(sheet, nullptr) << host.process->standardError();
    AtspiAccessible* ok = findAccessible(sheet, ATSPI_ROLE_PUSH_BUTTON, "OK");
    AtspiAccessible* dontWarn = findAccessible(sheet, ATSPI_ROLE_CHECK_BOX, "Do not warn me again");
    ASSERT_TRUE(ok && dontWarn);
    Window sheetWindow = 0;
    ASSERT_TRUE(eventually([&] { return (sheetWindow = x.shown(kWarning)) != 0; }));
    // Without a window manager here, the test gives the sheet the keyboard.
    x.focus(sheetWindow);
    EXPECT_TRUE(eventually([&] { return hasState(ok, ATSPI_STATE_FOCUSED); }));
    hand.keyDown(key);
    hand.keyUp(key);
    EXPECT_TRUE(eventually([&] { return x.shown(kWarning) == 0; }));
    EXPECT_TRUE(eventually([&] { return std::regex_search(readFile(domainFile()), storedOff); }))
        << readFile(domainFile());
    EXPECT_FALSE(hasState(dontWarn, ATSPI_STATE_CHECKED));
    for (AtspiAccessible* a : {sheet, ok, dontWarn}) g_object_unref(a);
    AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
    ASSERT_NE(stop, nullptr);
    press(stop);
    AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20);
    ASSERT_NE(start, nullptr);
    g_object_unref(stop);
    g_object_unref(toggle);
    toggle = start;
  }
  hand.releaseAll();
  g_object_unref(toggle);
}

// The session's accessibility status, as the bus answers it.
bool accessibilityBusEnabled() {
  ChildProcess::Options options;
  options.argv = {"dbus-send",
                  "--bus=" + desktop().bus.address(),
                  "--print-reply",
                  "--dest=org.a11y.Bus",
                  "/org/a11y/bus",
                  "org.freedesktop.DBus.Properties.Get",
                  "string:org.a11y.Status",
                  "string:IsEnabled"};
  ChildProcess get(options);
  get.waitForExit(10);
  return get.standardOutput().find("boolean true") != std::string::npos;
}

TEST_F(PreferencesTest, WithNoSettingsProgramTheWarningsButtonTurnsAssistiveTechnologiesOn) {
  AgentsEnder agents(config);
  AccessibilityOff off;
  ASSERT_FALSE(accessibilityBusEnabled());
  // No settings program of any desktop: a PATH with nothing on it.
  fs::create_directories(config / "no-programs");
  Host host(config, {{"PATH", (config / "no-programs").string()}});
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  press(start);
  AtspiAccessible* sheet = host.waitFor(ATSPI_ROLE_INVALID, "Accessibility access is off", 20);
  ASSERT_NE(sheet, nullptr) << host.process->standardError();
  AtspiAccessible* open =
      findAccessible(sheet, ATSPI_ROLE_PUSH_BUTTON, "Open Accessibility Settings");
  ASSERT_NE(open, nullptr);
  press(open);
  XWindows x;
  EXPECT_TRUE(eventually([&] { return x.shown("Assistive Technologies") != 0; }))
      << host.process->standardError();
  AtspiAccessible* question = host.waitFor(ATSPI_ROLE_LABEL, "Turn on assistive technologies?");
  ASSERT_NE(question, nullptr) << host.process->standardError();
  screenshot("accessibility-dialog");
  AtspiAccessible* turnOn = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Turn On");
  ASSERT_NE(turnOn, nullptr);
  press(turnOn);
  EXPECT_TRUE(eventually([] { return accessibilityBusEnabled(); }, 10));
  EXPECT_TRUE(eventually([&] { return x.shown("Assistive Technologies") == 0; }));
  // Nothing went wrong on the way, so the window said nothing about it (whatever else the
  // desktop's libraries print).
  EXPECT_EQ(host.process->standardError().find("Assistive technologies could not be turned on"),
            std::string::npos)
      << host.process->standardError();

  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop");
  ASSERT_NE(stop, nullptr);
  press(stop);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20), nullptr);
  for (AtspiAccessible* a : {start, sheet, open, question, turnOn, stop}) g_object_unref(a);
}

// Posts a distributed notification on the test's bus, as another program would.
void postOnBus(const std::string& name) {
  ChildProcess::Options options;
  options.argv = {"dbus-send",
                  "--bus=" + desktop().bus.address(),
                  "--type=signal",
                  "/org/pellum/DistributedNotifications",
                  "org.pellum.DistributedNotifications.Posted",
                  "string:" + name};
  ChildProcess send(options);
  EXPECT_EQ(send.waitForExit(10), 0) << send.standardError();
}

// However the agent ends that is not the window's own Stop, the window shows it stopped within a
// second, and its Start starts a new one: a quit request from elsewhere and the signals that end
// it cleanly bring the will-terminate message; SIGKILL brings nothing, and the window goes by its
// name on the bus.
TEST_F(PreferencesTest, HoweverTheAgentEndsTheButtonSaysStartWithinASecondAndStartsAnotherOne) {
  AgentsEnder agents(config);
  Host host(config);
  struct Way {
    const char* name;
    std::function<void(pid_t)> end;
  };
  const Way ways[] = {
      {"quit request", [](pid_t) { postOnBus("KVX_PellumMustQuitNotification"); }},
      {"SIGTERM", [](pid_t pid) { kill(pid, SIGTERM); }},
      {"SIGINT", [](pid_t pid) { kill(pid, SIGINT); }},
      {"SIGHUP", [](pid_t pid) { kill(pid, SIGHUP); }},
      {"SIGKILL", [](pid_t pid) { kill(pid, SIGKILL); }},
  };
  AtspiAccessible* toggle = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(toggle, nullptr) << host.process->standardError();
  pid_t previous = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    press(toggle);
    ASSERT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20), nullptr)
        << host.process->standardError();
    std::vector<pid_t> running = agentsOf(config);
    ASSERT_EQ(running.size(), 1u);
    // Start started a new agent, not the one the previous way ended.
    EXPECT_NE(running[0], previous);
    previous = running[0];
    way.end(running[0]);
    ASSERT_TRUE(eventually([&] { return agentsOf(config).empty(); }, 10));
    auto gone = Clock::now();
    AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 5);
    double seconds = std::chrono::duration<double>(Clock::now() - gone).count();
    ASSERT_NE(start, nullptr) << host.process->standardError();
    EXPECT_LT(seconds, 1.0);
    std::printf("%s: the button read Start %.3f s after the agent had gone\n", way.name, seconds);
    g_object_unref(toggle);
    toggle = start;
  }
  screenshot("pane-after-kill");
  g_object_unref(toggle);
  // The window drew everything it showed without a word from GTK about missing parts (an icon
  // loader, a theme).
  std::string err = host.process->standardError();
  for (const char* complaint : {"-WARNING", "-CRITICAL", "Could not load"}) {
    EXPECT_EQ(err.find(complaint), std::string::npos) << err;
  }
}

// Whether a widget is within the area on screen that its list shows.
bool withinOnScreen(AtspiAccessible* inner, AtspiAccessible* outer) {
  auto extents = [](AtspiAccessible* a) {
    AtspiComponent* component = atspi_accessible_get_component_iface(a);
    AtspiRect* rect = component != nullptr
                          ? atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)
                          : nullptr;
    AtspiRect copy = rect != nullptr ? *rect : AtspiRect{0, 0, 0, 0};
    g_free(rect);
    if (component != nullptr) g_object_unref(component);
    return copy;
  };
  AtspiRect i = extents(inner), o = extents(outer);
  return i.height > 0 && i.y >= o.y && i.y + i.height <= o.y + o.height;
}

// A list that another program may plant through the settings file ("Pick a window" stores any
// window's class): 10,000 names, one of 100,000 characters and some of several lines. The window
// comes up with it and stays up; each name shows on one line, shortened; a name typed and added
// at the end is selected and scrolled into sight.
TEST_F(PreferencesTest, ABigOrOddListOpensShowsEachNameOnOneLineAndScrollsToAnAddedOne) {
  AgentsEnder agents(config);
  fs::create_directories(domainFile().parent_path());
  {
    std::ofstream out(domainFile());
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>QM.pellum.ignoredApps</key><array>";
    for (int i = 0; i < 10000; ++i) out << "<string>Application" << i << "</string>";
    out << "<string>" << std::string(100000, 'W') << "</string>"
        << "<string>two\nlines</string><string>three\nlines\nhere</string></array></dict></"
           "plist>\n";
  }
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  AtspiAccessible* list = host.waitFor(ATSPI_ROLE_TABLE, "Excluded applications");
  ASSERT_NE(list, nullptr);
  AtspiTable* table = atspi_accessible_get_table_iface(list);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(atspi_table_get_n_rows(table, nullptr), 10003);
  auto shown = [&](int row) {
    AtspiAccessible* cell = atspi_table_get_accessible_at(table, row, 0, nullptr);
    std::string name = cell != nullptr ? nameOf(cell) : std::string();
    if (cell != nullptr) g_object_unref(cell);
    return name;
  };
  EXPECT_EQ(shown(9999), "Application9999");
  const std::string ellipsis = "\u2026";
  EXPECT_EQ(shown(10000), std::string(200, 'W') + ellipsis);
  EXPECT_EQ(shown(10001), "two lines");
  EXPECT_EQ(shown(10002), "three lines here");
  press(start);
  ASSERT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20), nullptr)
      << host.process->standardError();

  AtspiAccessible* field = host.waitFor(ATSPI_ROLE_TEXT, "Application name");
  AtspiAccessible* add = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Add");
  ASSERT_TRUE(field && add);
  ASSERT_TRUE(eventually([&] { return hasState(field, ATSPI_STATE_SENSITIVE); }));
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(field);
  ASSERT_NE(editable, nullptr);
  EXPECT_TRUE(atspi_editable_text_set_text_contents(editable, "Typed Name", nullptr));
  g_object_unref(editable);
  ASSERT_TRUE(eventually([&] { return hasState(add, ATSPI_STATE_SENSITIVE); }));
  press(add);
  ASSERT_TRUE(eventually([&] { return shown(10003) == "Typed Name"; }))
      << host.process->standardError();
  EXPECT_TRUE(eventually([&] { return atspi_table_is_row_selected(table, 10003, nullptr); }));
  AtspiAccessible* added = atspi_table_get_accessible_at(table, 10003, 0, nullptr);
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(eventually([&] { return withinOnScreen(added, list); }));
  screenshot("pane-big-list");
  EXPECT_TRUE(host.process->running()) << host.process->standardError();
  g_object_unref(table);
  for (AtspiAccessible* a : {start, list, field, add, added}) g_object_unref(a);
}

// On a session bus without an accessibility bus, Turn On cannot turn anything on: the window says
// so, and what to do, instead of closing as if it had.
TEST_F(PreferencesTest, WithNoAccessibilityBusTurnOnSaysItCouldNotAndWhatToDo) {
  AgentsEnder agents(config);
  AccessibilityOff off;
  // The window still finds the accessibility tree through the root window.
  SessionBus bare(SessionBus::Activation::none);
  fs::create_directories(config / "no-programs");
  Host host(config, {{"PATH", (config / "no-programs").string()},
                     {"DBUS_SESSION_BUS_ADDRESS", bare.address()}});
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  press(start);
  AtspiAccessible* sheet = host.waitFor(ATSPI_ROLE_INVALID, "Accessibility access is off", 20);
  ASSERT_NE(sheet, nullptr) << host.process->standardError();
  press(findAccessible(sheet, ATSPI_ROLE_PUSH_BUTTON, "Open Accessibility Settings"));
  AtspiAccessible* turnOn = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Turn On");
  ASSERT_NE(turnOn, nullptr) << host.process->standardError();
  press(turnOn);
  AtspiAccessible* failed =
      host.waitFor(ATSPI_ROLE_LABEL, "Assistive technologies could not be turned on", 10);
  EXPECT_NE(failed, nullptr) << host.process->standardError();
  std::vector<AtspiAccessible*> labels;
  findAllAccessibles(host.application(), ATSPI_ROLE_LABEL, &labels);
  bool advice = false;
  for (AtspiAccessible* label : labels) {
    advice = advice || nameOf(label).find("at-spi2-core") != std::string::npos;
    g_object_unref(label);
  }
  EXPECT_TRUE(advice) << "the dialog does not say what to do";
  screenshot("accessibility-turn-on-failed");
  EXPECT_NE(host.process->standardError().find("Assistive technologies could not be turned on"),
            std::string::npos)
      << host.process->standardError();
  for (AtspiAccessible* a : {start, sheet, turnOn, failed}) {
    if (a != nullptr) g_object_unref(a);
  }
}

}  // namespace
}  // namespace pellum::test
