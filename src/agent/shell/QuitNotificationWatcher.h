#pragma once

#include "framework/NSNotification.h"
#include "framework/NSObject.h"

namespace pellum {

// The agent's end of the pane's control channel: it announces the agent when it wakes, answers
// every status request with the is-running message, and on the quit request posts the
// will-terminate message and ends the agent. It listens for the agent's whole life.
//
// However else the agent is ended (a signal, its bundle gone, the X server gone), it still posts
// the will-terminate message once as it goes, so that a shown window never keeps saying that
// the agent runs.
class QuitNotificationWatcher : public NSObject {
 public:
  QuitNotificationWatcher() = default;
  ~QuitNotificationWatcher() override;

  void awakeFromNib() override;
  // Observer operations: the notification, which may be null, is not looked at.
  void answerAmRunning(const NSNotification* notification);
  void mustQuit(const NSNotification* notification);
  // The application is about to end: posts the will-terminate message unless it has been.
  void applicationWillTerminate(const NSNotification* notification);

  static void registerClass();

 private:
  void postWillTerminate();
  bool willTerminatePosted_ = false;
};

}  // namespace pellum
