#include "agent/mouse/QMMouseTracker.h"

#include <gtest/gtest.h>

#include "platform/NSNotificationCenter.h"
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
            seen.push_back({n.name(), std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object())});
          },
          name, nullptr);
    }
  }
  ~QMMouseTrackerTest() override { NSNotificationCenter::defaultCenter()->removeObserver(this); }

  struct Seen {
    std::string name;
    QMMouseButtonEvent::Ptr event;
  };
  std::vector<Seen> seen;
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

}  // namespace
}  // namespace pellum
