/*
 * Tests the control that lets a user choose a combination of mouse buttons by pressing it. The
 * simulated desktop holds buttons down while runUntilSeconds moves time forward, the shared mouse
 * tracker polls them every 0.04 s, and the control reports to a counting target through a named
 * action. Polling starts with awakeFromNib and presses count only after mouseEntered, so the tests
 * call them in that order before they press.
 */
#include "agent/shell/ClickCountingControl.h"

#include <gtest/gtest.h>

#include "agent/engine/LeftMouseButtonWatcher.h"
#include "agent/mouse/QMMouseTracker.h"
#include "framework/ClassBuilder.h"
#include "framework/NSWindow.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

// A target that counts the picker's actions and takes its event.
class CountingTarget : public NSObject {
 public:
  void took(NSObject* sender) {
    ++actions;
    // A sender that is not an event source still counts as an action but leaves the last taken
    // event unchanged.
    if (auto* source = dynamic_cast<ButtonEventSource*>(sender)) taken = source->event();
  }
  int actions = 0;
  QMMouseButtonEvent::Ptr taken;
};

class ClickCountingControlTest : public test::SimTest {
 protected:
  ClickCountingControlTest() {
    // This ties the name "took:" to the C++ method, so that the control can send its action by
    // name.
    ClassBuilder<CountingTarget>("CountingTarget", "NSObject")
        .action("took:", &CountingTarget::took);
    picker->setTarget(target.get());
    picker->setAction("took:");
  }
  // Members are destroyed in reverse order, which would end the target before the control that was
  // given a raw pointer to it. Dropping the control first avoids that.
  ~ClickCountingControlTest() override { picker.reset(); }

  std::shared_ptr<ClickCountingControl> picker = std::make_shared<ClickCountingControl>();
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
};

TEST_F(ClickCountingControlTest, AwakeningShowsThePromptAndStartsPolling) {
  picker->awakeFromNib();
  EXPECT_EQ(picker->stringValue(), ClickCountingControl::kPrompt);
  EXPECT_EQ(picker->event()->state(), 0u);
  ASSERT_TRUE(QMMouseTracker::sharedTracker()->poller());
  EXPECT_NEAR(QMMouseTracker::sharedTracker()->poller()->timeInterval(), 0.04, 1e-6);
  picker.reset();
  EXPECT_EQ(QMMouseTracker::sharedTracker()->poller(), nullptr);  // destruction stops polling
}

TEST_F(ClickCountingControlTest, ChoosesAfterATenthOfASecondAndActsAtEveryPoll) {
  picker->awakeFromNib();
  picker->mouseEntered(nullptr);
  EXPECT_TRUE(picker->isBordered());
  desktop.pressButtons(2 | 4);
  runUntilSeconds(0.13);  // seen at 0.04; still-downs at 0.08 and 0.12: ages 0.04 and 0.08
  EXPECT_EQ(target->actions, 0);
  EXPECT_EQ(picker->stringValue(), ClickCountingControl::kPrompt);
  runUntilSeconds(0.17);  // age 0.12
  EXPECT_EQ(target->actions, 1);
  EXPECT_EQ(picker->stringValue(), "Right Mouse Button & Middle Mouse Button");
  ASSERT_TRUE(target->taken);
  EXPECT_EQ(target->taken, QMMouseTracker::sharedTracker()->lastEvent());  // the very press
  // The first action came at 0.16 s, and the polls at 0.20 and 0.24 s each send another while the
  // buttons stay down, which makes three.
  runUntilSeconds(0.25);
  EXPECT_EQ(target->actions, 3);

  // Leaving stops the updates; the shown combination stays.
  picker->mouseExited(nullptr);
  EXPECT_FALSE(picker->isBordered());
  runUntilSeconds(0.5);
  EXPECT_EQ(target->actions, 3);
  EXPECT_EQ(picker->stringValue(), "Right Mouse Button & Middle Mouse Button");
}

TEST_F(ClickCountingControlTest, TheWatcherAsDelegateRefusesPressesWithoutTheLeftButton) {
  auto watcher = std::make_shared<LeftMouseButtonWatcher>();
  picker->setDelegate(watcher.get());
  picker->awakeFromNib();
  // The control starts with buttons 1 and 4 set, so the later state of 0 shows that the refusal
  // cleared the earlier choice.
  picker->setEvent(QMMouseButtonEvent::buttonEventWithButtonState(5));
  picker->mouseEntered(nullptr);
  desktop.pressButtons(2);
  runUntilSeconds(0.09);  // first still-down: refused at once, whatever the age
  // A refusal also sends the action, so the target learns that the choice is now empty.
  EXPECT_EQ(target->actions, 1);
  EXPECT_EQ(picker->stringValue(), ClickCountingControl::kPrompt);
  EXPECT_EQ(picker->event()->state(), 0u);
  EXPECT_EQ(watcher->event(), picker->event());  // the delegate got the no-buttons snapshot
}

// A delegate that answers only willAcceptEvents.
class ClosedGate : public NSObject, public ButtonEventAvailability {
 public:
  bool willAcceptEvents() override { return false; }
};

TEST_F(ClickCountingControlTest, ADelegateThatWillNotAcceptIgnoresThePointer) {
  ClosedGate gate;
  picker->setDelegate(&gate);
  picker->awakeFromNib();
  picker->mouseEntered(nullptr);
  EXPECT_FALSE(picker->isBordered());
  desktop.pressButtons(1);
  // Half a second is well past the tenth needed to choose, so the count of zero comes from the
  // delegate and not from too short a wait.
  runUntilSeconds(0.5);
  EXPECT_EQ(target->actions, 0);
}

TEST_F(ClickCountingControlTest, ButtonsAboveTheEighthShowNoText) {
  // 256 is the ninth button's bit, and a state with no named button gives empty text. Below, 1 | 8
  // sets the first and fourth bits.
  picker->setEvent(QMMouseButtonEvent::buttonEventWithButtonState(256));
  EXPECT_EQ(picker->buttonNames(), "");
  picker->setEvent(QMMouseButtonEvent::buttonEventWithButtonState(1 | 8));
  EXPECT_EQ(picker->buttonNames(), "Left Mouse Button & Mouse Button 4");
}

TEST_F(ClickCountingControlTest, TrackingRectangleOnlyInAWindow) {
  picker->awakeFromNib();
  // Outside a window, changing the frame creates no tracking rectangle and the tag stays 0.
  picker->setFrame(NSMakeRect(0, 0, 100, 20));
  EXPECT_EQ(picker->trackingRectTag(), 0);
  auto window = std::make_shared<NSWindow>();
  window->setContentView(picker);
  picker->setFrame(NSMakeRect(0, 0, 120, 20));
  int first = picker->trackingRectTag();
  EXPECT_NE(first, 0);
  picker->setFrame(NSMakeRect(0, 0, 140, 20));
  EXPECT_NE(picker->trackingRectTag(), first);
  EXPECT_EQ(picker->trackingRectCount(), 1u);  // the old rectangle was removed
  // The window is local and ends before the fixture's control does, so the control is taken out of
  // it first.
  window->setContentView(nullptr);
}

}  // namespace
}  // namespace pellum
