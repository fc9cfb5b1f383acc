/*
 * Ties the agent to the distributed notification centre. Waking registers the two handlers before
 * the first announcement goes out; a status request repeats that announcement, and a quit request
 * sends a farewell before the application is terminated.
 */
#include "agent/shell/QuitNotificationWatcher.h"

#include "framework/ClassBuilder.h"
#include "framework/NSApplication.h"
#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSNotification.h"
#include "shared/SettingsDomain.h"

namespace pellum {

QuitNotificationWatcher::~QuitNotificationWatcher() {
  // Both closures capture this and must not outlive it.
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
}

void QuitNotificationWatcher::awakeFromNib() {
  auto center = NSDistributedNotificationCenter::defaultCenter();
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { mustQuit(&n); }, settings::kMustQuitNotification,
      nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { answerAmRunning(&n); },
      settings::kAreYouRunningNotification, nullptr);
  // Sent unasked, and after both observers are in place, so that a request made in reply to it
  // finds them registered.
  center->postNotificationNameObject(settings::kIsRunningNotification, nullptr);
}

void QuitNotificationWatcher::answerAmRunning(const NSNotification*) {
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      settings::kIsRunningNotification, nullptr);
}

void QuitNotificationWatcher::mustQuit(const NSNotification*) {
  // Has to precede terminate, since nothing after that call can be relied on to run.
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      settings::kWillTerminateNotification, nullptr);
  NSApplication::sharedApplication()->terminate(this);
}

void QuitNotificationWatcher::registerClass() {
  ClassBuilder<QuitNotificationWatcher>("QuitNotificationWatcher", "NSObject");
}

}  // namespace pellum
