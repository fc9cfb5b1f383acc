/*
 * Checks in simulated time when timers fire, which entry goes first at a shared instant, how long
 * targets are kept alive and which observers a notification reaches. The tests on the desktop
 * clock move it with runUntilSeconds, which takes an absolute time rather than a duration, and
 * then compare what the actions recorded. The test of a timer that sleeps through its fires brings
 * its own driver and process instead, so that it can count each wake-up made for a deadline.
 */
#include "framework/NSRunLoop.h"
#include "framework/NSTimer.h"
#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "platform/Process.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

class RunLoopTest : public test::SimTest {};

// Counts its live instances in an int owned by the test, which must outlive them. The count shows
// when the run loop has dropped its last reference to a target.
class Target : public NSObject {
 public:
  explicit Target(int* alive) : alive_(alive) { ++*alive_; }
  ~Target() override { --*alive_; }

 private:
  int* alive_;
};

TEST_F(RunLoopTest, RepeatingTimerStaysOnItsGridAndKeepsItsTargetUntilInvalidated) {
  int alive = 0;
  std::vector<double> fires;
  auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      0.25, std::make_shared<Target>(&alive),
      [&](NSTimer&) { fires.push_back(nanosToSeconds(desktop.now())); }, nullptr, true);
  // The shared_ptr passed in was a temporary, so from here on the timer side alone keeps the
  // target alive.
  EXPECT_EQ(alive, 1);
  runUntilSeconds(1.0);
  EXPECT_EQ(fires, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  timer->fire();  // an extra fire does not shift the schedule
  runUntilSeconds(1.3);
  // Four scheduled fires, the extra one at 1.0 and the next scheduled one at 1.25 make six.
  EXPECT_EQ(fires.size(), 6u);
  EXPECT_EQ(fires.back(), 1.25);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  // Invalidating releases the target at once, even though the test still holds the timer itself.
  EXPECT_EQ(alive, 0);
  runUntilSeconds(3.0);
  EXPECT_EQ(fires.size(), 6u);
}

// Firing by hand uses up the single fire: the run then passes the scheduled 8.0 s and the count
// stays at 1.
TEST_F(RunLoopTest, OneShotTimerIsSpentByFiring) {
  int count = 0;
  auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      8.0, nullptr, [&](NSTimer&) { ++count; }, nullptr, false);
  timer->fire();
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(timer->isValid());
  runUntilSeconds(10.0);
  EXPECT_EQ(count, 1);
}

// The returned timer is not kept, so it lives on through its scheduling alone and the action
// reaches it by its argument. The third fire, at 0.3, ends the series although the run goes on to
// 1.0.
TEST_F(RunLoopTest, TimerInvalidatedFromItsOwnAction) {
  int count = 0;
  NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      0.1, nullptr,
      [&](NSTimer& t) {
        if (++count == 3) t.invalidate();
      },
      nullptr, true);
  runUntilSeconds(1.0);
  EXPECT_EQ(count, 3);
}

TEST_F(RunLoopTest, SameInstantRunsInSchedulingOrderAndDelayedCallsCancelByTarget) {
  int alive = 0;
  std::vector<std::string> order;
  id a = std::make_shared<Target>(&alive);
  id b = std::make_shared<Target>(&alive);
  performSelectorWithObjectAfterDelay(
      a, [&] { order.push_back("a1"); }, 0.1);
  performSelectorWithObjectAfterDelay(
      b, [&] { order.push_back("b"); }, 0.1);
  performSelectorWithObjectAfterDelay(
      a, [&] { order.push_back("a2"); }, 0.1);
  performSelectorWithObjectAfterDelay(
      a, [&] { order.push_back("late a"); }, 2.0);
  // Names the target for the cancel below without adding a reference, which would spoil the
  // counts. It stays valid after the reset because the pending calls own the object.
  NSObject* rawA = a.get();
  a.reset();
  b.reset();
  EXPECT_EQ(alive, 2);  // delayed calls keep their targets alive
  runUntilSeconds(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b", "a2"}));
  // The only call for b has run and let go of it, while a is still held by the call due at 2.0.
  // Cancelling that call drops the last reference.
  EXPECT_EQ(alive, 1);
  cancelPreviousPerformRequestsWithTarget(rawA);
  EXPECT_EQ(alive, 0);
  runUntilSeconds(3.0);
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(RunLoopTest, ARestingTimerKeepsItsPlaceAmongTheEntriesOfAnInstant) {
  std::vector<std::string> order;
  // The labels give the time in units of 10 ms, so the fire at 40 ms is "fire 4".
  auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      0.04, nullptr,
      [&](NSTimer&) { order.push_back("fire " + std::to_string(desktop.now() / 10'000'000)); },
      nullptr, true);
  runUntilSeconds(0.05);
  timer->rest();
  timer->fire();  // fire() still runs the action, and the timer goes on resting
  EXPECT_TRUE(timer->isResting());
  EXPECT_TRUE(timer->isValid());
  uint64_t woke = desktop.wakeUps(*process);
  runUntilSeconds(10.05);
  EXPECT_EQ(desktop.wakeUps(*process), woke) << "a resting timer wakes nobody";
  // Due at the same instant as the timer's next fire, but scheduled after that fire was.
  performSelectorWithObjectAfterDelay(
      std::make_shared<NSObject>(), [&] { order.push_back("call"); }, 0.03);
  // The 40 ms grid has fires at 10.04 and 10.08, and the call made at 10.05 with a delay of 0.03
  // is due at 10.08 too. The resting timer passed 10.04 silently and took its place for 10.08
  // then, before the call was scheduled. If wake() scheduled the timer afresh at 10.07, the call
  // would run first.
  runUntilSeconds(10.07);
  timer->wake();
  runUntilSeconds(10.1);
  EXPECT_EQ(order, (std::vector<std::string>{"fire 4", "fire 5", "fire 1008", "call"}));
  timer->invalidate();
  EXPECT_FALSE(timer->isResting());
}

// Wakes only for deadlines, as the GLib driver does: a silent entry runs when something else
// has woken the process.
class DeadlineDriver : public RunLoopDriver {
 public:
  Nanos now() override { return now_; }
  void deadlineChanged() override {}
  void run() override {}
  void stop() override {}
  // Sleeps until t, waking at each deadline on the way; answers how often it woke.
  int sleepUntil(Nanos t) {
    int woke = 0;
    RunLoop& loop = RunLoop::current();
    // The deadline is read again after each round, because running the due entries can add, move
    // or remove others.
    for (auto d = loop.nextDeadline(); d && *d <= t; d = loop.nextDeadline()) {
      now_ = *d;
      ++woke;
      loop.fireDue(now_);
    }
    now_ = t;
    return woke;
  }

 private:
  Nanos now_ = 0;
};

TEST_F(RunLoopTest, AWokenTimerThatSleptThroughItsGridGoesOnWithItsNextFire) {
  // Declared before the process, and so destroyed after it, since the services refer to the driver
  // by plain pointer.
  DeadlineDriver driver;
  Services services;
  services.runLoop = &driver;
  Process sleeper("sleeper", services);
  ProcessScope scope(sleeper);
  const Nanos ms = 1'000'000;
  std::vector<Nanos> fires;
  auto timer = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      0.04, nullptr, [&](NSTimer&) { fires.push_back(driver.now()); }, nullptr, true);
  auto once = NSTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
      5.0, nullptr, [](NSTimer&) {}, nullptr, false);
  // Had this rest taken hold, the wake at 5 s that is expected below would not happen.
  once->rest();
  EXPECT_FALSE(once->isResting()) << "a one-shot timer never rests";
  EXPECT_EQ(driver.sleepUntil(50 * ms), 1);
  timer->rest();
  // Only the one-shot timer wakes the process; the resting fires due by then run silently.
  EXPECT_EQ(driver.sleepUntil(10'013 * ms), 1);
  EXPECT_EQ(fires, std::vector<Nanos>{40 * ms});
  // At 10'013 ms the 40 ms grid is between its fires 250 and 251, so the next one is 251 * 40 =
  // 10'040 ms. The fires slept through are not made up for.
  timer->wake();
  EXPECT_EQ(driver.sleepUntil(10'100 * ms), 2);
  EXPECT_EQ(fires, (std::vector<Nanos>{40 * ms, 10'040 * ms, 10'080 * ms}));

  // Woken before the fire that is due: that fire stays.
  timer->rest();
  EXPECT_EQ(driver.sleepUntil(10'110 * ms), 0);
  // The fire at 10'120 ms is still ahead, so waking must not push the timer on to 10'160 ms.
  timer->wake();
  EXPECT_EQ(driver.sleepUntil(10'130 * ms), 1);
  EXPECT_EQ(fires.back(), 10'120 * ms);
  timer->invalidate();
  sleeper.tearDown();
}

// As a double, 0.04f is slightly below 0.04, which makes the interval one nanosecond shorter. A
// repeating timer adds that up: its fire 251 comes 251 ns before 10.04 s. Negative and NaN
// intervals become 0.
TEST_F(RunLoopTest, IntervalsRoundToWholeNanosecondsOnce) {
  EXPECT_EQ(secondsToNanos(0.04), 40'000'000);
  EXPECT_EQ(secondsToNanos(static_cast<double>(0.04f)), 39'999'999);
  EXPECT_EQ(secondsToNanos(-1), 0);
  EXPECT_EQ(secondsToNanos(std::nan("")), 0);
}

// The int addresses serve only as observer identities. The first block removes the second observer
// while the same post is being delivered, so this relies on keyA, added first, being called first.
TEST_F(RunLoopTest, NotificationObserversRemovedDuringDeliveryAreNotCalled) {
  auto center = NSNotificationCenter::defaultCenter();
  int first = 0, second = 0, other = 0;
  int keyA = 0, keyB = 0, keyC = 0;
  center->addObserverSelectorNameObject(
      &keyA,
      [&](const NSNotification&) {
        ++first;
        center->removeObserver(&keyB);
      },
      "n", nullptr);
  center->addObserverSelectorNameObject(
      &keyB, [&](const NSNotification&) { ++second; }, "n", nullptr);
  auto sender = std::make_shared<NSObject>();
  center->addObserverSelectorNameObject(
      &keyC, [&](const NSNotification&) { ++other; }, "n", sender.get());
  center->postNotificationNameObject("n", nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(other, 0);  // observes one sender only
  // The observers without a sender filter hear this post as well, which is why first rises along
  // with other.
  center->postNotificationNameObject("n", sender);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(first, 2);
  center->removeObserver(&keyA);
  center->removeObserver(&keyC);
  center->postNotificationNameObject("n", sender);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace pellum
