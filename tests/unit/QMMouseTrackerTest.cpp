#include "agent/mouse/QMMouseTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

class QMMouseTrackerTest : public test::SimTest {
 protected:
  QMMouseTrackerTest() {
    auto center = NSNotificationCenter::defaultCenter();
    for (const char* name :
         {QMButtonWatcher_ButtonDown, QMButtonWatcher_ButtonStillDown, QMButtonWatcher_ButtonUp}) {
      center->addObserverSelectorNameObject(
          this,
          [this](const NSNotification& n) {
            seen.push_back({n.name(), std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object()),
                            desktop.now()});
            if (duringPoll) std::exchange(duringPoll, nullptr)();
          },
          name, nullptr);
    }
  }
  ~QMMouseTrackerTest() override { NSNotificationCenter::defaultCenter()->removeObserver(this); }

  struct Seen {
    std::string name;
    QMMouseButtonEvent::Ptr event;
    Nanos at;
  };
  std::vector<Seen> seen;
  // Runs once, inside the next notification.
  std::function<void()> duringPoll;
};

TEST_F(QMMouseTrackerTest, EveryWayOfMakingATrackerYieldsTheSharedOne) {
  EXPECT_EQ(QMMouseTracker::sharedTracker(), QMMouseTracker::init());
  EXPECT_EQ(QMMouseTracker::sharedTracker(), QMMouseTracker::sharedTracker());
}

TEST_F(QMMouseTrackerTest, SecondStartKeepsTheFirstInterval) {
  auto tracker = QMMouseTracker::sharedTracker();
  tracker->startPollingWithFrequency(0.04f);
  auto timer = tracker->poller();
  tracker->startPollingWithFrequency(0.5f);
  EXPECT_EQ(tracker->poller(), timer);
  runUntilSeconds(0.2);
  // One up with no object at the first poll only: a second timer would have polled too.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, QMButtonWatcher_ButtonUp);
  EXPECT_EQ(seen[0].event, nullptr);
  tracker->stopPolling();
}

TEST_F(QMMouseTrackerTest, StopAndRestartKeepTheLastSnapshot) {
  auto tracker = QMMouseTracker::sharedTracker();
  tracker->stopPolling();  // while not polling: nothing happens
  EXPECT_EQ(tracker->poller(), nullptr);

  tracker->startPollingWithFrequency(0.04f);
  desktop.pressButtons(1);
  runUntilSeconds(0.05);
  ASSERT_EQ(seen.size(), 2u);  // up (none), down
  auto opened = seen[1].event;
  tracker->stopPolling();
  EXPECT_EQ(tracker->poller(), nullptr);
  runUntilSeconds(1.0);
  EXPECT_EQ(seen.size(), 2u);

  // The first poll after a restart compares with the snapshot from before the stop.
  tracker->startPollingWithFrequency(0.04f);
  runUntilSeconds(1.05);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].name, QMButtonWatcher_ButtonStillDown);
  EXPECT_EQ(seen[2].event, opened);
  EXPECT_NEAR(opened->age(), 1.01, 0.001);
  tracker->stopPolling();
}

TEST_F(QMMouseTrackerTest, RestsWhileNoButtonIsDownAndSeesThePressAtThePollOfItsGrid) {
  auto tracker = QMMouseTracker::sharedTracker();
  tracker->startPollingWithFrequency(0.04f);
  const Nanos interval = secondsToNanos(0.04f);
  runUntilSeconds(10.0);
  ASSERT_EQ(seen.size(), 1u);  // up (none) at the first poll, then nothing to do
  EXPECT_TRUE(tracker->poller()->isValid());
  EXPECT_EQ(desktop.wakeUps(*process), 1u) << "the first poll only";

  desktop.runBefore(secondsToNanos(10.013));
  desktop.pressButtons(1);
  runUntilSeconds(10.2);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[1].name, QMButtonWatcher_ButtonUp);
  EXPECT_EQ(seen[2].name, QMButtonWatcher_ButtonDown);
  // The first poll of the grid after the press, as if it had polled all along.
  EXPECT_EQ(seen[2].at, 251 * interval);
  EXPECT_EQ(seen[3].name, QMButtonWatcher_ButtonStillDown);
  EXPECT_EQ(seen[3].at, 252 * interval);

  desktop.releaseButtons(1);
  runUntilSeconds(10.3);
  EXPECT_EQ(seen.back().name, QMButtonWatcher_ButtonUp);
  EXPECT_EQ(seen.back().event, seen[2].event);
  uint64_t rested = desktop.wakeUps(*process);
  runUntilSeconds(70.0);
  EXPECT_EQ(desktop.wakeUps(*process), rested);
  tracker->stopPolling();
}

TEST_F(QMMouseTrackerTest, APressDuringTheIdlePollKeepsThePollerAwake) {
  // The up of the first poll runs its observers before the poller would rest; a press that
  // reaches the process meanwhile must still be seen at the next poll.
  duringPoll = [this] { desktop.pressButtons(1); };
  auto tracker = QMMouseTracker::sharedTracker();
  tracker->startPollingWithFrequency(0.04f);
  runUntilSeconds(0.09);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].name, QMButtonWatcher_ButtonDown);
  EXPECT_EQ(seen[2].at, 2 * secondsToNanos(0.04f));
  tracker->stopPolling();
}

TEST_F(QMMouseTrackerTest, PollsAllAlongWhereTheMouseCannotTellOfChanges) {
  desktop.setReportsButtonChanges(false);
  auto tracker = QMMouseTracker::sharedTracker();
  tracker->startPollingWithFrequency(0.04f);
  runUntilSeconds(10.0);
  EXPECT_EQ(desktop.wakeUps(*process), 250u);
  tracker->stopPolling();
}

// What the hand does between two polls, and what the poll after it posts.
struct BetweenPolls {
  const char* what;
  uint32_t before;                              // held through the poll at 0.04 s
  std::vector<std::pair<bool, uint32_t>> hand;  // press (true) or release of a mask, in order
  std::vector<std::pair<std::string, uint32_t>> posted;  // by the poll at 0.08 s
  bool samePress;  // the still-down carries the snapshot of the poll before
};

TEST_F(QMMouseTrackerTest, AReleaseBetweenPollsEndsThePressEvenWhenTheButtonIsDownAgain) {
  const std::string up = QMButtonWatcher_ButtonUp, down = QMButtonWatcher_ButtonDown,
                    still = QMButtonWatcher_ButtonStillDown;
  const BetweenPolls cases[] = {
      {"held through", 1, {}, {{still, 1}}, true},
      {"let go and pressed again", 1, {{false, 1}, {true, 1}}, {{up, 1}, {down, 1}}, false},
      {"the right button of a chord let go and pressed again",
       3,
       {{false, 2}, {true, 2}},
       {{up, 3}, {down, 3}},
       false},
      {"the right button tapped during a left press",
       1,
       {{true, 2}, {false, 2}},
       {{up, 1}, {down, 1}},
       false},
      {"a click and a new press after an idle poll",
       0,
       {{true, 1}, {false, 1}, {true, 1}},
       {{up, 0}, {down, 1}},
       false},
      {"a click between idle polls", 0, {{true, 1}, {false, 1}}, {}, false},
  };
  auto tracker = QMMouseTracker::sharedTracker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.releaseButtons(~0u);
    tracker->startPollingWithFrequency(0.04f);
    Nanos start = desktop.now();
    desktop.pressButtons(c.before);
    desktop.runUntil(start + secondsToNanos(0.04f));
    QMMouseButtonEvent::Ptr opened = tracker->lastEvent();
    seen.clear();
    desktop.runBefore(start + secondsToNanos(0.06f));
    for (auto [press, mask] : c.hand) {
      if (press) {
        desktop.pressButtons(mask);
      } else {
        desktop.releaseButtons(mask);
      }
    }
    desktop.runUntil(start + secondsToNanos(0.1f));
    ASSERT_EQ(seen.size(), c.posted.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].name, c.posted[i].first);
      ASSERT_TRUE(seen[i].event);
      EXPECT_EQ(seen[i].event->state(), c.posted[i].second);
    }
    if (!seen.empty()) {
      EXPECT_EQ(seen.front().event == opened, c.samePress || seen.front().name == up);
      // The new press is as old as the poll that saw it.
      if (seen.back().name == down) {
        EXPECT_NEAR(seen.back().event->age(), 0.0, 0.021);
      }
    }
    tracker->stopPolling();
    desktop.runUntil(desktop.now() + secondsToNanos(0.5f));
  }
}

}  // namespace
}  // namespace pellum
