/*
 * Represents the pressed mouse buttons as a bit mask stamped with its creation time. The factories
 * reduce to one constructor, and the questions about single buttons go through maskForIndex, which
 * handles bad indices in one place. Equality looks at the mask alone, while age depends on when
 * the object was made, so equal events can have different ages.
 */
#include "agent/mouse/QMMouseButtonEvent.h"

#include "framework/Events.h"
#include "framework/NSDate.h"
#include "framework/NSLog.h"

namespace pellum {

namespace {
// Indices outside 0 to 31 name no bit: they give the empty mask.
uint32_t maskForIndex(int32_t index) {
  return index >= 0 && index < 32 ? uint32_t{1} << index : 0;
}
// The scans below cover buttons 0 to 7, although the mask itself has room for 32.
constexpr int kScannedButtons = 8;
}  // namespace

QMMouseButtonEvent::QMMouseButtonEvent(uint32_t state)
    : state_(state), dateCreated_(NSDate::date()) {}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::buttonEventWithButtonState(uint32_t state) {
  return std::make_shared<QMMouseButtonEvent>(state);
}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::currentButtons() {
  return buttonEventWithButtonState(GetCurrentButtonState());
}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::noButtons() {
  return buttonEventWithButtonState(0);
}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::buttonEventWithIndex(int32_t index) {
  return buttonEventWithButtonState(maskForIndex(index));
}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::leftMouseButtonDown() {
  return buttonEventWithIndex(0);
}
QMMouseButtonEvent::Ptr QMMouseButtonEvent::rightMouseButtonDown() {
  return buttonEventWithIndex(1);
}
QMMouseButtonEvent::Ptr QMMouseButtonEvent::middleMouseButtonDown() {
  return buttonEventWithIndex(2);
}

QMMouseButtonEvent::Ptr QMMouseButtonEvent::buttonEventWithKeyForContainer(
    const std::string& key, const PlistValue::Dictionary& container) {
  auto it = container.find(key);
  uint32_t state = 0;
  // The type is checked before converting, so text or other kinds of value under the key yield
  // state 0.
  if (it != container.end() && (it->second.type() == PlistValue::Type::Integer ||
                                it->second.type() == PlistValue::Type::Real)) {
    state = it->second.unsignedIntValue();
  }
  return buttonEventWithButtonState(state);
}

std::string QMMouseButtonEvent::stringForButtonAtIndex(int32_t index) {
  switch (index) {
    case 0:
      return "Left Mouse Button";
    case 1:
      return "Right Mouse Button";
    case 2:
      return "Middle Mouse Button";
    default:
      // Indices count from 0 but the label counts from 1: index 3 reads "Mouse Button 4".
      return stringWithFormat("Mouse Button %d", index + 1);
  }
}

bool QMMouseButtonEvent::buttonAtIndexPressed(int32_t index) const {
  uint32_t mask = maskForIndex(index);
  // Without the test for an empty mask, an index out of range would count as pressed, because
  // state & 0 equals 0.
  return mask != 0 && (state_ & mask) == mask;
}

bool QMMouseButtonEvent::isChord() const {
  int found = 0;
  for (int i = 0; i < kScannedButtons; ++i) {
    // Stops at the second pressed button: state 5, left and middle, is a chord, while state 4 is
    // not.
    if (buttonAtIndexPressed(i) && ++found == 2) return true;
  }
  return false;
}

bool QMMouseButtonEvent::isComplexButtonPress() const {
  if (!anyButtonsPressed()) return false;
  if (isChord()) return true;
  // One button remains here, so a plain left or right press is simple. State 1 gives false; state
  // 4, the middle button, gives true.
  return !(leftButtonPressed() || rightButtonPressed());
}

std::vector<int> QMMouseButtonEvent::buttonsPressed() const {
  std::vector<int> indices;
  for (int i = 0; i < kScannedButtons; ++i) {
    if (buttonAtIndexPressed(i)) indices.push_back(i);
  }
  return indices;
}

double QMMouseButtonEvent::age() const {
  // The interval from now to a past date is negative, hence the sign change.
  return -dateCreated_.timeIntervalSinceNow();
}

bool QMMouseButtonEvent::isEqualTo(const NSObject* other) const {
  auto* event = dynamic_cast<const QMMouseButtonEvent*>(other);
  return event != nullptr && event->state_ == state_;
}

bool QMMouseButtonEvent::matchesEventIgnoringButtonAtIndex(const QMMouseButtonEvent& other,
                                                           int32_t index) const {
  if (isEqualTo(&other)) return true;
  for (int i = 0; i < kScannedButtons; ++i) {
    // The ignored button may differ: states 5 and 1 match when index 2 is ignored, but not when
    // index 1 is.
    if (i == index) continue;
    if (buttonAtIndexPressed(i) != other.buttonAtIndexPressed(i)) return false;
  }
  return true;
}

void QMMouseButtonEvent::saveToContainerAtKey(PlistValue::Dictionary& container,
                                              const std::string& key) const {
  // Replaces any earlier value under the key; buttonEventWithKeyForContainer reads it back as a
  // new event with a new creation time.
  container[key] = PlistValue(state_);
}

std::string QMMouseButtonEvent::description() const {
  return stringWithFormat("<QMMouseButtonEvent state=%u>", state_);
}

}  // namespace pellum
