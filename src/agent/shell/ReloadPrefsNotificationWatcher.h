#pragma once

#include "platform/NSObject.h"

namespace pellum {

// Makes the agent re-read its settings when the pane asks.
class ReloadPrefsNotificationWatcher : public NSObject {
 public:
  static void registerClass();
};

}  // namespace pellum
