#include "framework/NSDistributedNotificationCenter.h"

#include <algorithm>

#include "framework/NSApplication.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"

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
  if (name.size() > kMaxNameLength || !listened_.insert(name).second) return;
  if (DistributedNotificationService* bus = Process::current().services().distributed) {
    bus->listen(name);
  }
}

void NSDistributedNotificationCenter::removeObserver(const void* observer) {
  local_->removeObserver(observer);
}

void NSDistributedNotificationCenter::postNotificationNameObject(const std::string& name,
                                                                 const NSObject*) {
  if (name.size() > kMaxNameLength) return;
  if (DistributedNotificationService* bus = Process::current().services().distributed) {
    bus->post(name);
  }
}

void NSDistributedNotificationCenter::deliver(const std::string& name) {
  if (name.size() > kMaxNameLength || listened_.count(name) == 0) return;
  auto earlier = std::find(pending_.begin(), pending_.end(), name);
  if (earlier != pending_.end()) {
    if (earlier + 1 == pending_.end()) return;
    pending_.erase(earlier);
  }
  pending_.push_back(name);
  if (deliveryScheduled_) return;
  deliveryScheduled_ = true;
  // Scheduled for now, it runs after what the bus has already handed to the run loop.
  RunLoop& loop = Process::current().runLoop();
  std::weak_ptr<NSDistributedNotificationCenter> weak =
      std::static_pointer_cast<NSDistributedNotificationCenter>(shared_from_this());
  loop.schedule(
      loop.now(),
      [weak] {
        if (auto self = weak.lock()) self->deliverPending();
      },
      nullptr, nullptr,
      [weak] {
        if (auto self = weak.lock()) self->deliveryScheduled_ = false;
      });
}

void DistributedNotificationArrived(const std::string& name) {
  NSDistributedNotificationCenter::defaultCenter()->deliver(name);
}

void NSDistributedNotificationCenter::deliverPending() {
  deliveryScheduled_ = false;
  std::vector<std::string> names;
  names.swap(pending_);
  // The centre may go while an observer runs (the application tearing down on a quit request).
  auto self = shared_from_this();
  for (const std::string& name : names) {
    // Once the application has asked to terminate its run loop is done: an answer after its
    // will-terminate message would tell the other side that it still runs.
    if (auto app = Process::current().shared<NSApplication>(); app && app->isTerminating()) return;
    local_->postNotificationNameObject(name, nullptr);
  }
}

}  // namespace pellum
