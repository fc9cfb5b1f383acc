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

}  // namespace
}  // namespace pellum
