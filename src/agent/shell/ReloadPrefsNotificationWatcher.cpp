#include "agent/shell/ReloadPrefsNotificationWatcher.h"

#include "platform/ClassRegistry.h"

namespace pellum {

void ReloadPrefsNotificationWatcher::registerClass() {
  ClassBuilder<ReloadPrefsNotificationWatcher>("ReloadPrefsNotificationWatcher", "NSObject");
}

}  // namespace pellum
