#pragma once

#include "framework/NSNotification.h"
#include "framework/NSObject.h"

namespace pellum {

// Makes the agent re-read its settings when the pane asks, and once when it wakes, so that the
// values the pane stored become the ones the engine reads next.
class ReloadPrefsNotificationWatcher : public NSObject {
 public:
  ReloadPrefsNotificationWatcher() = default;
  ~ReloadPrefsNotificationWatcher() override;

  void awakeFromNib() override;
  // Observer operation: the notification, which may be null, is not looked at.
  void mustUpdatePrefs(const NSNotification* notification);

  static void registerClass();
};

}  // namespace pellum
