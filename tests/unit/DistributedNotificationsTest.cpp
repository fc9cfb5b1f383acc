/*
 * Tests how named notifications travel between processes on the simulated desktop. A post or an
 * outside arrival is held until the run loop turns, and only then reaches the observers, so each
 * test has to let simulated time run before it checks what was heard. The helpers switch into the
 * given process before they ask for its center, and the deliveries of both processes land in one
 * shared vector, where their order and times can be compared. Two tests build a Process by hand
 * from their own Services and fire its run loop themselves.
 */
#include "framework/NSDistributedNotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/NSApplication.h"
#include "framework/NSNotification.h"
#include "platform/PlistValue.h"
#include "platform/RunLoop.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

// Two processes on one simulated bus: the fixture's "test" and "other". Every delivery is kept
// as "process name at-time".
class DistributedNotificationsTest : public test::SimTest {
 protected:
  DistributedNotificationsTest() : other(desktop.startProcess("other")) {}

  // Makes process observe name under observer, keeping what it hears in heard.
  void observe(Process& process, const void* observer, const std::string& name) {
    // The center is looked up inside the process, so that the registration belongs to it and not
    // to whichever process is current in the test.
    desktop.runInProcess(process, [&] {
      // Copied into the callback by value, because the callback runs after this function has
      // returned.
      std::string who = process.name();
      NSDistributedNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
          observer,
          [this, who](const NSNotification& n) {
            // A Ping that reaches the process "other" when the clock shows 500000000 ns is kept as
            // "other Ping 0.5".
            heard.push_back(who + " " + n.name() + " " +
                            formatNumber(nanosToSeconds(desktop.now())));
            EXPECT_EQ(n.object(), nullptr);
          },
          name, nullptr);
    });
  }
  void post(Process& process, const std::string& name) {
    desktop.runInProcess(process, [&] {
      NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(name, nullptr);
    });
  }

  Process& other;
  std::vector<std::string> heard;
  // Only the addresses count: &a and &b tell observers apart, and the values are never read.
  int a = 0, b = 0;  // observer identities
};

TEST_F(DistributedNotificationsTest, APostReachesEveryListenerThePosterIncludedThroughTheRunLoop) {
  observe(*process, &a, "Ping");
  observe(other, &b, "Ping");
  observe(other, &b, "Other");
  // Moves the clock off zero, so that the 0.5 expected below can only come from the time of the
  // post.
  runUntilSeconds(0.5);
  post(other, "Ping");
  // Nothing runs inside the post; the poster's output has the line.
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(desktop.output().size(), 1u);
  EXPECT_EQ(desktop.output()[0].process, "other");
  EXPECT_EQ(desktop.output()[0].text, "posted Ping");
  EXPECT_EQ(desktop.output()[0].time, secondsToNanos(0.5));
  // The clock already shows 0.5. Running to the same instant still fires what is due then, so a
  // delivery costs no simulated time.
  runUntilSeconds(0.5);
  EXPECT_EQ(heard, (std::vector<std::string>{"test Ping 0.5", "other Ping 0.5"}));
}

TEST_F(DistributedNotificationsTest, APostFromADeliveryComesAfterItInOrderOfPosting) {
  desktop.runInProcess(other, [&] {
    NSDistributedNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        &b,
        [&](const NSNotification&) {
          heard.push_back("asked");
          auto center = NSDistributedNotificationCenter::defaultCenter();
          // Both posts are made while "Ask" is still being delivered. They must wait, so
          // "answered" is kept before either of them is heard.
          center->postNotificationNameObject("Answer", nullptr);
          center->postNotificationNameObject("Later", nullptr);
          heard.push_back("answered");
        },
        "Ask", nullptr);
  });
  observe(*process, &a, "Answer");
  observe(*process, &a, "Later");
  // This arrives on the bus without any process posting it, which is why no "posted Ask" line is
  // expected at the end.
  desktop.bus().postFromOutside("Ask");
  runUntilSeconds(0.5);
  desktop.bus().postFromOutside("Ask");
  runUntilSeconds(1.0);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"asked", "answered", "test Answer 0", "test Later 0", "asked",
                                      "answered", "test Answer 0.5", "test Later 0.5"}));
  // Only the programs' own posts are recorded.
  EXPECT_EQ(outputTexts(), (std::vector<std::string>{"posted Answer", "posted Later",
                                                     "posted Answer", "posted Later"}));
}

TEST_F(DistributedNotificationsTest, ArrivalsOfOneTurnAreDeliveredOnceEachInOrderOfLastArrival) {
  observe(*process, &a, "Up");
  observe(*process, &a, "Down");
  // A name of exactly the greatest length must be delivered; the one built next, a single
  // character longer, must be dropped.
  observe(*process, &a, std::string(NSDistributedNotificationCenter::kMaxNameLength, 'x'));
  const std::string tooLong(NSDistributedNotificationCenter::kMaxNameLength + 1, 'x');
  observe(*process, &a, tooLong);
  // The last Down is the sixth arrival and the last Up the seventh, so Down is heard first and Up
  // second, once each, although Up also came first of all.
  for (const char* name : {"Up", "Down", "Up", "Up", "Nobody", "Down", "Up"}) {
    desktop.bus().postFromOutside(name);
  }
  desktop.bus().postFromOutside(std::string(NSDistributedNotificationCenter::kMaxNameLength, 'x'));
  desktop.bus().postFromOutside(tooLong);
  runUntilSeconds(0.1);
  // The 256 is written out, so this line also fails if kMaxNameLength changes.
  EXPECT_EQ(heard, (std::vector<std::string>{"test Down 0", "test Up 0",
                                             "test " + std::string(256, 'x') + " 0"}));
  // The next instant is another turn.
  heard.clear();
  desktop.bus().postFromOutside("Down");
  runUntilSeconds(0.2);
  desktop.bus().postFromOutside("Down");
  runUntilSeconds(0.3);
  EXPECT_EQ(heard, (std::vector<std::string>{"test Down 0.1", "test Down 0.2"}));
  // A name too long to be delivered is not sent either.
  post(*process, tooLong);
  EXPECT_EQ(outputTexts(), std::vector<std::string>{});
}

TEST_F(DistributedNotificationsTest, RemovedObserversHearNothingEvenWhenAlreadyPosted) {
  // A second observer identity in the same process, to show that removing &a leaves its
  // neighbour's registration for "Two" alone.
  int c = 0;
  observe(*process, &a, "One");
  observe(*process, &a, "Two");
  observe(*process, &c, "Two");
  post(*process, "One");
  post(*process, "Two");
  // Removed between the post and its delivery: every name goes, other observers stay.
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(&a);
  runUntilSeconds(0.1);
  EXPECT_EQ(heard, (std::vector<std::string>{"test Two 0"}));
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(&c);
  post(other, "Two");
  runUntilSeconds(0.2);
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(DistributedNotificationsTest, AnObserverRemovedByAnEarlierOneOfTheSameDeliveryIsNotCalled) {
  auto center = NSDistributedNotificationCenter::defaultCenter();
  // Registered before &b and so called first. It removes &b while "Go" is being delivered, so the
  // center must notice the removal before it reaches &b.
  center->addObserverSelectorNameObject(
      &a, [&](const NSNotification&) { center->removeObserver(&b); }, "Go", nullptr);
  observe(*process, &b, "Go");
  post(other, "Go");
  runUntilSeconds(0.1);
  EXPECT_TRUE(heard.empty());
}

TEST_F(DistributedNotificationsTest, AnEndedProcessOrOneThatNeverListenedHearsNothing) {
  observe(other, &b, "Ping");
  // The registration was made before the process ended and must not be called afterwards. The post
  // is still recorded, though nobody is left to hear it.
  desktop.endProcess(other);
  post(*process, "Ping");
  runUntilSeconds(0.1);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(outputTexts(), (std::vector<std::string>{"posted Ping"}));
}

TEST_F(DistributedNotificationsTest, WithoutABusPostsGoNowhereAndNothingBreaks) {
  Services none;
  // Only the run loop is filled in; the bus stays unset.
  none.runLoop = &desktop;
  Process alone("alone", none);
  // Makes this process the current one, so that the center asked for next is its own.
  ProcessScope scope(alone);
  auto center = NSDistributedNotificationCenter::defaultCenter();
  bool called = false;
  center->addObserverSelectorNameObject(
      &a, [&](const NSNotification&) { called = true; }, "Ping", nullptr);
  center->postNotificationNameObject("Ping", nullptr);
  // The desktop did not start this process, so its run loop is fired by hand.
  alone.runLoop().fireDue(desktop.now());
  EXPECT_FALSE(called);
  EXPECT_TRUE(desktop.output().empty());
}

// A run loop driver whose stop() only takes note, so that a terminating application stays
// around to be delivered to.
class QuietDriver : public RunLoopDriver {
 public:
  // The clock stands still at 0, so fireDue(0) reaches whatever was scheduled for at once.
  Nanos now() override { return 0; }
  void deadlineChanged() override {}
  void run() override {}
  void stop() override {}
};

TEST_F(DistributedNotificationsTest, AnApplicationThatIsTerminatingHearsNothingMore) {
  QuietDriver driver;
  Services services;
  services.runLoop = &driver;
  Process leaving("leaving", services);
  ProcessScope scope(leaving);
  auto center = NSDistributedNotificationCenter::defaultCenter();
  int calls = 0;
  center->addObserverSelectorNameObject(
      &a, [&](const NSNotification&) { ++calls; }, "Ask", nullptr);
  // There is no bus here, so the arrival is handed straight to the center.
  center->deliver("Ask");
  leaving.runLoop().fireDue(0);
  EXPECT_EQ(calls, 1);
  // This arrival is already waiting when the application is told to terminate, so the test covers
  // pending deliveries as well as later ones.
  center->deliver("Ask");
  NSApplication::sharedApplication()->terminate(nullptr);
  leaving.runLoop().fireDue(0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pellum
