// The preferences host on a real desktop: Xvfb, a private session bus with its accessibility
// bus, the real agent from the pane bundle built in the tree, and the host's window worked as a
// screen reader or test robot would, through its accessibility tree.

#include <atspi/atspi.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHost = std::string(PELLUM_BINARY_DIR) + "/bin/pellum-preferences";
const std::string kPane = std::string(PELLUM_BINARY_DIR) + "/Pellum.prefPane";

template <class Condition>
bool eventually(Condition condition, double seconds = 15.0) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

// The accessible with role and name under root, depth first; null when there is none.
AtspiAccessible* find(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  if (root == nullptr) return nullptr;
  GError* error = nullptr;
  if (atspi_accessible_get_role(root, &error) == role) {
    gchar* n = atspi_accessible_get_name(root, nullptr);
    bool match = n != nullptr && name == n;
    g_free(n);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(root));
  }
  g_clear_error(&error);
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    AtspiAccessible* found = find(child, role, name);
    if (child != nullptr) g_object_unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// All accessibles with role under root, in tree order.
void findAll(AtspiAccessible* root, AtspiRole role, std::vector<AtspiAccessible*>* out) {
  if (root == nullptr) return;
  if (atspi_accessible_get_role(root, nullptr) == role) {
    out->push_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
  }
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    findAll(child, role, out);
    if (child != nullptr) g_object_unref(child);
  }
}

bool sensitive(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  bool on = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
  g_object_unref(states);
  return on;
}

bool checked(AtspiAccessible* a) {
  AtspiStateSet* states = atspi_accessible_get_state_set(a);
  bool on = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
  g_object_unref(states);
  return on;
}

void press(AtspiAccessible* a) {
  ASSERT_NE(a, nullptr);
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
}

// A running host and what it shows.
class Host {
 public:
  Host(const fs::path& config,
       std::vector<std::pair<std::string, std::optional<std::string>>> extraEnvironment = {}) {
    ChildProcess::Options options;
    options.argv = {kHost, kPane};
    options.environment = desktop().a11y.environment();
    options.environment.emplace_back("XDG_CONFIG_HOME", config.string());
    options.environment.emplace_back("PELLUM_DEFAULTS_DIR", (config / "pellum/defaults").string());
    for (auto& e : extraEnvironment) options.environment.push_back(e);
    process = std::make_unique<ChildProcess>(options);
  }
  ~Host() {
    if (app != nullptr) g_object_unref(app);
  }

  // The host's application in the accessibility tree.
  AtspiAccessible* application() {
    if (app != nullptr) return app;
    eventually([&] {
      AtspiAccessible* d = atspi_get_desktop(0);
      int n = atspi_accessible_get_child_count(d, nullptr);
      for (int i = 0; i < n && app == nullptr; ++i) {
        AtspiAccessible* a = atspi_accessible_get_child_at_index(d, i, nullptr);
        if (a == nullptr) continue;
        if (atspi_accessible_get_process_id(a, nullptr) == static_cast<guint>(process->pid())) {
          app = a;
        } else {
          g_object_unref(a);
        }
      }
      g_object_unref(d);
      return app != nullptr || !process->running();
    });
    return app;
  }
  // Waits for the widget with role and name to show in the host's tree.
  AtspiAccessible* waitFor(AtspiRole role, const std::string& name, double seconds = 15.0) {
    AtspiAccessible* found = nullptr;
    eventually(
        [&] {
          found = find(application(), role, name);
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

TEST_F(PreferencesTest, AMissingOrBrokenBundleEndsWithStatusOneAndSaysWhy) {
  fs::path broken = config / "Broken.prefPane";
  fs::create_directories(broken / "Contents/MacOS");
  std::ofstream(broken / "Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Broken</string>"
         "<key>NSPrincipalClass</key><string>PellumPref</string></dict></plist>";
  std::ofstream(broken / "Contents/MacOS/Broken") << "not a plug-in";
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
  Host host(config);
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  AtspiAccessible* slider = host.waitFor(ATSPI_ROLE_SLIDER, "");
  std::vector<AtspiAccessible*> sliders;
  findAll(host.application(), ATSPI_ROLE_SLIDER, &sliders);
  ASSERT_EQ(sliders.size(), 1u);
  slider = sliders[0];
  AtspiAccessible* sound = host.waitFor(ATSPI_ROLE_CHECK_BOX, "Play a sound");
  AtspiAccessible* pop = host.waitFor(ATSPI_ROLE_RADIO_BUTTON, "Pop");
  ASSERT_TRUE(sound && pop);
  // First selection: the settings wait for the agent.
  EXPECT_TRUE(eventually([&] { return !sensitive(slider) && !sensitive(sound); }));
  screenshot("pane-stopped");

  press(start);
  AtspiAccessible* stop = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Stop", 20);
  ASSERT_NE(stop, nullptr) << host.process->standardError();
  EXPECT_TRUE(eventually([&] { return sensitive(slider) && sensitive(sound) && sensitive(pop); }));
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
  EXPECT_TRUE(eventually([&] { return !checked(sound) && !sensitive(pop); }));

  press(stop);
  EXPECT_NE(host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Start", 20), nullptr);
  EXPECT_TRUE(eventually([&] { return !autostartEntryExists(); }));
  for (AtspiAccessible* a : {start, stop, sound, pop}) g_object_unref(a);
  for (AtspiAccessible* a : sliders) g_object_unref(a);
}

TEST_F(PreferencesTest, UnderAGermanLocaleTheToggleIsTranslatedAndTheDelayReadsBack) {
  fs::create_directories(config / "pellum/defaults");
  std::ofstream(domainFile())
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>secondsUntilActivated</key><real>1.5</real></dict></plist>";
  Host host(config, {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
  AtspiAccessible* start = host.waitFor(ATSPI_ROLE_PUSH_BUTTON, "Starten");
  ASSERT_NE(start, nullptr) << host.process->standardError();
  EXPECT_NE(host.waitFor(ATSPI_ROLE_LABEL, "1.5"), nullptr);
  g_object_unref(start);
}

}  // namespace
}  // namespace pellum::test
