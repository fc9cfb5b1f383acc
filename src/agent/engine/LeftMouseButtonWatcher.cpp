#include "agent/engine/LeftMouseButtonWatcher.h"

#include "platform/ClassRegistry.h"

namespace pellum {

LeftMouseButtonWatcher::~LeftMouseButtonWatcher() = default;

void LeftMouseButtonWatcher::setStartingValues() {
  setClickDelay(1.5f);
  setEvent(QMMouseButtonEvent::leftMouseButtonDown());
}

bool LeftMouseButtonWatcher::respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr&) {
  return true;
}

bool LeftMouseButtonWatcher::acceptEvent(const QMMouseButtonEvent::Ptr& event) {
  return event && event->anyButtonsPressed() && event->leftButtonPressed();
}

void LeftMouseButtonWatcher::registerClass() {
  ClassBuilder<LeftMouseButtonWatcher>("LeftMouseButtonWatcher", "SimpleButtonController");
}

}  // namespace pellum
