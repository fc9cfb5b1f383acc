#include "platform/NSDistributedNotificationCenter.h"

#include "platform/NSApplication.h"
#include "platform/Process.h"

namespace pellum {

std::shared_ptr<NSDistributedNotificationCenter> NSDistributedNotificationCenter::defaultCenter() {
  return Process::current().sharedOrMake<NSDistributedNotificationCenter>(
      [] { return std::make_shared<NSDistributedNotificationCenter>(); });
}

void NSDistributedNotificationCenter::addObserverSelectorNameObject(
    const void* observer, NSNotificationCenter::Selector selector, const std::string& name,
    const NSObject* object) {
  // Arrivals carry no object, so a registration for one never hears anything.
  local_->addObserverSelectorNameObject(observer, std::move(selector), name, object);
  if (listening_) return;
  if (DistributedNotificationService* bus = Process::current().services().distributed) {
    listening_ = true;
    bus->listen();
  }
}

void NSDistributedNotificationCenter::removeObserver(const void* observer) {
  local_->removeObserver(observer);
}

void NSDistributedNotificationCenter::postNotificationNameObject(const std::string& name,
                                                                 const NSObject*) {
  if (DistributedNotificationService* bus = Process::current().services().distributed) {
    bus->post(name);
  }
}

void NSDistributedNotificationCenter::deliver(const std::string& name) {
  // Once the application has asked to terminate its run loop is done: an answer after its
  // will-terminate message would tell the other side that it still runs.
  if (auto app = Process::current().shared<NSApplication>(); app && app->isTerminating()) return;
  // The centre may go while an observer runs (the application tearing down on a quit request).
  auto self = shared_from_this();
  local_->postNotificationNameObject(name, nullptr);
}

}  // namespace pellum
