/*
 * Forwards pointer, keyboard and event-posting calls to the services of the current process,
 * looked up afresh on each call. A missing service is no error: queries then answer with an empty
 * state, and posted events are dropped.
 */
#include "platform/Events.h"

#include "platform/Process.h"

namespace pellum {

namespace {
MouseService* mouse() {
  return Process::current().services().mouse;
}
}  // namespace

// Returns 0, no button down, without a mouse service.
uint32_t GetCurrentButtonState() {
  MouseService* m = mouse();
  return m != nullptr ? m->currentButtonState() : 0;
}

void GetGlobalMouse(Point* globalMouse) {
  MouseService* m = mouse();
  *globalMouse = m != nullptr ? m->globalMouse() : Point{};
}

void GetMouse(Point* point) {
  // The same global position as GetGlobalMouse, not one relative to a window or port.
  GetGlobalMouse(point);
}

void GetKeys(KeyMap& keys) {
  KeyboardService* k = Process::current().services().keyboard;
  // Without a keyboard the map is cleared, so the caller never reads stale keys.
  keys = k != nullptr ? k->keys() : KeyMap{};
}

void CGPostMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t buttonCount,
                      bool button1Down, bool button2Down) {
  if (EventPostingService* e = Process::current().services().eventPosting) {
    e->postMouseEvent(position, updateMouseCursorPosition, buttonCount, button1Down, button2Down);
  }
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
