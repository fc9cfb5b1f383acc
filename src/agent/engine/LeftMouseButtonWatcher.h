#pragma once

#include "agent/engine/SimpleButtonController.h"
#include "platform/Geometry.h"

namespace pellum {

// Turns a long, motionless press of the left button into one synthetic secondary click.
class LeftMouseButtonWatcher : public SimpleButtonController, public ButtonEventAcceptor {
 public:
  LeftMouseButtonWatcher() = default;
  ~LeftMouseButtonWatcher() override;

  void setStartingValues() override;
  bool respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr& event) override;
  // True when the event has the left button among its buttons.
  bool acceptEvent(const QMMouseButtonEvent::Ptr& event) override;

  static void registerClass();
};

}  // namespace pellum
