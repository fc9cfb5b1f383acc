#pragma once

// Notifications between processes of the same user: they carry only their name. A post reaches
// every process that observes the name, the poster included, through each one's run loop, never
// synchronously inside the post. On Linux they travel on the session bus as the signal
// Posted(s name) of the interface org.pellum.DistributedNotifications at the path
// /org/pellum/DistributedNotifications; on the simulated desktop, on one bus that the processes
// of the desktop share.
//
// A process hears only the names it observes: the bus is told of each, so that other names never
// reach it. Since a notification carries nothing but its name, arrivals of one name within one
// turn of the run loop (all that is already waiting when the first of them is taken) are
// delivered once, after the last of them, in the order of the names' last arrivals: a flood of
// one request costs one answer. A name longer than kMaxNameLength bytes is neither sent nor
// delivered.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/NSNotificationCenter.h"
#include "platform/Services.h"

namespace pellum {

class NSDistributedNotificationCenter : public NSObject {
 public:
  static constexpr size_t kMaxNameLength = DistributedNotificationService::kMaxNameLength;

  static std::shared_ptr<NSDistributedNotificationCenter> defaultCenter();

  // Observes name from any process. The object must be null: these notifications name no
  // sender. The observer pointer only identifies the registration.
  void addObserverSelectorNameObject(const void* observer, NSNotificationCenter::Selector selector,
                                     const std::string& name, const NSObject* object);
  // Removes the observer from every name.
  void removeObserver(const void* observer);
  // Posts name to every process; the object must be null.
  void postNotificationNameObject(const std::string& name, const NSObject* object);

  // Every notification that arrives (DistributedNotificationArrived, on the main run loop). The
  // observers hear it from the run loop, once however often it arrived in this turn.
  void deliver(const std::string& name);

 private:
  void deliverPending();

  // Observers run through an in-process centre, which must live in a shared_ptr.
  std::shared_ptr<NSNotificationCenter> local_ = std::make_shared<NSNotificationCenter>();
  // Every name observed so far; the bus was told of each. Kept when its observers go: the pane
  // comes and goes, and a name nobody observes any more is dropped on arrival.
  std::set<std::string> listened_;
  // Arrived in this turn and not yet delivered, in order of last arrival.
  std::vector<std::string> pending_;
  bool deliveryScheduled_ = false;
};

}  // namespace pellum
