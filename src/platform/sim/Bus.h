#pragma once

// The simulated session bus: one per desktop, shared by every process on it. A post is recorded
// as "posted NAME" for the posting process and reaches every process that listens to the name,
// the poster included, through each one's run loop at the same virtual instant: it runs after the
// callback that posted has returned, never inside the post.

#include <map>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum {
class Process;
}

namespace pellum::sim {

class Desktop;

class Bus : public DistributedNotificationService {
 public:
  explicit Bus(Desktop& desktop) : desktop_(desktop) {}

  // DistributedNotificationService, for the current process.
  void post(const std::string& name) override;
  void listen(const std::string& name) override;

  // A process that is not one of the desktop's programs posts name: it reaches the listeners,
  // and nothing is recorded for the poster.
  void postFromOutside(const std::string& name);

 private:
  void deliverToListeners(const std::string& name);

  Desktop& desktop_;
  std::map<std::string, std::vector<Process*>> listeners_;  // by name
};

}  // namespace pellum::sim
