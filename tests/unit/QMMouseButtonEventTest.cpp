/*
 * Checks the mouse button event, whose state is a 32-bit mask with one bit per button. Events are
 * made from a mask, an index, the simulated desktop or a stored value, and then queried, compared
 * or saved. The main rule is that the list of pressed buttons covers only the lowest eight bits,
 * while the test for any button looks at the whole mask. The fixture supplies the desktop and the
 * clock behind the current buttons and the age.
 */
#include "agent/mouse/QMMouseButtonEvent.h"

#include <gtest/gtest.h>

#include "support/SimFixture.h"

namespace pellum {
namespace {

class QMMouseButtonEventTest : public test::SimTest {};

struct StateCase {
  uint32_t state;
  bool any, chord, complex;
  std::vector<int> pressed;
};

TEST_F(QMMouseButtonEventTest, QueriesFollowTheState) {
  // Bit 0 is left, bit 1 right and bit 2 middle. A lone left or right button is not complex, but a
  // lone middle button is. In 0x80000005 bits 0, 2 and 31 are set: the list shows 0 and 2, which
  // already make a chord, and bit 31 is left out.
  const StateCase cases[] = {
      {0, false, false, false, {}},
      {1, true, false, false, {0}},
      {2, true, false, false, {1}},
      {3, true, true, true, {0, 1}},
      {4, true, false, true, {2}},
      {256, true, false, true, {}},    // only the ninth button: outside the scanned eight
      {257, true, false, false, {0}},  // left plus the ninth: one scanned button
      {0x80000005u, true, true, true, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto e = QMMouseButtonEvent::buttonEventWithButtonState(c.state);
    EXPECT_EQ(e->anyButtonsPressed(), c.any);
    EXPECT_EQ(e->isChord(), c.chord);
    EXPECT_EQ(e->isComplexButtonPress(), c.complex);
    EXPECT_EQ(e->buttonsPressed(), c.pressed);
  }
}

TEST_F(QMMouseButtonEventTest, FactoriesMakeTheirStates) {
  EXPECT_EQ(QMMouseButtonEvent::noButtons()->state(), 0u);
  EXPECT_EQ(QMMouseButtonEvent::leftMouseButtonDown()->state(), 1u);
  EXPECT_TRUE(QMMouseButtonEvent::leftMouseButtonDown()->leftButtonPressed());
  EXPECT_EQ(QMMouseButtonEvent::rightMouseButtonDown()->state(), 2u);
  EXPECT_TRUE(QMMouseButtonEvent::rightMouseButtonDown()->rightButtonPressed());
  EXPECT_EQ(QMMouseButtonEvent::middleMouseButtonDown()->state(), 4u);
  // Index 31 is the highest bit of the mask and the last index that names a button.
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithIndex(31)->state(), 0x80000000u);
  // Indices that name no bit give no button rather than undefined shifts.
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithIndex(32)->state(), 0u);
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithIndex(-1)->state(), 0u);
  EXPECT_FALSE(QMMouseButtonEvent::leftMouseButtonDown()->buttonAtIndexPressed(40));

  // The mask 5 is left and middle together, taken over unchanged from the desktop.
  desktop.pressButtons(5);
  EXPECT_EQ(QMMouseButtonEvent::currentButtons()->state(), 5u);
}

TEST_F(QMMouseButtonEventTest, EqualityIsByStateAndIdentityIsThePress) {
  auto a = QMMouseButtonEvent::buttonEventWithButtonState(5);
  // The clock moves between the two events, so equality cannot depend on when they were made. They
  // remain two objects, and the pointer comparison below tells them apart.
  runUntilSeconds(1.0);
  auto b = QMMouseButtonEvent::buttonEventWithButtonState(5);
  EXPECT_TRUE(a->isEqualTo(b.get()));
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->isEqualTo(nullptr));
  NSObject other;
  EXPECT_FALSE(a->isEqualTo(&other));
  EXPECT_FALSE(a->isEqualTo(QMMouseButtonEvent::buttonEventWithButtonState(4).get()));
}

TEST_F(QMMouseButtonEventTest, MatchingIgnoresOneScannedButton) {
  auto s3 = QMMouseButtonEvent::buttonEventWithButtonState(3);
  auto s1 = QMMouseButtonEvent::buttonEventWithButtonState(1);
  auto s257 = QMMouseButtonEvent::buttonEventWithButtonState(257);
  // States 3 and 1 differ only in bit 1, so they match when that button is ignored. Ignoring bit 0
  // instead leaves 2 against 0, which does not match.
  EXPECT_TRUE(s3->matchesEventIgnoringButtonAtIndex(*s1, 1));
  EXPECT_FALSE(s3->matchesEventIgnoringButtonAtIndex(*s1, 0));
  for (int ignored : {0, 1, 5, 8})
    EXPECT_TRUE(s257->matchesEventIgnoringButtonAtIndex(*s1, ignored));
}

TEST_F(QMMouseButtonEventTest, ButtonNames) {
  EXPECT_EQ(QMMouseButtonEvent::stringForButtonAtIndex(0), "Left Mouse Button");
  EXPECT_EQ(QMMouseButtonEvent::stringForButtonAtIndex(1), "Right Mouse Button");
  EXPECT_EQ(QMMouseButtonEvent::stringForButtonAtIndex(2), "Middle Mouse Button");
  // From the fourth button on the name carries a number counted from one, so index 3 reads 4.
  EXPECT_EQ(QMMouseButtonEvent::stringForButtonAtIndex(3), "Mouse Button 4");
}

TEST_F(QMMouseButtonEventTest, AgeGrowsWithTheClock) {
  // The clock is moved on first, so an age counted from the start of the clock would show as 0.5
  // instead of 0.
  runUntilSeconds(0.5);
  auto e = QMMouseButtonEvent::leftMouseButtonDown();
  EXPECT_EQ(e->age(), 0.0);
  runUntilSeconds(2.0);
  EXPECT_DOUBLE_EQ(e->age(), 1.5);
}

TEST_F(QMMouseButtonEventTest, ContainerKeepsTheBareState) {
  PlistValue::Dictionary container;
  // The top bit is set here, so the mask has to come back whole and not as a clamped or negative
  // number.
  QMMouseButtonEvent::buttonEventWithButtonState(0x80000003u)->saveToContainerAtKey(container, "b");
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithKeyForContainer("b", container)->state(),
            0x80000003u);
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithKeyForContainer("missing", container)->state(), 0u);
  container["text"] = PlistValue("3");
  // A missing key and text in place of a number both give an event with no buttons; the "3" is not
  // converted.
  EXPECT_EQ(QMMouseButtonEvent::buttonEventWithKeyForContainer("text", container)->state(), 0u);
}

}  // namespace
}  // namespace pellum
