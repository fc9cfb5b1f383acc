#include "platform/sim/Bus.h"

#include <algorithm>

#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/sim/Desktop.h"

namespace pellum::sim {

void Bus::post(const std::string& name) {
  desktop_.record("posted " + name);
  deliverToListeners(name);
}

void Bus::listen(const std::string& name) {
  Process& process = Process::current();
  std::vector<Process*>& listeners = listeners_[name];
  // A process is entered once per name, so listening twice still brings one delivery per post.
  if (std::find(listeners.begin(), listeners.end(), &process) == listeners.end()) {
    listeners.push_back(&process);
  }
}

void Bus::postFromOutside(const std::string& name) {
  deliverToListeners(name);
}

void Bus::deliverToListeners(const std::string& name) {
  auto found = listeners_.find(name);
  if (found == listeners_.end()) return;
  Nanos now = desktop_.now();
  for (Process* process : found->second) {
    // The desktop keeps an ended process until it goes itself; such a process hears nothing.
    if (!desktop_.isRunning(*process)) continue;
    ProcessScope scope(*process);
    process->runLoop().schedule(now, [name] { DistributedNotificationArrived(name); });
  }
}

}  // namespace pellum::sim
