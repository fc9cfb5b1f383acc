/*
 * Keeps one list of registrations and calls the matching ones in the order they were added. Since
 * a called observer may change that list, posting first collects the matches, then looks up each
 * serial again just before its call.
 */
#include "framework/NSNotificationCenter.h"

#include <algorithm>

#include "framework/NSNotification.h"
#include "platform/Process.h"

namespace pellum {

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter() {
  return Process::current().sharedOrMake<NSNotificationCenter>(
      [] { return std::make_shared<NSNotificationCenter>(); });
}

void NSNotificationCenter::addObserverSelectorNameObject(const void* observer, Selector selector,
                                                         std::string name, const NSObject* sender) {
  // Serials start at 1 and are not reused, so they tell apart two registrations of the same
  // observer; both are kept and both are called.
  registrations_.push_back({++serial_, observer, std::move(name), sender,
                            std::make_shared<Selector>(std::move(selector))});
}

void NSNotificationCenter::removeObserver(const void* observer) {
  std::erase_if(registrations_, [&](const Registration& r) { return r.observer == observer; });
}

void NSNotificationCenter::removeObserverNameObject(const void* observer, const std::string& name,
                                                    const NSObject* sender) {
  // An empty name or null sender here matches any registration of the observer, but a specific
  // name leaves its registration for every name in place.
  std::erase_if(registrations_, [&](const Registration& r) {
    return r.observer == observer && (name.empty() || r.name == name) &&
           (sender == nullptr || r.sender == sender);
  });
}

void NSNotificationCenter::postNotificationNameObject(const std::string& name, const id& object) {
  postNotification(NSNotification(name, object));
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  // Keep the centre alive and take a snapshot: observers may add or remove registrations.
  auto self = shared_from_this();
  std::vector<std::pair<uint64_t, std::shared_ptr<Selector>>> due;
  for (const auto& r : registrations_) {
    // A notification with a null object reaches only registrations that name no sender.
    if ((r.name.empty() || r.name == notification.name()) &&
        (r.sender == nullptr || r.sender == notification.object().get())) {
      // Sharing the selector keeps the function alive while it runs, even if it removes its own
      // registration.
      due.emplace_back(r.serial, r.selector);
    }
  }
  for (const auto& [serial, selector] : due) {
    bool stillRegistered = std::any_of(registrations_.begin(), registrations_.end(),
                                       [&](const Registration& r) { return r.serial == serial; });
    if (stillRegistered) (*selector)(notification);
  }
}

}  // namespace pellum
