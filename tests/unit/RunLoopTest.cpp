#include "platform/RunLoop.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/NSNotificationCenter.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

class RunLoopTest : public test::SimTest {};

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
  EXPECT_EQ(alive, 1);
  runUntilSeconds(1.0);
  EXPECT_EQ(fires, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  timer->fire();  // an extra fire does not shift the schedule
  runUntilSeconds(1.3);
  EXPECT_EQ(fires.size(), 6u);
  EXPECT_EQ(fires.back(), 1.25);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(alive, 0);
  runUntilSeconds(3.0);
  EXPECT_EQ(fires.size(), 6u);
}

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
  NSObject* rawA = a.get();
  a.reset();
  b.reset();
  EXPECT_EQ(alive, 2);  // delayed calls keep their targets alive
  runUntilSeconds(1.0);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b", "a2"}));
  EXPECT_EQ(alive, 1);
  cancelPreviousPerformRequestsWithTarget(rawA);
  EXPECT_EQ(alive, 0);
  runUntilSeconds(3.0);
  EXPECT_EQ(order.size(), 3u);
}

TEST_F(RunLoopTest, IntervalsRoundToWholeNanosecondsOnce) {
  EXPECT_EQ(secondsToNanos(0.04), 40'000'000);
  EXPECT_EQ(secondsToNanos(static_cast<double>(0.04f)), 39'999'999);
  EXPECT_EQ(secondsToNanos(-1), 0);
  EXPECT_EQ(secondsToNanos(std::nan("")), 0);
}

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
