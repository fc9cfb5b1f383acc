/*
 * Connects the agent to its control channel: requests arrive and answers leave on the distributed
 * centre, while the local centre tells when the application is ending. Waking registers three
 * observers and then announces the agent. The quit request and the local notice both lead to
 * postWillTerminate, where a flag lets a single message through.
 */
#include "agent/shell/QuitNotificationWatcher.h"

#include "framework/ClassBuilder.h"
#include "framework/NSApplication.h"
#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "shared/SettingsDomain.h"

namespace pellum {

// The observers capture this as a plain pointer, so both centres must drop them before the object
// is gone.
QuitNotificationWatcher::~QuitNotificationWatcher() {
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
  NSNotificationCenter::defaultCenter()->removeObserver(this);
}

void QuitNotificationWatcher::awakeFromNib() {
  auto center = NSDistributedNotificationCenter::defaultCenter();
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { mustQuit(&n); }, settings::kMustQuitNotification,
      nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { answerAmRunning(&n); },
      settings::kAreYouRunningNotification, nullptr);
  NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
      this, [this](const NSNotification& n) { applicationWillTerminate(&n); },
      NSApplicationWillTerminateNotification, nullptr);
  // Comes last, so that a request sent in response to the announcement finds its observer in
  // place.
  center->postNotificationNameObject(settings::kIsRunningNotification, nullptr);
}

void QuitNotificationWatcher::answerAmRunning(const NSNotification*) {
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      settings::kIsRunningNotification, nullptr);
}

void QuitNotificationWatcher::mustQuit(const NSNotification*) {
  postWillTerminate();
  NSApplication::sharedApplication()->terminate(this);
}

void QuitNotificationWatcher::applicationWillTerminate(const NSNotification*) {
  postWillTerminate();
}

// Once: the quit request posts it before it asks to terminate, and the termination must not
// post it again.
void QuitNotificationWatcher::postWillTerminate() {
  if (willTerminatePosted_) return;
  // Set before posting, so that a call arriving while the message goes out posts nothing.
  willTerminatePosted_ = true;
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      settings::kWillTerminateNotification, nullptr);
}

void QuitNotificationWatcher::registerClass() {
  ClassBuilder<QuitNotificationWatcher>("QuitNotificationWatcher", "NSObject");
}

}  // namespace pellum
