#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"

namespace pellum {

class NSNotification;

// An in-process notification centre. Delivery is synchronous: every observer has run when
// postNotificationName returns. An observer removed during a delivery is not called afterwards.
class NSNotificationCenter : public NSObject {
 public:
  using Selector = std::function<void(const NSNotification&)>;

  // The current process's default centre.
  static std::shared_ptr<NSNotificationCenter> defaultCenter();

  // Observes name (every name when empty) from sender (any sender when null). The observer
  // pointer only identifies the registration; it is not owned.
  void addObserverSelectorNameObject(const void* observer, Selector selector, std::string name,
                                     const NSObject* sender);
  // Removes the observer from every name.
  void removeObserver(const void* observer);
  void removeObserverNameObject(const void* observer, const std::string& name,
                                const NSObject* sender);
  void postNotificationNameObject(const std::string& name, const id& object);
  void postNotification(const NSNotification& notification);

 private:
  struct Registration {
    uint64_t serial;
    const void* observer;
    std::string name;
    const NSObject* sender;
    std::shared_ptr<Selector> selector;
  };
  std::vector<Registration> registrations_;
  uint64_t serial_ = 0;
};

}  // namespace pellum
