#pragma once

// Notifications between processes of the same user: they carry only their name. A post reaches
// every process that observes the name, the poster included, through each one's run loop, never
// synchronously inside the post. On Linux they travel on the session bus as the signal
// Posted(s name) of the interface org.pellum.DistributedNotifications at the path
// /org/pellum/DistributedNotifications; on the simulated desktop, on one bus that the processes
// of the desktop share.

#include <functional>
#include <memory>
#include <string>

#include "platform/NSNotificationCenter.h"

namespace pellum {

class NSDistributedNotificationCenter : public NSObject {
 public:
  static std::shared_ptr<NSDistributedNotificationCenter> defaultCenter();

  // Observes name from any process. The object must be null: these notifications name no
  // sender. The observer pointer only identifies the registration.
  void addObserverSelectorNameObject(const void* observer, NSNotificationCenter::Selector selector,
                                     const std::string& name, const NSObject* object);
  // Removes the observer from every name.
  void removeObserver(const void* observer);
  // Posts name to every process; the object must be null.
  void postNotificationNameObject(const std::string& name, const NSObject* object);

  // Called by the backend, on the main run loop, for every notification that arrives.
  void deliver(const std::string& name);

 private:
  // Observers run through an in-process centre, which must live in a shared_ptr.
  std::shared_ptr<NSNotificationCenter> local_ = std::make_shared<NSNotificationCenter>();
  bool listening_ = false;
};

}  // namespace pellum
