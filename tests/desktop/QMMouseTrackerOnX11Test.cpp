// The tracker on the real pipeline: the GLib run loop, the X11 mouse backend and the test hand.
// The bounds are wide on purpose: this checks that the pieces agree, not how fast they are.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/mouse/QMMouseTracker.h"
#include "desktop/XvfbFixture.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/TestHand.h"

namespace pellum::test {
namespace {

// These tests drive a simulated mouse button on an X server and check which notifications the
// shared tracker posts while polling on the run loop. Each test registers an observer that appends
// to a local vector, schedules its input on the loop, starts polling and blocks in run() until a
// scheduled callback stops it. Only then are the recorded notifications checked in order. The age
// is stored at delivery because one event object is delivered repeatedly and its age keeps
// growing.
struct Seen {
  std::string name;
  QMMouseButtonEvent::Ptr event;
  double age;
};

using QMMouseTrackerOnX11Test = XvfbTest;

TEST_F(QMMouseTrackerOnX11Test, FollowsAHeldLeftPress) {
  TestHand hand(server.display());
  X11MouseProcess tracking(*session, "tracker");

  std::vector<Seen> seen;
  auto center = NSNotificationCenter::defaultCenter();
  for (const char* name :
       {QMButtonWatcher_ButtonDown, QMButtonWatcher_ButtonStillDown, QMButtonWatcher_ButtonUp}) {
    // The address of seen doubles as the observer's identity, so the later removeObserver(&seen)
    // drops all three registrations together.
    center->addObserverSelectorNameObject(
        &seen,
        [&seen](const NSNotification& n) {
          auto event = std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object());
          seen.push_back({n.name(), event, event ? event->age() : 0});
        },
        name, nullptr);
  }

  RunLoop& loop = RunLoop::current();
  const Nanos start = loop.now();
  Nanos pressedAt = 0, releasedAt = 0;
  loop.schedule(start + secondsToNanos(0.2), [&] {
    hand.press(1);
    pressedAt = RunLoop::current().now();
  });
  loop.schedule(start + secondsToNanos(0.6), [&] {
    hand.release(1);
    releasedAt = RunLoop::current().now();
  });
  // Stopping 0.3 s after the release leaves several polls in which a stray extra notification
  // would show up.
  loop.schedule(start + secondsToNanos(0.9), [] { RunLoop::current().stop(); });
  QMMouseTracker::sharedTracker()->startPollingWithFrequency(0.04f);
  loop.run();
  // The tracker and the center are shared across tests, and the observer holds a reference to a
  // local. Cleaning up before the checks matters because a failing ASSERT returns from the test at
  // once.
  QMMouseTracker::sharedTracker()->stopPolling();
  center->removeObserver(&seen);
  tracking.process.tearDown();

  // up(none) at the first poll, down S, still-down S..., up S, and nothing more.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].name, QMButtonWatcher_ButtonUp);
  EXPECT_EQ(seen[0].event, nullptr);
  // A second up precedes the down, this time with a snapshot whose state is 0, so the press sits
  // at index 2.
  EXPECT_EQ(seen[1].name, QMButtonWatcher_ButtonUp);
  ASSERT_NE(seen[1].event, nullptr);
  EXPECT_EQ(seen[1].event->state(), 0u);
  EXPECT_EQ(seen[2].name, QMButtonWatcher_ButtonDown);
  const auto press = seen[2].event;
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->state(), 1u);
  EXPECT_EQ(seen.back().name, QMButtonWatcher_ButtonUp);
  // This compares pointers: the up must carry the very object the down delivered, not an equal
  // copy.
  EXPECT_EQ(seen.back().event, press);

  std::vector<double> ages;
  // Skips the three leading entries and the final up. With 13 entries, i runs from 3 to 11 and
  // gives nine ages.
  for (size_t i = 3; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, QMButtonWatcher_ButtonStillDown);
    EXPECT_EQ(seen[i].event, press) << "still-down " << i << " carries another snapshot";
    ages.push_back(seen[i].age);
  }
  const double held = nanosToSeconds(releasedAt - pressedAt);
  // A 0.4 s hold polled every 0.04 s gives about 10 still-downs, so 5 to 15 are accepted.
  // Asserting here also keeps front() and back() off an empty vector.
  ASSERT_GE(ages.size(), 5u) << "about " << held / 0.04 << " polls during the press";
  EXPECT_LE(ages.size(), 15u);
  EXPECT_GT(ages.front(), 0.0);
  EXPECT_LT(ages.front(), 0.15);
  for (size_t i = 1; i < ages.size(); ++i) {
    EXPECT_GT(ages[i] - ages[i - 1], 0.01) << "still-down " << i;
    EXPECT_LT(ages[i] - ages[i - 1], 0.15) << "still-down " << i;
  }
  // The last still-down may come up to a poll before the release, so its age only approximates the
  // hold.
  EXPECT_NEAR(ages.back(), held, 0.12);
}

TEST_F(QMMouseTrackerOnX11Test, RestsWhileNothingIsHeldAndWakesForAPhysicalPress) {
  TestHand hand(server.display());
  X11MouseProcess tracking(*session, "tracker");

  std::vector<Seen> seen;
  std::vector<Nanos> times;
  auto center = NSNotificationCenter::defaultCenter();
  // Still-down is not observed here, which keeps the expected count at four however long the hold
  // lasts.
  for (const char* name : {QMButtonWatcher_ButtonDown, QMButtonWatcher_ButtonUp}) {
    center->addObserverSelectorNameObject(
        &seen,
        [&](const NSNotification& n) {
          seen.push_back({n.name(), std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object()), 0});
          // Filled in step with seen, so times[i] is the delivery time of seen[i].
          times.push_back(RunLoop::current().now());
        },
        name, nullptr);
  }
  auto tracker = QMMouseTracker::sharedTracker();
  RunLoop& loop = RunLoop::current();
  const Nanos start = loop.now();
  bool restedBefore = false, awakeWhileHeld = false, restedAfter = false;
  Nanos pressedAt = 0, releasedAt = 0;
  auto at = [&](double seconds, std::function<void()> fn) {
    loop.schedule(start + secondsToNanos(seconds), std::move(fn));
  };
  at(0.3, [&] {
    restedBefore = tracker->poller()->isResting();
    // Motion alone wakes nothing.
    hand.moveTo(200, 100);
    hand.moveTo(210, 120);
  });
  at(0.5, [&] {
    hand.press(1);
    pressedAt = RunLoop::current().now();
  });
  // Sampled mid-hold, five poll intervals after the press and before the release at 0.8 s.
  at(0.7, [&] { awakeWhileHeld = !tracker->poller()->isResting(); });
  at(0.8, [&] {
    hand.release(1);
    releasedAt = RunLoop::current().now();
  });
  at(1.0, [&] {
    restedAfter = tracker->poller()->isResting();
    RunLoop::current().stop();
  });
  tracker->startPollingWithFrequency(0.04f);
  loop.run();
  tracker->stopPolling();
  center->removeObserver(&seen);
  tracking.process.tearDown();

  EXPECT_TRUE(restedBefore);
  EXPECT_TRUE(awakeWhileHeld);
  EXPECT_TRUE(restedAfter);
  // up (none) at the first poll; up, down at the press; up at the release.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].name, QMButtonWatcher_ButtonDown);
  EXPECT_EQ(seen[3].event, seen[2].event);
  // Each seen at one of the next polls after it happened; the bounds are wide, as above.
  EXPECT_GT(times[2], pressedAt);
  // 0.1 s allows two and a half poll intervals between the press and its notification.
  EXPECT_LT(times[2] - pressedAt, secondsToNanos(0.1));
  EXPECT_GT(times[3], releasedAt);
  EXPECT_LT(times[3] - releasedAt, secondsToNanos(0.1));
}

}  // namespace
}  // namespace pellum::test
