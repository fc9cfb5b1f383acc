#include "platform/Events.h"

#include "platform/Process.h"

namespace pellum {

namespace {
MouseService* mouse() { return Process::current().services().mouse; }
}  // namespace

uint32_t GetCurrentButtonState() {
  MouseService* m = mouse();
  return m != nullptr ? m->currentButtonState() : 0;
}

void GetGlobalMouse(Point* globalMouse) {
  MouseService* m = mouse();
  *globalMouse = m != nullptr ? m->globalMouse() : Point{};
}

void GetMouse(Point* point) { GetGlobalMouse(point); }

void GetKeys(KeyMap& keys) {
  KeyboardService* k = Process::current().services().keyboard;
  keys = k != nullptr ? k->keys() : KeyMap{};
}

}  // namespace pellum
