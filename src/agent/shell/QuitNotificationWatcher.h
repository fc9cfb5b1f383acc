#pragma once

#include "framework/NSNotification.h"
#include "framework/NSObject.h"

namespace pellum {

// The agent's end of the pane's control channel: it announces the agent when it wakes, answers
// every status request with the is-running message, and on the quit request posts the
// will-terminate message and ends the agent. It listens for the agent's whole life.
class QuitNotificationWatcher : public NSObject {
 public:
  QuitNotificationWatcher() = default;
  ~QuitNotificationWatcher() override;

  void awakeFromNib() override;
  // Observer operations: the notification, which may be null, is not looked at.
  void answerAmRunning(const NSNotification* notification);
  void mustQuit(const NSNotification* notification);

  static void registerClass();
};

}  // namespace pellum
