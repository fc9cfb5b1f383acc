#pragma once

#include "platform/NSObject.h"

namespace pellum {

// The agent's end of the pane's control channel: status requests and the quit request.
class QuitNotificationWatcher : public NSObject {
 public:
  static void registerClass();
};

}  // namespace pellum
