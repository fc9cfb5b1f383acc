/*
 * Loads interface files through NSNib and checks the objects made, the connections between them
 * and the errors raised. The good file comes from the agent's own bundle, while the bad ones are
 * written into a scratch folder by the fixture and loaded at once. One test puts a recording
 * toolkit in NSNib's static slot to see what a toolkit is handed, and must empty that slot again.
 * The last two tests leave NSNib's direct interface and check how a bundle is found and what the
 * application's main function answers when its interface can't be loaded.
 */
#include "framework/NSNib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "agent/mouse/QMMouseTracker.h"
#include "agent/shell/AgentClasses.h"
#include "agent/shell/ClickCountingControl.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NibError.h"
#include "framework/NibToolkit.h"
#include "shared/SettingsDomain.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

// Interface files name classes by string, so the agent's classes are registered before a test body
// runs. Each test gets the scratch folder fresh, since the destructor removes it with its
// contents.
class NSNibTest : public test::SimTest {
 protected:
  NSNibTest() {
    registerAgentClasses();
    // The process id keeps apart test programs that run at the same time.
    dir = fs::temp_directory_path() / ("pellum-nib-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~NSNibTest() override { fs::remove_all(dir); }

  // Each call overwrites the same test.interface, so a path from an earlier call then leads to the
  // newer body. The stream is a temporary: it is flushed and closed at the end of its statement,
  // before the path is handed back.
  std::string write(const std::string& body) {
    std::string path = (dir / "test.interface").string();
    std::ofstream(path) << "<plist version=\"1.0\"><dict>" << body << "</dict></plist>";
    return path;
  }
  // Builds one entry for the "objects" array. Both strings go into the XML as they are, so they
  // must not hold characters such as & or <.
  static std::string object(const char* id, const char* cls) {
    return std::string("<dict><key>id</key><string>") + id + "</string><key>class</key><string>" +
           cls + "</string></dict>";
  }
  fs::path dir;
};

TEST_F(NSNibTest, TheAgentInterfaceMakesItsObjectsAndConnectsThem) {
  NSNib nib(std::string(PELLUM_AGENT_BUNDLE) + "/Contents/Resources/MainMenu.interface");
  NSObject owner;
  auto objects = nib.instantiateWithOwner(&owner);
  std::vector<std::string> classes;
  ClickCountingControl* picker = nullptr;
  LeftMouseButtonWatcher* watcher = nullptr;
  for (const auto& o : objects) {
    classes.push_back(o->className());
    // Both pointers are borrowed from the objects vector, which stays in scope until the checks
    // are done.
    if (auto* p = dynamic_cast<ClickCountingControl*>(o.get())) picker = p;
    if (auto* w = dynamic_cast<LeftMouseButtonWatcher*>(o.get())) watcher = w;
  }
  for (const char* needed : {"LeftMouseButtonWatcher", "ClickCountingControl",
                             "QuitNotificationWatcher", "ReloadPrefsNotificationWatcher"}) {
    // Exactly one: a missing entry and a doubled one both fail.
    EXPECT_EQ(std::count(classes.begin(), classes.end(), needed), 1) << needed;
  }
  ASSERT_TRUE(picker && watcher);
  EXPECT_EQ(picker->delegate(), watcher);
  EXPECT_EQ(picker->target(), watcher);
  EXPECT_EQ(picker->action(), "takeButtonEventFrom:");
  ASSERT_TRUE(watcher->delaySlider() && watcher->delayReporterField());
  // Its hidden delay slider offers what the window's does.
  EXPECT_EQ(watcher->delaySlider()->minValue(), settings::kSecondsUntilActivated.offered->lowest);
  EXPECT_EQ(watcher->delaySlider()->maxValue(), settings::kSecondsUntilActivated.offered->highest);
  // The picker's awakening started the one tracker.
  EXPECT_TRUE(QMMouseTracker::sharedTracker()->poller());
}

TEST_F(NSNibTest, BadFilesNameTheFileAndTheEntry) {
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  // Positions in the expected messages count from zero, so the first entry is "object 0". Each
  // text is a fragment that must occur somewhere after the path.
  const Case cases[] = {
      {"unknown class", "<key>objects</key><array>" + object("x", "NoSuchClass") + "</array>",
       "object 0 (\"x\"): unknown class \"NoSuchClass\""},
      {"unknown action",
       "<key>objects</key><array>" + object("p", "ClickCountingControl") +
           object("w", "LeftMouseButtonWatcher") +
           "</array><key>connections</key><array><dict><key>source</key><string>p</string>"
           "<key>action</key><string>fly:</string><key>target</key><string>w</string></dict>"
           "</array>",
       "connection 0: unknown action \"fly:\" of \"w\""},
      {"outlet of the wrong type",
       "<key>objects</key><array>" + object("w", "LeftMouseButtonWatcher") +
           object("q", "QuitNotificationWatcher") +
           "</array><key>connections</key><array><dict><key>source</key><string>w</string>"
           "<key>outlet</key><string>delaySlider</string><key>destination</key><string>q</string>"
           "</dict></array>",
       "\"q\" does not fit outlet \"delaySlider\""},
      {"no objects", "<key>connections</key><array/>", "\"objects\" is missing"},
      {"duplicate id",
       "<key>objects</key><array>" + object("a", "NSSlider") + object("a", "NSSlider") + "</array>",
       "the id is used twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(c.body);
    try {
      NSNib(path).instantiateWithOwner(nullptr);
      // Records a failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const NibError& e) {
      std::string message = e.what();
      // rfind from position 0 matches at the very start or not at all, so this asks whether the
      // message begins with the path.
      EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
  // Breaks off inside a tag pair, so this isn't even whole XML. It must still surface as NibError,
  // like the cases above.
  std::ofstream(dir / "test.interface") << "<plist><dict><key>";
  EXPECT_THROW(NSNib((dir / "test.interface").string()).instantiateWithOwner(nullptr), NibError);
}

// Keeps what a toolkit is handed.
class RecordingToolkit : public NibToolkit {
 public:
  void nibDidLoad(const std::string&, const std::string& text,
                  const std::map<std::string, NSObject*>& objects) override {
    builderText = text;
    // The map is walked in key order, so ids come out sorted and not in the order of the file.
    for (const auto& [objectId, object] : objects) ids.push_back(objectId);
  }
  std::string builderText;
  std::vector<std::string> ids;
};

TEST_F(NSNibTest, AListBoxIsAListAndAnAccessibleNameIsLeftToTheToolkit) {
  auto toolkit = std::make_shared<RecordingToolkit>();
  // The slot is static and outlives the test, so it is emptied right after loading, before an
  // ASSERT can leave early.
  NSNib::setToolkit(toolkit);
  std::string path = (dir / "list.ui").string();
  std::ofstream(path) << R"(<interface>
  <object class="GtkScrolledWindow" id="scroll">
    <child>
      <object class="GtkListBox" id="list">
        <child internal-child="accessible">
          <object class="AtkObject" id="listAccessible">
            <property name="AtkObject::accessible-name">Excluded applications</property>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";
  auto made = NSNib(path).instantiateWithOwner(nullptr);
  NSNib::setToolkit(nullptr);
  // Three object elements are in the file but two objects come back: the AtkObject under the list
  // makes none. The list is second, after the scroll view around it.
  ASSERT_EQ(made.size(), 2u);
  auto* list = dynamic_cast<NSTableView*>(made[1].get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(toolkit->ids, (std::vector<std::string>{"list", "scroll"}));
  EXPECT_NE(toolkit->builderText.find("<object class=\"AtkObject\" id=\"listAccessible\">"),
            std::string::npos)
      << toolkit->builderText;
  EXPECT_NE(toolkit->builderText.find("Excluded applications"), std::string::npos);
}

TEST_F(NSNibTest, ApplicationMainAnswersOneForABrokenBundle) {
  fs::create_directories(dir / "Broken.app/Contents/Resources");
  // Names an interface that isn't in Resources, so the bundle itself opens and the failure comes
  // from loading "Missing" with .interface added.
  std::ofstream(dir / "Broken.app/Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>NSMainNibFile</key><string>Missing</string></dict>"
         "</plist>";
  NSBundle::setMainBundlePath((dir / "Broken.app").string());
  const char* argv[] = {"Pellum_bg"};
  testing::internal::CaptureStderr();
  int status = NSApplicationMain(1, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("Pellum_bg: cannot load the interface: "), std::string::npos) << err;
  EXPECT_NE(err.find("Missing.interface: no such interface file"), std::string::npos) << err;
}

TEST_F(NSNibTest, MainBundleIsFoundFromTheExecutablesPlace) {
  // Inside Contents/MacOS the bundle is three levels above the executable; elsewhere it is the
  // executable's own folder.
  EXPECT_EQ(NSBundle::bundlePathForExecutable("/opt/x/Pellum_bg.app/Contents/MacOS/Pellum_bg"),
            "/opt/x/Pellum_bg.app");
  EXPECT_EQ(NSBundle::bundlePathForExecutable("/usr/bin/tool"), "/usr/bin");
  NSBundle bundle(PELLUM_AGENT_BUNDLE);
  EXPECT_EQ(bundle.bundleIdentifier(), "com.vantorel.pellum");
  EXPECT_TRUE(bundle.pathForResourceOfType("MainMenu", "interface"));
  // Seen from Resources, ../Info.plist is the bundle's own Info.plist, so a plain join of the
  // paths would find a file here.
  EXPECT_FALSE(bundle.pathForResourceOfType("../Info", "plist"));
  EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleVersion").isNone());
}

}  // namespace
}  // namespace pellum
