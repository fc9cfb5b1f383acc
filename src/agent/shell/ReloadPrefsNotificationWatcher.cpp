#include "agent/shell/ReloadPrefsNotificationWatcher.h"

#include "platform/ClassRegistry.h"
#include "platform/NSDistributedNotificationCenter.h"
#include "platform/NSUserDefaults.h"
#include "shared/SettingsDomain.h"

namespace pellum {

ReloadPrefsNotificationWatcher::~ReloadPrefsNotificationWatcher() {
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
}

void ReloadPrefsNotificationWatcher::awakeFromNib() {
  NSDistributedNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { mustUpdatePrefs(&n); },
      settings::kMustUpdatePrefsNotification, nullptr);
  mustUpdatePrefs(nullptr);
}

void ReloadPrefsNotificationWatcher::mustUpdatePrefs(const NSNotification*) {
  NSUserDefaults::standardUserDefaults()->synchronize();
}

void ReloadPrefsNotificationWatcher::registerClass() {
  ClassBuilder<ReloadPrefsNotificationWatcher>("ReloadPrefsNotificationWatcher", "NSObject");
}

}  // namespace pellum
