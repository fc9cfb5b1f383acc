#include "agent/engine/LeftMouseButtonWatcher.h"

#include <cmath>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "agent/inspection/KeyboardListener.h"
#include "agent/mouse/QMMouseTracker.h"
#include "framework/ClassBuilder.h"
#include "framework/Events.h"
#include "framework/NSBundle.h"
#include "framework/NSLog.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSSlider.h"
#include "framework/NSSound.h"
#include "framework/NSUserDefaults.h"
#include "framework/NSWorkspace.h"
#include "framework/PropertyList.h"
#include "shared/SettingsDomain.h"

namespace pellum {

// As these are matched as substrings, "AXMenu" also covers a role such as "AXMenuItem". "AXButton"
// is not contained in "AXPopUpButton" or "AXRadioButton", so those need entries of their own.
const std::vector<std::string>& LeftMouseButtonWatcher::defaultNonoUIElements() {
  static const std::vector<std::string> roles{"AXMenu",     "AXButton",      "AXPopUpButton",
                                              "AXSlider",   "AXDockItem",    "AXScrollBar",
                                              "AXCheckBox", "AXRadioButton", "AXGrowArea"};
  return roles;
}

namespace {
// A stored value as the log names it: a text in quotes, so that "2.0" does not read as a number.
std::string loggedValue(const PlistValue& value) {
  if (const std::string* text = value.asString()) return "\"" + *text + "\"";
  return value.description();
}
}  // namespace

float LeftMouseButtonWatcher::secondsUntilActivated() {
  const PlistValue& stored =
      NSUserDefaults::standardUserDefaults()->objectForKey(settings::kSecondsUntilActivated.key);
  // A text is read as its number, as floatValue reads it: a hand-edited <string>0.5</string>
  // means half a second. A Boolean, an array or a dictionary is no number of seconds.
  bool number = stored.type() == PlistValue::Type::Integer ||
                stored.type() == PlistValue::Type::Real ||
                stored.type() == PlistValue::Type::String;
  float seconds = stored.floatValue();
  constexpr settings::Range kUsable = *settings::kSecondsUntilActivated.accepted;
  // The bounds as floats, which the delay is: a stored 0.1 reads as the float nearest it.
  if (number && std::isfinite(stored.doubleValue()) &&
      seconds >= static_cast<float>(kUsable.lowest) &&
      seconds <= static_cast<float>(kUsable.highest)) {
    return seconds;
  }
  const float fallback = settings::kSecondsUntilActivated.defaultFloat();
  std::string value = loggedValue(stored);
  if (unusableDelay_ != value) {
    unusableDelay_ = value;
    std::string key = settings::kSecondsUntilActivated.key;
    std::string what = stored.isNone() ? key + " is not set"
                                       : key + " is " + value + ", not a number of seconds from " +
                                             formatNumber(kUsable.lowest) + " to " +
                                             formatNumber(kUsable.highest);
    NSLog("%s; using %s s", what.c_str(), formatNumber(fallback).c_str());
  }
  return fallback;
}

// The ring is taken down and the buttons are released while the object is still whole. The
// workspace observers hold a bare this, so they have to be removed before it is gone.
LeftMouseButtonWatcher::~LeftMouseButtonWatcher() {
  endHoldProgress();
  postBothButtonsUp();
  funkyApps_.clear();
  nonoUIElements_.clear();
  guardian_.reset();
  NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
}

void LeftMouseButtonWatcher::postBothButtonsUp() {
  Point p;
  GetGlobalMouse(&p);
  // With an interval of 0 the posted event does not hold back the user's own mouse and keyboard
  // input; 0.25 is put back afterwards.
  CGSetLocalEventsSuppressionInterval(0.0);
  CGPostMouseEvent(CGPoint{static_cast<float>(p.h), static_cast<float>(p.v)}, false, 2, false,
                   false);
  CGSetLocalEventsSuppressionInterval(0.25);
}

void LeftMouseButtonWatcher::setStartingValues() {
  auto workspaceCenter = NSWorkspace::sharedWorkspace()->notificationCenter();
  for (const char* name : {NSWorkspaceSessionDidBecomeActiveNotification,
                           NSWorkspaceSessionDidResignActiveNotification}) {
    workspaceCenter->addObserverSelectorNameObject(
        this, [this](const NSNotification& n) { switchHandler(n); }, name, nullptr);
  }
  postBothButtonsUp();
  setClickDelay(secondsUntilActivated());
  setEvent(QMMouseButtonEvent::leftMouseButtonDown());
  NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { buttonEventBegan(n); }, QMButtonWatcher_ButtonDown,
      nullptr);
  guardian_ = AppPathGuardian::init();
  nonoUIElements_ = defaultNonoUIElements();

  funkyApps_.clear();
  // The names listed here get the Control click in simulateClick instead of the right click. When
  // the resource is absent, unreadable or not an array, the list stays empty; items that are not
  // text are skipped.
  if (auto path = NSBundle::mainBundle()->pathForResourceOfType("oldstyleprograms", "plist")) {
    auto list = plist::readFile(*path);
    if (list && list->asArray()) {
      for (const auto& item : *list->asArray()) {
        if (item.asString()) funkyApps_.push_back(*item.asString());
      }
    }
  }
}

void LeftMouseButtonWatcher::awakeFromNib() {
  SimpleButtonController::awakeFromNib();
  // The delay slider offers what the window's does.
  if (NSSlider* slider = delaySlider()) {
    constexpr settings::Range kOffered = *settings::kSecondsUntilActivated.offered;
    slider->setMinValue(kOffered.lowest);
    slider->setMaxValue(kOffered.highest);
    slider->setIncrement(kOffered.step);
  }
  // After the base's own observers, so that the ring shows what the press test has just
  // decided at the same poll.
  auto center = NSNotificationCenter::defaultCenter();
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { updateHoldProgress(n); },
      QMButtonWatcher_ButtonStillDown, nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { holdProgressPressEnded(n); },
      QMButtonWatcher_ButtonUp, nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { inspectedPressEnded(n); }, QMButtonWatcher_ButtonUp,
      nullptr);
}

// Resigning the session sets the flag and becoming active clears it. While it is set,
// buttonEventBegan ignores presses and simulatedClickOK refuses the click.
void LeftMouseButtonWatcher::switchHandler(const NSNotification& notification) {
  notMyUser_ = notification.name() == NSWorkspaceSessionDidResignActiveNotification;
}

void LeftMouseButtonWatcher::buttonEventBegan(const NSNotification& notification) {
  if (notMyUser_) {
    HandOnPress();
    return;
  }
  GetGlobalMouse(&startingMousePosition_);
  auto press = std::dynamic_pointer_cast<QMMouseButtonEvent>(notification.object());
  if (!myEventMatchesEvent(press.get())) return;
  if (activatedEvents() && activatedEvents()->count(press)) return;
  inspectedPress_.reset();
  answerPending_ = false;
  if (!canSimulateRightClickInCurrentApplication()) {
    pressRefused();
    return;
  }
  setClickDelay(secondsUntilActivated());
  // The question goes out now and its answer comes while the button is held: until then the
  // press may click, and its click waits for the answer.
  setShouldDoMyMagic(true);
  handOnPressUnlessItMayClick();
  startingAccessibilityRect_ = NSZeroRect;
  inspectedPress_ = press;
  answerPending_ = true;
  std::weak_ptr<NSObject> alive = weak_from_this();
  AccessibilityInfoInspector::inspectElementUnderMouseWithReply(
      nonoUIElements_, [this, alive, press](bool includesString, NSRect rect) {
        if (alive.expired() || press != inspectedPress_ || !answerPending_) return;
        answerPending_ = false;
        startingAccessibilityRect_ = rect;
        if (includesString) pressRefused();
      });
  beginHoldProgressForPress(press);
}

void LeftMouseButtonWatcher::pressRefused() {
  setShouldDoMyMagic(false);
  HandOnPress();
  endHoldProgress();
}

void LeftMouseButtonWatcher::inspectedPressEnded(const NSNotification& notification) {
  if (!inspectedPress_ || notification.object() != inspectedPress_) return;
  inspectedPress_.reset();
  answerPending_ = false;
}

bool LeftMouseButtonWatcher::acceptEvent(const QMMouseButtonEvent::Ptr& event) {
  return event && event->anyButtonsPressed() && event->leftButtonPressed();
}

bool LeftMouseButtonWatcher::respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr& press) {
  Point p;
  GetGlobalMouse(&p);
  if (p == startingMousePosition_) {
    if (answerPending_ && press == inspectedPress_) {
      // Asked again at the next poll, until the answer is in or the wait is over.
      if (press->age() <= static_cast<double>(clickDelay()) + kAnswerWait) return false;
      answerPending_ = false;
      pressRefused();
      return false;
    }
    endHoldProgressWait();
    // Past the delay and not clicked: whatever holds the click back now, the application has
    // waited for its press long enough.
    if (!acceptEvent(event()) || !simulateClick()) {
      HandOnPress();
      return false;
    }
    notifyOfSimulatedClick();
    return true;
  }
  prolongDelayForEventsWithAgeAtPoint(press->age(), p);
  return false;
}

void LeftMouseButtonWatcher::handOnPressUnlessItMayClick() {
  // The keys and the work area are asked again at the delay; a press that starts with them
  // against it is not worth holding back from the application meanwhile.
  if (!shouldDoMyMagic() || !isInsideVisibleFrame() || KeyboardListener::fnKeyDown() ||
      KeyboardListener::command_and_shiftKeysDownAsModifiers()) {
    HandOnPress();
  }
}

void LeftMouseButtonWatcher::prolongDelayForEventsWithAgeAtPoint(double age, Point point) {
  float s = secondsUntilActivated();
  float twice = 2.0f * s;
  setClickDelay(static_cast<float>(static_cast<double>(twice) + age));
  if (clickDelay() < 2.0f) setClickDelay(2.0f);
  startingMousePosition_ = point;
  restartHoldProgressAtAge(age);
}

void LeftMouseButtonWatcher::notifyOfSimulatedClick() {
  auto defaults = NSUserDefaults::standardUserDefaults();
  if (defaults->objectForKey(settings::kFlashesScreen.key).boolValue()) {
    FlashMenuBar(0);
    FlashMenuBar(0);
  }
  if (!defaults->objectForKey(settings::kPlaysSound.key).boolValue()) return;
  auto choice = defaults->objectForKey(settings::kSoundToPlay.key).stringValue();
  // The choice is outside input: only decimal digits may follow the prefix, so the name can
  // only ever be one of our own click sounds.
  if (!choice || choice->empty() || choice->size() > 9 ||
      choice->find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  if (auto sound = NSSound::soundNamed(kSoundPrefix + *choice)) sound->play();
}

void LeftMouseButtonWatcher::registerClass() {
  ClassBuilder<LeftMouseButtonWatcher>("LeftMouseButtonWatcher", "SimpleButtonController");
}

}  // namespace pellum
