#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "framework/NSBundle.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSSlider.h"
#include "framework/NSUserDefaults.h"
#include "framework/NSWindow.h"
#include "framework/PreferencesHost.h"
#include "framework/PropertyList.h"
#include "pane/PLMSwitchController.h"
#include "pane/PaneClasses.h"
#include "pane/PellumPref.h"
#include "platform/RunLoop.h"
#include "shared/SettingsDomain.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using Dict = PlistValue::Dictionary;

// The built pane bundle: the agent bundle lives in its resources.
fs::path builtPane() {
  // The agent lies in Contents/Resources of the pane, so three steps up lead from the agent to
  // Resources, to Contents and to the pane itself.
  return fs::path(PELLUM_AGENT_BUNDLE).parent_path().parent_path().parent_path();
}

// The pane hosted in the test's process, from the built bundle or from a copy that a test
// changes.
class PaneTest : public test::SimTest {
 protected:
  PaneTest() {
    registerPaneClasses();
    NSBundle::setMainBundlePath("/Applications/pellum-preferences.app");
    const char* all = getenv("LC_ALL");
    // The value is copied before setenv runs, because the pointer from getenv may not stay valid
    // after the environment changes. The C locale keeps titles the same whatever the machine's own
    // setting is.
    savedLocale = all != nullptr ? std::optional<std::string>(all) : std::nullopt;
    setenv("LC_ALL", "C", 1);
  }
  ~PaneTest() override {
    // The environment belongs to the whole process, so a locale left behind would reach later
    // tests. A variable that was unset is unset again, not made empty.
    if (savedLocale)
      setenv("LC_ALL", savedLocale->c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

  // A copy of the built bundle, for a test to change.
  fs::path copyOfPane() {
    // The path is the same for every call within a test, and a recursive copy with no overwrite
    // option fails on files that exist. A test that copies twice must remove the first copy
    // beforehand.
    fs::path copy = fs::path(storeFolder).parent_path() / "Pellum.prefPane";
    fs::copy(builtPane(), copy, fs::copy_options::recursive);
    return copy;
  }
  // Loading another bundle replaces the host, so a test unselects the old one first and stops
  // using its controller reference. The cast relies on the bundle naming PellumPref as its
  // principal class.
  PLMSwitchController& show(const fs::path& bundle = builtPane()) {
    std::string error;
    host = PreferencesHost::hostPaneAtPath(bundle.string(), &error);
    EXPECT_TRUE(host) << error;
    host->select();
    return *static_cast<PellumPref*>(host->pane())->prefsController();
  }
  // Another process posts name; it arrives through the run loop.
  void arrives(const std::string& name) {
    desktop.bus().postFromOutside(name);
    // The target is the present simulated time, so waiting work is handled without moving the
    // clock on.
    runUntilSeconds(nanosToSeconds(desktop.now()));
  }
  // Empty when the domain does not exist, which differs from a domain without keys.
  std::optional<Dict> domain() {
    return NSUserDefaults::standardUserDefaults()->persistentDomainForName(settings::kDomain);
  }
  // Counts whole output lines that are equal to the text; a partial match does not count.
  long count(const std::string& line) {
    auto texts = outputTexts();
    return std::count(texts.begin(), texts.end(), line);
  }
  static std::string posted(const char* name) { return std::string("posted ") + name; }

  std::shared_ptr<PreferencesHost> host;
  // Empty means that LC_ALL was not set before the test.
  std::optional<std::string> savedLocale;
};

TEST_F(PaneTest, TheFirstSelectionLeavesTheFourDefaultsAsIntegersAndARealAndTheVersion) {
  show();
  std::string version =
      *NSBundle(builtPane()).objectForInfoDictionaryKey("CFBundleVersion").asString();
  const Dict expected{
      {settings::kSecondsUntilActivated.key, PlistValue(1.5)},
      {settings::kFlashesScreen.key, PlistValue(0)},
      {settings::kPlaysSound.key, PlistValue(1)},
      {settings::kSoundToPlay.key, PlistValue(0)},
      {settings::kCurrentVersion.key, PlistValue(version)},
  };
  EXPECT_EQ(domain(), expected);
  EXPECT_EQ(count(posted(settings::kMustUpdatePrefsNotification)), 4);

  // A key that an outside edit removes is written again, with its default, by the next refresh.
  Dict edited = expected;
  edited.erase(settings::kPlaysSound.key);
  edited[settings::kSecondsUntilActivated.key] = PlistValue(0.75);
  NSUserDefaults::standardUserDefaults()->setPersistentDomainForName(edited, settings::kDomain);
  desktop.clearOutput();
  runUntilSeconds(2.0);  // the time-out refreshes
  Dict refreshed = edited;
  refreshed[settings::kPlaysSound.key] = PlistValue(1);
  EXPECT_EQ(domain(), refreshed);
  EXPECT_EQ(count(posted(settings::kMustUpdatePrefsNotification)), 1);
}

TEST_F(PaneTest, WritingOneKeyOfAMissingDomainCreatesItAndPostsOneRequest) {
  // This controller has no pane and no host, so nothing else writes to the domain and no defaults
  // appear beside the one key.
  auto controller = std::make_shared<PLMSwitchController>();
  controller->setPrefOfKeyToObject("someKey", PlistValue(5));
  EXPECT_EQ(domain(), (Dict{{"someKey", PlistValue(5)}}));
  EXPECT_EQ(outputTexts(),
            std::vector<std::string>{posted(settings::kMustUpdatePrefsNotification)});
  EXPECT_TRUE(controller->prefHasKey("someKey"));
  EXPECT_FALSE(controller->prefHasKey("otherKey"));
  EXPECT_TRUE(controller->prefForKey("otherKey").isNone());
}

// The controls offer what the settings table gives the window, and each sound offered is one
// that the agent's bundle holds.
TEST_F(PaneTest, TheSliderAndTheSoundsOfferTheRangesOfTheSettingsTable) {
  PLMSwitchController& controller = show();
  constexpr settings::Range kDelays = *settings::kSecondsUntilActivated.offered;
  NSSlider* slider = controller.secondsToActivateSlider();
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->minValue(), kDelays.lowest);
  EXPECT_EQ(slider->maxValue(), kDelays.highest);
  EXPECT_EQ(slider->increment(), kDelays.step);
  EXPECT_FLOAT_EQ(slider->floatValue(), settings::kSecondsUntilActivated.defaultFloat());
  constexpr settings::Range kSounds = *settings::kSoundToPlay.offered;
  NSMatrix* radios = controller.soundVolumeRadios();
  ASSERT_NE(radios, nullptr);
  EXPECT_EQ(radios->numberOfRows(), 1);
  EXPECT_EQ(radios->numberOfColumns(), static_cast<int>(kSounds.highest - kSounds.lowest) + 1);
  EXPECT_EQ(kSounds.lowest, 0) << "a column is the sound's number";
  NSBundle agent(PELLUM_AGENT_BUNDLE);
  for (int sound = static_cast<int>(kSounds.lowest); sound <= kSounds.highest; ++sound) {
    EXPECT_TRUE(agent.pathForResourceOfType("pellumclick" + std::to_string(sound), "wav")) << sound;
  }
}

TEST_F(PaneTest, TheToggleShowsAndComparesTheTranslations) {
  // Set before the pane loads, so that its first title is already German. The fixture's destructor
  // puts the old locale back.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  PLMSwitchController& c = show();
  EXPECT_EQ(c.toggleButton()->title(), "Starten");
  arrives(settings::kIsRunningNotification);
  EXPECT_EQ(c.toggleButton()->title(), "Beenden");
  desktop.clearOutput();
  // The German "Stop" is recognised: the click stops the agent.
  c.toggleButton()->performClick(nullptr);
  EXPECT_EQ(outputTexts(), std::vector<std::string>{posted(settings::kMustQuitNotification)});

  // Without the tables the keys themselves are shown, and compared.
  fs::path copy = copyOfPane();
  // Both tables go, so there is no English one to fall back on either.
  fs::remove_all(copy / "Contents/Resources/de.lproj");
  fs::remove_all(copy / "Contents/Resources/en.lproj");
  host->unselect();
  PLMSwitchController& bare = show(copy);
  arrives(settings::kIsRunningNotification);
  EXPECT_EQ(bare.toggleButton()->title(), "Stop");
  desktop.clearOutput();
  bare.toggleButton()->performClick(nullptr);
  EXPECT_EQ(outputTexts(), std::vector<std::string>{posted(settings::kMustQuitNotification)});
}

TEST_F(PaneTest, WithoutAnAgentInTheResourcesStartOpensNothingAndListsNothing) {
  fs::path copy = copyOfPane();
  fs::remove_all(copy / "Contents/Resources/Pellum_bg.app");
  PLMSwitchController& c = show(copy);
  desktop.clearOutput();
  c.toggleButton()->performClick(nullptr);
  EXPECT_TRUE(outputTexts().empty());
  // No "loginwindow" domain means that no login item was written for the agent that is not there.
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->persistentDomainForName("loginwindow"));
  arrives(settings::kIsRunningNotification);
  desktop.clearOutput();
  c.toggleButton()->performClick(nullptr);  // "Stop" still asks a running agent to quit
  EXPECT_EQ(outputTexts(), std::vector<std::string>{posted(settings::kMustQuitNotification)});
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->persistentDomainForName("loginwindow"));
}

TEST_F(PaneTest, AWarningFileThatDoesNotLoadIsLoggedEachTimeAndShowsNoSheet) {
  // With accessibility off, word of a running agent makes the controller try to load the warning
  // sheet, which is the step that fails here.
  desktop.accessibility().setEnabled(false);
  struct Case {
    const char* what;
    const char* contents;  // null: no file at all
    // Tells the two failures apart: without a file there is no nib object and the log shows
    // (null), while a file with an unknown class gives a nib that fails later, when its objects
    // are made.
    bool nibMade;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"an unknown class",
       "<plist version=\"1.0\"><dict><key>objects</key><array><dict>"
       "<key>id</key><string>sheet</string><key>class</key><string>NoSuch"
       "</string></dict></array></dict></plist>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Both cases use the same path, so the copy changed by the first must be gone before the
    // second is made.
    fs::remove_all(fs::path(storeFolder).parent_path() / "Pellum.prefPane", ec);
    fs::path copy = copyOfPane();
    fs::path file = copy / "Contents/Resources/AccessibilityWarning.ui";
    if (c.contents == nullptr)
      fs::remove(file);
    else
      std::ofstream(file, std::ios::trunc) << c.contents;
    if (host) host->unselect();
    PLMSwitchController& controller = show(copy);
    // The second round shows that a failure is not remembered: the load is tried and logged again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      desktop.clearOutput();
      arrives(settings::kIsRunningNotification);
      auto texts = outputTexts();
      EXPECT_EQ(count("log \"Error loading Nib for Accessibility Warning!\""), 1);
      EXPECT_EQ(count(c.nibMade ? "log \"NSNib <" + file.string() + "> is the nib\""
                                : "log \"(null) is the nib\""),
                1);
      EXPECT_EQ(count("sheet shown"), 0);
      EXPECT_EQ(host->window()->attachedSheet(), nullptr);
      EXPECT_EQ(controller.axapiWarningSheet(), nullptr);
    }
  }
}

TEST_F(PaneTest, AVersionThatCannotBeReadIsRecordedAsUnknown) {
  fs::path copy = copyOfPane();
  Dict info = *NSBundle(copy).infoDictionary().asDictionary();
  info.erase("CFBundleVersion");
  std::ofstream(copy / "Contents/Info.plist", std::ios::trunc) << *plist::toXml(PlistValue(info));
  show(copy);
  EXPECT_EQ(domain()->at(settings::kCurrentVersion.key), PlistValue("unknown"));
  EXPECT_EQ(count("log \"current version:unknown lastknowversion:(null)\""), 1);
  EXPECT_EQ(count(posted(settings::kMustQuitNotification)), 1);
  // The same unreadable version next time is no change.
  host->unselect();
  desktop.clearOutput();
  host->select();
  EXPECT_EQ(count("log \"current version:unknown lastknowversion:unknown\""), 1);
  EXPECT_EQ(count(posted(settings::kMustQuitNotification)), 0);
}

TEST_F(PaneTest, HelpOpensTheReadmeDocumentWhenThereIsOne) {
  fs::path copy = copyOfPane();
  // The build makes one in the bundle; this copy starts without it.
  fs::remove(copy / "Contents/Resources/Readme.html");
  PLMSwitchController& c = show(copy);
  desktop.clearOutput();
  c.showHelp(nullptr);
  EXPECT_TRUE(outputTexts().empty());
  // The file appears while the pane is already shown, and the same controller finds it, so the
  // lookup is made at each request for help.
  std::ofstream(copy / "Contents/Resources/Readme.html") << "<html></html>\n";
  c.showHelp(nullptr);
  EXPECT_EQ(outputTexts(),
            std::vector<std::string>{"open " + (copy / "Contents/Resources/Readme.html").string()});
}

}  // namespace
}  // namespace pellum
