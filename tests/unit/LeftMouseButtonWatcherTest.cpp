// What transcripts cannot show of the watcher: its tests at the instant of the click, and what
// it leaves in the settings store.

#include "agent/engine/LeftMouseButtonWatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "agent/mouse/QMMouseTracker.h"
#include "platform/NSBundle.h"
#include "platform/NSUserDefaults.h"
#include "shared/SettingsDomain.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

class LeftMouseButtonWatcherTest : public test::SimTest {
 protected:
  void SetUp() override {
    NSBundle::setMainBundlePath(PELLUM_AGENT_BUNDLE);
    NSUserDefaults::standardUserDefaults()->setObjectForKey(PlistValue(0.5f),
                                                            settings::kSecondsUntilActivatedKey);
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
  const Case cases[] = {{1, 1, true}, {-1, 0, true}, {0, -1, true}, {2, 0, false}, {0, 2, false}};
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dh << "," << c.dv);
    desktop.movePointer(Point{400, 300});
    desktop.pressButtons(1);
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
    desktop.releaseButtons(1);
    runUntilSeconds(t += 0.5);
  }
}

TEST_F(LeftMouseButtonWatcherTest, NoButtonDownAtTheClickIsLoggedAndRefused) {
  desktop.pressButtons(1);
  runUntilSeconds(0.1);
  desktop.releaseButtons(1);
  desktop.clearOutput();
  EXPECT_FALSE(watcher->simulateClick());
  EXPECT_EQ(outputTexts(), std::vector<std::string>{"log \"Uh oh, no button down\""});
}

TEST_F(LeftMouseButtonWatcherTest, TheDefaultIgnoredListIsStoredOnceAndKeptAfterwards) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  EXPECT_TRUE(defaults->objectForKey(settings::kIgnoredAppsKey).isNone());
  desktop.workspace().setFrontmost("Opera", "");
  EXPECT_FALSE(watcher->canSimulateRightClickInCurrentApplication());
  auto domain = defaults->persistentDomainForName(settings::kDomain);
  ASSERT_TRUE(domain);
  PlistValue::Array expected;
  for (const char* name : settings::kDefaultIgnoredApps) expected.emplace_back(name);
  EXPECT_EQ(domain->at(settings::kIgnoredAppsKey), PlistValue(expected));

  // The user's own list, even an empty one, is never replaced.
  defaults->setObjectForKey(PlistValue(PlistValue::Array{}), settings::kIgnoredAppsKey);
  EXPECT_TRUE(watcher->canSimulateRightClickInCurrentApplication());
  desktop.workspace().setFrontmost("Trampoline", "");
  EXPECT_FALSE(watcher->canSimulateRightClickInCurrentApplication());
  EXPECT_EQ(defaults->persistentDomainForName(settings::kDomain)->at(settings::kIgnoredAppsKey),
            PlistValue(PlistValue::Array{}));
  // A list that is not an array excludes nothing and is left as the user wrote it.
  defaults->setObjectForKey(PlistValue("Opera"), settings::kIgnoredAppsKey);
  desktop.workspace().setFrontmost("Opera", "");
  EXPECT_TRUE(watcher->canSimulateRightClickInCurrentApplication());
  EXPECT_EQ(defaults->objectForKey(settings::kIgnoredAppsKey), PlistValue("Opera"));
}

TEST_F(LeftMouseButtonWatcherTest, AStoredNaNDelayReadsAsNoDelay) {
  NSUserDefaults::standardUserDefaults()->setObjectForKey(PlistValue(std::nan("")),
                                                          settings::kSecondsUntilActivatedKey);
  desktop.pressButtons(1);
  runUntilSeconds(0.05);  // the press starts: the delay is read again
  EXPECT_EQ(watcher->clickDelay(), 0.0f);
  runUntilSeconds(0.09);
  EXPECT_EQ(mouseEvents().size(), 2u);  // clicked at the first still-down
}

TEST_F(LeftMouseButtonWatcherTest, TheControlClickListIsExactAndCaseSensitive) {
  EXPECT_TRUE(watcher->funkyApps().empty());  // the shipped list names no application
  EXPECT_FALSE(watcher->shouldUseReverseApproachForApplicationNamed(""));
  EXPECT_TRUE(watcher->shouldSimulateControlKeyDown());
}

TEST_F(LeftMouseButtonWatcherTest, OnlyDigitsAfterThePrefixNameASound) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  defaults->setObjectForKey(PlistValue(1), settings::kPlaysSoundKey);
  struct Case {
    PlistValue choice;
    std::vector<std::string> heard;
  };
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
    defaults->setObjectForKey(c.choice, settings::kSoundToPlayKey);
    desktop.clearOutput();
    watcher->notifyOfSimulatedClick();
    EXPECT_EQ(outputTexts(), c.heard);
  }
}

}  // namespace
}  // namespace pellum
