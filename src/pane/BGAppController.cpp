/*
 * Tracks whether a background application runs by exchanging distributed notifications with it,
 * and keeps its settings in a named defaults domain. startListening starts an exchange: a status
 * request goes out, and either an answer reaches yesItsRunning or a delayed call reaches noItsNot.
 * Changes to settings replace the whole domain and are synchronized before the application is
 * told, so that it finds them when it reads. The notification and domain names come from virtual
 * hooks, so a subclass redirects all of this by overriding them.
 */
#include "pane/BGAppController.h"

#include "framework/ClassBuilder.h"
#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSLog.h"
#include "framework/NSNotification.h"
#include "framework/NSRunLoop.h"
#include "framework/NSUserDefaults.h"
#include "platform/Process.h"
#include "shared/SettingsDomain.h"

namespace pellum {

// The observer blocks capture this, so they must not outlive the controller.
BGAppController::~BGAppController() {
  // The centre may already be gone when the whole process is torn down.
  if (Process* p = Process::currentOrNull()) {
    if (auto center = p->shared<NSDistributedNotificationCenter>()) center->removeObserver(this);
  }
}

void BGAppController::setHasLoaded(bool flag) {
  if (hasLoaded_ != flag) hasLoaded_ = flag;
}

void BGAppController::setIsRunning(bool flag) {
  if (isRunning_ != flag) isRunning_ = flag;
}

std::string BGAppController::askForStatusNotificationName() const {
  return "askForStatusNotificationName";
}
std::string BGAppController::statusReturned() const {
  return "statusReturned";
}
std::string BGAppController::mustQuitNotificationName() const {
  return "mustQuitNotificationName";
}
std::string BGAppController::willQuitNotificationName() const {
  return "willQuitNotificationName";
}
std::string BGAppController::mustUpdatePrefsNotificationName() const {
  return "mustUpdatePrefsNotificationName";
}
std::string BGAppController::prefsDomain() const {
  return "prefsDomain";
}
std::string BGAppController::currentVersionString() const {
  return "0.0";
}
std::string BGAppController::bundleNameWithVersionString() const {
  return "A Preference Pane 0.0";
}

// The observers are in place before the request is posted, so that a quick answer is not missed.
// An answer after 0.5 s cancels the time-out; one after 3 s finds isRunning_ already set to false
// at 2 s and sets it back to true.
void BGAppController::startListening() {
  setHasLoaded(true);
  checkForVersionChange();
  setupNotifications();
  askForStatus();
  performSelectorWithObjectAfterDelay(
      retain(this), [this] { noItsNot(this); }, kStatusTimeout);
}

// Removes the observers only; hasLoaded_ stays true. An answer that comes after this is not heard
// and so cannot cancel a pending time-out, which then records that the application is not running.
void BGAppController::stopListening() {
  turnOffNotifications();
}

void BGAppController::setupNotifications() {
  auto center = NSDistributedNotificationCenter::defaultCenter();
  // The blocks call virtual methods, so a subclass's override runs, with a null sender.
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification&) { yesItsRunning(nullptr); }, statusReturned(), nullptr);
  center->addObserverSelectorNameObject(
      this, [this](const NSNotification&) { noItsNot(nullptr); }, willQuitNotificationName(),
      nullptr);
}

void BGAppController::turnOffNotifications() {
  NSDistributedNotificationCenter::defaultCenter()->removeObserver(this);
}

void BGAppController::askForStatus() {
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      askForStatusNotificationName(), nullptr);
}

void BGAppController::sendMustQuit() {
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      mustQuitNotificationName(), nullptr);
}

void BGAppController::sendMustUpdatePrefs() {
  NSDistributedNotificationCenter::defaultCenter()->postNotificationNameObject(
      mustUpdatePrefsNotificationName(), nullptr);
}

bool BGAppController::yesItsRunning(NSObject*) {
  setIsRunning(true);
  cancelPreviousPerformRequestsWithTarget(this);
  return hasLoaded();
}

// Leaves a pending time-out alone: when it fires it merely records false again, unless an
// is-running message has cancelled it.
bool BGAppController::noItsNot(NSObject*) {
  setIsRunning(false);
  return hasLoaded();
}

bool BGAppController::prefHasKey(const std::string& key) {
  auto domain = NSUserDefaults::standardUserDefaults()->persistentDomainForName(prefsDomain());
  return domain && domain->count(key) != 0;
}

// A missing domain and a missing key both give a None value; prefHasKey tells whether a key is
// there.
PlistValue BGAppController::prefForKey(const std::string& key) {
  auto domain = NSUserDefaults::standardUserDefaults()->persistentDomainForName(prefsDomain());
  if (!domain) return PlistValue();
  auto found = domain->find(key);
  return found == domain->end() ? PlistValue() : found->second;
}

// Starts from the stored domain because setting it replaces everything: a dictionary with just
// this key would drop the other settings.
void BGAppController::setPrefOfKeyToObject(const std::string& key, const PlistValue& value) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  PlistValue::Dictionary domain =
      defaults->persistentDomainForName(prefsDomain()).value_or(PlistValue::Dictionary{});
  domain[key] = value;
  defaults->setPersistentDomainForName(domain, prefsDomain());
  defaults->synchronize();
  sendMustUpdatePrefs();
}

void BGAppController::checkForVersionChange() {
  auto defaults = NSUserDefaults::standardUserDefaults();
  NSLogDebug("I'm here");
  auto stored = defaults->persistentDomainForName(prefsDomain());
  NSLogDebug("I'm still here");
  PlistValue::Dictionary domain = stored.value_or(PlistValue::Dictionary{});
  NSLogDebug("and here");
  std::string current = currentVersionString();
  auto found = domain.find(settings::kCurrentVersion.key);
  PlistValue lastKnown = found == domain.end() ? PlistValue() : found->second;
  NSLogDebug("also here");
  // The temporary string from description lives until the end of this whole call, so its c_str
  // stays valid while it is logged.
  NSLogDebug("current version:%s lastknowversion:%s", current.c_str(),
             lastKnown.isNone() ? "(null)" : lastKnown.description().c_str());
  // Only the same text counts as the same version: 1.0 and 1.0.0 differ.
  if (lastKnown.asString() != nullptr && *lastKnown.asString() == current) return;
  // A stored value that is not a string also counts as a different version. With "1.0" stored and
  // "1.1" current, "1.1" is recorded before the quit request goes out, so the next check returns
  // early and does not ask again.
  domain[settings::kCurrentVersion.key] = PlistValue(current);
  defaults->setPersistentDomainForName(domain, prefsDomain());
  defaults->synchronize();
  sendMustQuit();
}

void BGAppController::registerClass() {
  ClassBuilder<BGAppController>("BGAppController", "NSObject");
}

}  // namespace pellum
