// What transcripts cannot show of the watcher: its tests at the instant of the click, and what
// it leaves in the settings store.

#include "agent/engine/LeftMouseButtonWatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>

#include "agent/mouse/QMMouseTracker.h"
#include "framework/NSBundle.h"
#include "framework/NSUserDefaults.h"
#include "shared/SettingsDomain.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

// Runs the watcher against the simulated desktop and a settings store holding a delay of 0.5 s,
// polling the mouse every 0.04 s of simulated time. Tests press buttons and move the clock, or
// call the watcher's methods directly, then read the desktop's output lines and counters. The
// delay is stored before awakeFromNib, and the output cleared last, so a test sees only what its
// own actions cause. The tracker is shared and not owned by the fixture, so polling stops before
// the watcher is released.
class LeftMouseButtonWatcherTest : public test::SimTest {
 protected:
  void SetUp() override {
    NSBundle::setMainBundlePath(PELLUM_AGENT_BUNDLE);
    NSUserDefaults::standardUserDefaults()->setObjectForKey(PlistValue(0.5f),
                                                            settings::kSecondsUntilActivated.key);
    // Point takes the vertical coordinate first: this is 300 across and 400 down, which the output
    // prints as "mouse 300 400".
    desktop.movePointer(Point{400, 300});
    watcher->awakeFromNib();
    QMMouseTracker::sharedTracker()->startPollingWithFrequency(0.04f);
    desktop.clearOutput();
  }
  void TearDown() override {
    QMMouseTracker::sharedTracker()->stopPolling();
    watcher.reset();
  }
  std::vector<std::string> mouseEvents() const {
    std::vector<std::string> events;
    for (const auto& text : outputTexts()) {
      // rfind from position 0 matches only at the start of the line, so a log line that merely
      // mentions a mouse is not counted.
      if (text.rfind("mouse ", 0) == 0) events.push_back(text);
    }
    return events;
  }

  std::shared_ptr<LeftMouseButtonWatcher> watcher = std::make_shared<LeftMouseButtonWatcher>();
};

TEST_F(LeftMouseButtonWatcherTest, AtTheClickOnePixelOfTremorPassesAndTwoDoNot) {
  struct Case {
    int16_t dh, dv;
    bool clicks;
  };
  // Each axis has its own limit of one pixel: {1, 1} passes although the pointer moved on both,
  // while two pixels on either axis refuse the click.
  const Case cases[] = {{1, 1, true}, {-1, 0, true}, {0, -1, true}, {2, 0, false}, {0, 2, false}};
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dh << "," << c.dv);
    desktop.movePointer(Point{400, 300});
    desktop.pressButtons(1);
    // 0.1 s covers at least two polls but stays well short of the 0.5 s delay, so the only click
    // tried is the direct call below.
    runUntilSeconds(t += 0.1);  // the press is seen and its start recorded
    desktop.movePointer(Point{static_cast<int16_t>(400 + c.dv), static_cast<int16_t>(300 + c.dh)});
    desktop.clearOutput();
    EXPECT_EQ(watcher->simulateClick(), c.clicks);
    auto events = mouseEvents();
    if (c.clicks) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0], "mouse " + std::to_string(300 + c.dh) + " " +
                               std::to_string(400 + c.dv) + " move=1 left=down right=down");
    } else {
      EXPECT_TRUE(outputTexts().empty());  // a refusal posts nothing, suppression included
    }
    // Half a second with the button up lets the polls see the release, so the next case begins as
    // a new press with its own start position.
    desktop.releaseButtons(1);
    runUntilSeconds(t += 0.5);
  }
}

// The window system may hold a press back from the applications until it is known not to
// click; the watcher says so as soon as it knows, and never for a press that clicks.
TEST_F(LeftMouseButtonWatcherTest,
       APressIsHandedOnAsSoonAsItIsKnownNotToClickAndNeverWhenItClicks) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the press
    std::function<void()> during;   // after the press is seen, before the delay
    int atStart;                    // presses handed on when the press has been seen
    int atEnd;                      // and once the delay has passed
    bool clicks;
  };
  // Holds exactly the given key codes, one bit each: code 55 is bit 7 of byte 6, and 56 is bit 0
  // of byte 7. The map starts empty on each call, so hold({}) lets go of every key.
  auto hold = [&](std::initializer_list<int> codes) {
    KeyMap keys{};
    for (int code : codes) keys[code / 8] |= static_cast<uint8_t>(1u << (code % 8));
    desktop.setKeys(keys);
  };
  const Case cases[] = {
      {"a still press in text", [] {}, [] {}, 0, 0, true},
      {"an excluded application", [&] { desktop.workspace().setFrontmost("Opera", ""); }, [] {}, 1,
       1, false},
      {"a button under the pointer",
       [&] {
         // The button spans 250 to 350 across and 350 to 450 down, so the pointer at 300 across
         // and 400 down is at its centre.
         desktop.accessibility().declare("ok", "AXButton", "OK", "app", NSPoint{250, 350},
                                         NSSize{100, 100});
       },
       [] {}, 1, 1, false},
      {"the top panel",
       [&] {
         // Vertical coordinate first again: five pixels below the top edge of the screen.
         desktop.movePointer(Point{5, 300});
       },
       [] {}, 1, 1, false},
      {"Super and Shift held from the start",
       [&] {
         hold({55, 56});
       },
       [] {}, 1, 1, false},
      {"Fn pressed during the wait", [] {}, [&] { hold({63}); }, 0, 1, false},
  };
  desktop.accessibility().declare("app", "AXApplication", "Editor", std::nullopt, NSPoint{0, 0},
                                  NSSize{800, 600});
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.workspace().setFrontmost("Gedit", "/usr/share/gedit.app");
    // Declaring the button again with no size takes it from under the pointer, so the case that
    // places it there does not affect the later ones.
    desktop.accessibility().declare("ok", "AXButton", "OK", "app", NSPoint{0, 0}, NSSize{0, 0});
    desktop.movePointer(Point{400, 300});
    hold({});
    c.arrange();
    // The counter runs on through all the cases, so only the difference from here belongs to this
    // press.
    const uint64_t before = desktop.pressesHandedOn();
    desktop.clearOutput();
    desktop.pressButtons(1);
    runUntilSeconds(t += 0.1);
    EXPECT_EQ(desktop.pressesHandedOn() - before, uint64_t(c.atStart));
    c.during();
    // 0.7 s after the press, the delay and the poll that acts on it are both past. An atEnd of 1
    // after an atStart of 1 also shows that a press is handed on once, not again when the delay
    // ends.
    runUntilSeconds(t += 0.6);
    EXPECT_EQ(desktop.pressesHandedOn() - before, uint64_t(c.atEnd));
    EXPECT_EQ(!mouseEvents().empty(), c.clicks);
    hold({});
    desktop.releaseButtons(1);
    runUntilSeconds(t += 0.5);
  }
}

TEST_F(LeftMouseButtonWatcherTest, NoButtonDownAtTheClickIsLoggedAndRefused) {
  desktop.pressButtons(1);
  runUntilSeconds(0.1);
  // No simulated time passes between the release and the call, so simulateClick has to find the
  // button up by itself at the moment of the click.
  desktop.releaseButtons(1);
  desktop.clearOutput();
  EXPECT_FALSE(watcher->simulateClick());
  EXPECT_EQ(outputTexts(), std::vector<std::string>{"log \"Uh oh, no button down\""});
}

TEST_F(LeftMouseButtonWatcherTest, APressReadsTheFrontmostApplicationOnceAtItsStartAndAtItsClick) {
  desktop.workspace().setFrontmost("Gedit", "/usr/share/gedit.app");
  const int before = desktop.workspace().activeApplicationReads();
  desktop.pressButtons(1);
  runUntilSeconds(0.05);  // seen at 0.04
  EXPECT_EQ(desktop.workspace().activeApplicationReads() - before, 1);
  // The last poll before this is at 0.52, when the press has been held for 0.48 s. The next, at
  // 0.56, is the first past the delay.
  runUntilSeconds(0.55);  // the polls before the delay ask nothing
  EXPECT_EQ(desktop.workspace().activeApplicationReads() - before, 1);
  EXPECT_TRUE(mouseEvents().empty());
  runUntilSeconds(0.57);  // 0.04 + 0.52: the click, whose tests and posting share one reading
  EXPECT_EQ(mouseEvents().size(), 2u);
  EXPECT_EQ(desktop.workspace().activeApplicationReads() - before, 2);
  desktop.releaseButtons(1);
}

TEST_F(LeftMouseButtonWatcherTest, TheDefaultIgnoredListIsStoredOnceAndKeptAfterwards) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  // The list starts out absent; the first question about an application is what writes it.
  EXPECT_TRUE(defaults->objectForKey(settings::kIgnoredApps.key).isNone());
  desktop.workspace().setFrontmost("Opera", "");
  EXPECT_FALSE(watcher->canSimulateRightClickInCurrentApplication());
  // Read from the persistent domain to show that the default names were really stored, not just
  // used for the answer.
  auto domain = defaults->persistentDomainForName(settings::kDomain);
  ASSERT_TRUE(domain);
  PlistValue::Array expected;
  for (const char* name : settings::kIgnoredApps.defaultNames) expected.emplace_back(name);
  EXPECT_EQ(domain->at(settings::kIgnoredApps.key), PlistValue(expected));

  // The user's own list, even an empty one, is never replaced.
  defaults->setObjectForKey(PlistValue(PlistValue::Array{}), settings::kIgnoredApps.key);
  EXPECT_TRUE(watcher->canSimulateRightClickInCurrentApplication());
  // Refused while the stored list is empty, so this refusal does not depend on the user's list.
  desktop.workspace().setFrontmost("Trampoline", "");
  EXPECT_FALSE(watcher->canSimulateRightClickInCurrentApplication());
  EXPECT_EQ(defaults->persistentDomainForName(settings::kDomain)->at(settings::kIgnoredApps.key),
            PlistValue(PlistValue::Array{}));
  // A list that is not an array excludes nothing and is left as the user wrote it.
  defaults->setObjectForKey(PlistValue("Opera"), settings::kIgnoredApps.key);
  desktop.workspace().setFrontmost("Opera", "");
  EXPECT_TRUE(watcher->canSimulateRightClickInCurrentApplication());
  EXPECT_EQ(defaults->objectForKey(settings::kIgnoredApps.key), PlistValue("Opera"));
}

TEST_F(LeftMouseButtonWatcherTest, OnlyANumberOrTextFromATenthOfASecondToAMinuteIsADelay) {
  const double nan = std::nan(""), inf = INFINITY;
  const std::string range = ", not a number of seconds from 0.1 to 60; using 1.5 s";
  struct Case {
    const char* what;
    PlistValue stored;
    float used;
    std::string logged;  // what the log names, when the value is not used
  };
  // Type counts as well as value: true is logged as 1, which is within the range, yet is refused.
  // Text is read by its leading number, so " 0.75s" gives 0.75, and must then meet the same
  // limits. No two rows store the same value, so each is new to the watcher at its first press.
  const Case cases[] = {
      {"absent", PlistValue(), 1.5f, ""},
      {"0", PlistValue(0), 1.5f, "0"},
      {"-1", PlistValue(-1.0), 1.5f, "-1"},
      {"NaN", PlistValue(nan), 1.5f, "nan"},
      {"inf", PlistValue(inf), 1.5f, "+infinity"},
      {"-inf", PlistValue(-inf), 1.5f, "-infinity"},
      {"1e308", PlistValue(1e308), 1.5f, "1e+308"},
      {"1e-300", PlistValue(1e-300), 1.5f, "1e-300"},
      {"0.05", PlistValue(0.05), 1.5f, "0.05"},
      {"0.1", PlistValue(0.1), 0.1f, ""},
      {"60", PlistValue(60), 60.0f, ""},
      {"61", PlistValue(61.0), 1.5f, "61"},
      {"a word", PlistValue("abc"), 1.5f, "\"abc\""},
      {"a number as text", PlistValue("2.0"), 2.0f, ""},
      {"half a second as text", PlistValue("0.5"), 0.5f, ""},
      {"a number and more as text", PlistValue(" 0.75s"), 0.75f, ""},
      {"text out of range", PlistValue("61"), 1.5f, "\"61\""},
      {"text too short", PlistValue("0.05"), 1.5f, "\"0.05\""},
      {"NaN as text", PlistValue("nan"), 1.5f, "\"nan\""},
      {"empty text", PlistValue(""), 1.5f, "\"\""},
      {"a Boolean", PlistValue(true), 1.5f, "1"},
      {"an array", PlistValue(PlistValue::Array{PlistValue(2)}), 1.5f, "(2)"},
      {"a dictionary", PlistValue(PlistValue::Dictionary{{"seconds", PlistValue(2)}}), 1.5f,
       "{seconds = 2; }"},
  };
  auto defaults = NSUserDefaults::standardUserDefaults();
  double t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    defaults->setObjectForKey(c.stored, settings::kSecondsUntilActivated.key);
    std::vector<std::string> expected;
    if (c.stored.isNone()) {
      expected.push_back("log \"secondsUntilActivated is not set; using 1.5 s\"");
    } else if (!c.logged.empty()) {
      std::string line = "secondsUntilActivated is " + c.logged + range;
      std::string escaped;
      // The log output puts a backslash before quotes inside the message, so the text abc appears
      // as \"abc\" in the expected line.
      for (char ch : line) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
      expected.push_back("log \"" + escaped + "\"");
    }
    // Twice the same value, the second time without a word: a value is logged the first time
    // it is met, not at every press.
    for (int press = 0; press < 2; ++press) {
      // NaN must also stay silent the second time, although it is unequal to itself; a plain
      // comparison of numbers would log it at every press.
      desktop.clearOutput();
      desktop.pressButtons(1);
      // 0.05 s holds at least one poll, and is shorter than the smallest delay accepted, 0.1 s. No
      // row therefore reaches a click, and the output holds log lines alone.
      runUntilSeconds(t += 0.05);  // the press is seen: its delay is read
      EXPECT_EQ(watcher->clickDelay(), c.used);
      EXPECT_EQ(outputTexts(), press == 0 ? expected : std::vector<std::string>{});
      desktop.releaseButtons(1);
      runUntilSeconds(t += 0.1);
    }
  }
}

TEST_F(LeftMouseButtonWatcherTest, WithNoDelayStoredAPressWaitsTheDefaultDelay) {
  // Takes away the 0.5 s stored by SetUp. Were it still in force, the click would come at 0.56 and
  // the check at 1.45 would fail.
  NSUserDefaults::standardUserDefaults()->setObjectForKey(PlistValue(),
                                                          settings::kSecondsUntilActivated.key);
  desktop.pressButtons(1);
  runUntilSeconds(1.45);
  EXPECT_TRUE(mouseEvents().empty());
  // The press is seen at 0.04 and polls come every 0.04 s, so the first one more than 1.5 s later
  // is at 1.56.
  runUntilSeconds(1.6);  // 1.5 s after the poll that saw the press
  EXPECT_EQ(mouseEvents().size(), 2u);
  desktop.releaseButtons(1);
}

TEST_F(LeftMouseButtonWatcherTest, TheControlClickListIsExactAndCaseSensitive) {
  EXPECT_TRUE(watcher->funkyApps().empty());  // the shipped list names no application
  // A bundle whose list names two applications, read as the watcher starts.
  fs::path bundle = fs::path(storeFolder) / "Listing.app";
  fs::create_directories(bundle / "Contents/Resources");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the watcher reads it.
  std::ofstream(bundle / "Contents/Resources/oldstyleprograms.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>"
         "<string>OldTool</string><string>Gimp-2.10</string></array></plist>\n";
  NSBundle::setMainBundlePath(bundle.string());
  // The list was already read from the agent's bundle in SetUp; changing the bundle path has no
  // effect on it until the starting values are read again.
  watcher->setStartingValues();
  struct Case {
    const char* name;
    bool listed;
  };
  // Neither a shorter nor a longer name matches, and blanks around a name are not trimmed.
  const Case cases[] = {{"OldTool", true},    {"Gimp-2.10", true}, {"oldtool", false},
                        {"OLDTOOL", false},   {"OldTool ", false}, {" OldTool", false},
                        {"OldToo", false},    {"OldTools", false}, {"Gimp", false},
                        {"gimp-2.10", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(watcher->shouldUseReverseApproachForApplicationNamed(c.name), c.listed)
        << "\"" << c.name << "\"";
  }
}

TEST_F(LeftMouseButtonWatcherTest, OnlyDigitsAfterThePrefixNameASound) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  // With sounds switched on, a row where nothing is heard is due to its choice and not to the
  // switch.
  defaults->setObjectForKey(PlistValue(1), settings::kPlaysSound.key);
  struct Case {
    PlistValue choice;
    std::vector<std::string> heard;
  };
  // The number 2.0 names the same sound as 2. A minus sign, a path or a leading blank is enough to
  // refuse a choice, so no stored text can lead to a file elsewhere.
  const Case cases[] = {
      {PlistValue(2), {"sound pellumclick2"}},
      {PlistValue(2.0), {"sound pellumclick2"}},
      {PlistValue("1"), {"sound pellumclick1"}},
      {PlistValue(7), {}},  // no such sound
      {PlistValue(-1), {}},
      {PlistValue("../Resources/pellumclick0"), {}},
      {PlistValue("/tmp/x"), {}},
      {PlistValue(" 1"), {}},
      {PlistValue(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice.description());
    defaults->setObjectForKey(c.choice, settings::kSoundToPlay.key);
    desktop.clearOutput();
    watcher->notifyOfSimulatedClick();
    EXPECT_EQ(outputTexts(), c.heard);
  }
}

}  // namespace
}  // namespace pellum
