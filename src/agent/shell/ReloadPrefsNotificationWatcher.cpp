/*
 * Synchronizes the process's user defaults on waking and again on each update message.
 */
#include "agent/shell/ReloadPrefsNotificationWatcher.h"

#include "framework/ClassBuilder.h"
#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSNotification.h"
#include "framework/NSUserDefaults.h"
#include "shared/SettingsDomain.h"

namespace pellum {

ReloadPrefsNotificationWatcher::~ReloadPrefsNotificationWatcher() {
  // The observer's closure captures this, so it is removed before the object goes.
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
}

void ReloadPrefsNotificationWatcher::awakeFromNib() {
  NSDistributedNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { mustUpdatePrefs(&n); },
      settings::kMustUpdatePrefsNotification, nullptr);
  // Called directly with null, which the handler ignores. Subscribing comes first, so a message
  // posted from then on has an observer.
  mustUpdatePrefs(nullptr);
}

void ReloadPrefsNotificationWatcher::mustUpdatePrefs(const NSNotification*) {
  NSUserDefaults::standardUserDefaults()->synchronize();
}

void ReloadPrefsNotificationWatcher::registerClass() {
  ClassBuilder<ReloadPrefsNotificationWatcher>("ReloadPrefsNotificationWatcher", "NSObject");
}

}  // namespace pellum
