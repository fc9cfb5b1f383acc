#include "framework/Events.h"

#include <vector>

#include "framework/NSTimer.h"
#include "platform/Process.h"

namespace pellum {

namespace {
MouseService* mouse() {
  return Process::current().services().mouse;
}

// The process's timers that rest until the buttons change.
struct RestingOnButtons {
  std::vector<std::weak_ptr<NSObject>> timers;
};
}  // namespace

void RestTimerUntilButtonsChange(NSTimer& timer, uint32_t seen) {
  MouseService* m = mouse();
  // A timer that already rests is turned away here, so repeated calls while it rests add no second
  // entry.
  if (m == nullptr || !m->reportsButtonChanges() || timer.isResting()) return;
  // Reading again hands the backend whatever it has received meanwhile: a change that the
  // timer's fire did not see must still reach it.
  if (m->currentButtonState() != seen) return;
  timer.rest();
  if (!timer.isResting()) return;
  auto waiting = Process::current().sharedOrMake<RestingOnButtons>(
      [] { return std::make_shared<RestingOnButtons>(); });
  // Dropping dead timers at each addition keeps the list from growing while no button changes.
  std::erase_if(waiting->timers, [](const auto& t) { return t.expired(); });
  waiting->timers.push_back(timer.weak_from_this());
}

bool ButtonStateChanged() {
  Process* process = Process::currentOrNull();
  if (process == nullptr) return false;
  auto waiting = process->shared<RestingOnButtons>();
  if (!waiting || waiting->timers.empty()) return false;
  // The list is emptied before the first wake, so a timer that rests again during its wake joins
  // the list for the next change instead of altering the one being walked.
  auto timers = std::move(waiting->timers);
  waiting->timers.clear();
  bool woke = false;
  for (const auto& weak : timers) {
    if (auto timer = std::static_pointer_cast<NSTimer>(weak.lock()); timer && timer->isResting()) {
      timer->wake();
      woke = true;
    }
  }
  return woke;
}

uint32_t GetCurrentButtonState() {
  MouseService* m = mouse();
  return m != nullptr ? m->currentButtonState() : 0;
}

uint64_t GetButtonReleaseCount() {
  MouseService* m = mouse();
  return m != nullptr ? m->buttonReleaseCount() : 0;
}

void GetGlobalMouse(Point* globalMouse) {
  MouseService* m = mouse();
  *globalMouse = m != nullptr ? m->globalMouse() : Point{};
}

void HandOnPress() {
  if (MouseService* m = Process::current().services().mouse) m->handOnPress();
}

void GetMouse(Point* point) {
  GetGlobalMouse(point);
}

void GetKeys(KeyMap& keys) {
  KeyboardService* k = Process::current().services().keyboard;
  keys = k != nullptr ? k->keys() : KeyMap{};
}

void CGPostMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down) {
  if (EventPostingService* e = Process::current().services().eventPosting) {
    e->postMouseEvent(position, updateMouseCursorPosition, buttonCount, button1Down, button2Down);
  }
}

void ReleasePostedInput() {
  if (EventPostingService* e = Process::current().services().eventPosting) e->releasePostedInput();
}

void CGPostKeyboardEvent(uint16_t keyChar, uint16_t virtualKey, bool keyDown) {
  if (EventPostingService* e = Process::current().services().eventPosting) {
    e->postKeyboardEvent(keyChar, virtualKey, keyDown);
  }
}

void CGSetLocalEventsSuppressionInterval(double seconds) {
  if (EventPostingService* e = Process::current().services().eventPosting) {
    e->setLocalEventsSuppressionInterval(seconds);
  }
}

}  // namespace pellum
