#include "agent/shell/QuitNotificationWatcher.h"

#include "platform/ClassRegistry.h"

namespace pellum {

void QuitNotificationWatcher::registerClass() {
  ClassBuilder<QuitNotificationWatcher>("QuitNotificationWatcher", "NSObject");
}

}  // namespace pellum
