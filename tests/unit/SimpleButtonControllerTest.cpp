/*
 * Checks when a button controller offers a held press to its subclass and when it holds back. A
 * probe watches the left button and records each offer, while the shared tracker polls the
 * simulated mouse and posts the notifications that the controller acts on. A press is offered once
 * it is older than the delay, and again at later polls until the answer is yes; after that it
 * stays marked until its up arrives. Some tests post notifications by hand to control the exact
 * age or object.
 */
#include "agent/engine/SimpleButtonController.h"

#include <gtest/gtest.h>

#include "agent/mouse/QMMouseTracker.h"
#include "agent/shell/ClickCountingControl.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSSlider.h"
#include "framework/NSTextField.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

// Watches the left button with a fixed answer, counting the offers.
class Probe : public SimpleButtonController {
 public:
  // A delay of 0.3 s falls between two polls: a press is 0.28 s old at one and 0.32 s at the next,
  // so the tests do not hinge on rounding at the limit.
  void setStartingValues() override {
    setEvent(QMMouseButtonEvent::leftMouseButtonDown());
    setClickDelay(0.3f);
  }
  // Records the press before answering, so refused offers are counted too.
  bool respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr& e) override {
    offers.push_back(e);
    return answer;
  }
  bool answer = true;
  std::vector<QMMouseButtonEvent::Ptr> offers;
};

class SimpleButtonControllerTest : public test::SimTest {
 protected:
  void SetUp() override {
    probe->awakeFromNib();
    QMMouseTracker::sharedTracker()->startPollingWithFrequency(0.04f);
  }
  // The tracker is shared, so its polling must not outlast the test. Stopping again after a test
  // has already stopped it does nothing.
  void TearDown() override { QMMouseTracker::sharedTracker()->stopPolling(); }
  void post(const char* name, const QMMouseButtonEvent::Ptr& e) {
    NSNotificationCenter::defaultCenter()->postNotificationNameObject(name, e);
  }
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

// The delay must be exceeded, not just reached. Polling is off so that the two posts by hand are
// the only offers possible, one at exactly 0.5 s and one a nanosecond later.
TEST_F(SimpleButtonControllerTest, AgeEqualToTheDelayIsNotYet) {
  QMMouseTracker::sharedTracker()->stopPolling();
  probe->setClickDelay(0.5f);
  auto press = QMMouseButtonEvent::leftMouseButtonDown();
  runUntilSeconds(0.5);
  post(QMButtonWatcher_ButtonStillDown, press);
  EXPECT_TRUE(probe->offers.empty());
  desktop.runUntil(desktop.now() + 1);
  post(QMButtonWatcher_ButtonStillDown, press);
  EXPECT_EQ(probe->offers.size(), 1u);
}

TEST_F(SimpleButtonControllerTest, OneOfferPerPressOnceAnsweredYes) {
  desktop.pressButtons(1);
  runUntilSeconds(0.3);
  EXPECT_TRUE(probe->offers.empty());  // seen at 0.04: age 0.28 at 0.32 is not enough yet
  runUntilSeconds(0.37);               // the still-down at 0.36 is 0.32 old
  ASSERT_EQ(probe->offers.size(), 1u);
  runUntilSeconds(2.0);
  EXPECT_EQ(probe->offers.size(), 1u);

  desktop.releaseButtons(1);
  runUntilSeconds(2.05);
  EXPECT_TRUE(probe->activatedEvents()->empty());  // the up took the mark away
  desktop.pressButtons(1);
  runUntilSeconds(2.5);
  ASSERT_EQ(probe->offers.size(), 2u);
  // Compares identity, not button state. The list keeps the first snapshot alive, so the second
  // cannot reuse its address.
  EXPECT_NE(probe->offers[0], probe->offers[1]);
}

TEST_F(SimpleButtonControllerTest, OfferedAgainAtEveryPollWhileTheAnswerIsNo) {
  probe->answer = false;
  desktop.pressButtons(1);
  runUntilSeconds(0.37);
  EXPECT_EQ(probe->offers.size(), 1u);
  runUntilSeconds(0.49);  // polls at 0.40, 0.44, 0.48
  EXPECT_EQ(probe->offers.size(), 4u);
  probe->answer = true;
  runUntilSeconds(1.0);
  // The yes at 0.52 is the fifth offer and the last for this press.
  EXPECT_EQ(probe->offers.size(), 5u);
}

TEST_F(SimpleButtonControllerTest, ChordsSubsetsAndOtherButtonsDoNotMatch) {
  probe->setEvent(QMMouseButtonEvent::buttonEventWithButtonState(3));
  // The watched state is 3, and only an exact match counts: 1 and 2 are parts of it, and 7
  // contains it. Each is held for a second, well past the delay, and the 0.1 s after the release
  // lets a poll see the up before the next press.
  for (uint32_t held : {1u, 2u, 7u}) {
    SCOPED_TRACE(held);
    desktop.pressButtons(held);
    runUntilSeconds(desktop.now() / 1e9 + 1.0);
    desktop.releaseButtons(~0u);
    runUntilSeconds(desktop.now() / 1e9 + 0.1);
  }
  EXPECT_TRUE(probe->offers.empty());
  EXPECT_FALSE(probe->myEventMatchesEvent(nullptr));
}

// If the age ran on from the first left press, seen at 0.04, the offer would come at 0.36.
TEST_F(SimpleButtonControllerTest, AddingAndReleasingAButtonStartsANewPress) {
  desktop.pressButtons(1);
  runUntilSeconds(0.2);
  desktop.pressButtons(2);
  runUntilSeconds(0.3);
  desktop.releaseButtons(2);
  runUntilSeconds(0.6);  // the new left press was seen at 0.32: 0.28 old at 0.6
  EXPECT_TRUE(probe->offers.empty());
  runUntilSeconds(0.65);
  EXPECT_EQ(probe->offers.size(), 1u);
}

TEST_F(SimpleButtonControllerTest, TheChosenPressIsMarkedForItselfOnly) {
  desktop.pressButtons(1);
  runUntilSeconds(0.1);
  // The picker hands over the tracker's own snapshot of the held press.
  ClickCountingControl picker;
  picker.setEvent(QMMouseTracker::sharedTracker()->lastEvent());
  // Taking the event also marks this very press as dealt with, so holding on after choosing a
  // button does not trigger the controller. The mark goes with the up, and the next press, seen at
  // 2.12, is offered at 2.44.
  probe->takeButtonEventFrom(&picker);
  runUntilSeconds(2.0);
  EXPECT_TRUE(probe->offers.empty());
  desktop.releaseButtons(1);
  runUntilSeconds(2.1);
  desktop.pressButtons(1);
  runUntilSeconds(2.5);
  EXPECT_EQ(probe->offers.size(), 1u);

  // An up with no object, or with a snapshot that was never marked, changes nothing.
  size_t marked = probe->activatedEvents()->size();
  post(QMButtonWatcher_ButtonUp, nullptr);
  post(QMButtonWatcher_ButtonUp, QMMouseButtonEvent::leftMouseButtonDown());
  EXPECT_EQ(probe->activatedEvents()->size(), marked);
}

TEST_F(SimpleButtonControllerTest, TakeDelayAppliesFromTheNextPoll) {
  NSSlider slider;
  NSTextField field;
  probe->setDelaySlider(&slider);
  probe->setDelayReporterField(&field);
  desktop.pressButtons(1);
  runUntilSeconds(0.2);
  slider.setFloatValue(1.0f);
  // The press already under way is judged by the new delay; under the old one it would be offered
  // at 0.36. Seen at 0.04, it is 25 intervals old at 1.04, which is not over 1 s, so the offer
  // comes at 1.08.
  probe->takeDelayFrom(&slider);
  EXPECT_FLOAT_EQ(probe->clickDelay(), 1.0f);
  EXPECT_FLOAT_EQ(field.floatValue(), 1.0f);
  EXPECT_TRUE(slider.isEnabled());
  runUntilSeconds(1.0);
  EXPECT_TRUE(probe->offers.empty());
  runUntilSeconds(1.1);
  EXPECT_EQ(probe->offers.size(), 1u);

  // Watching no button: nothing to wait for, so the controls are disabled.
  probe->setEvent(QMMouseButtonEvent::noButtons());
  probe->updateUI();
  EXPECT_FALSE(slider.isEnabled());
  EXPECT_FALSE(field.isEnabled());
}

}  // namespace
}  // namespace pellum
