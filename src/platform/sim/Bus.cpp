#include "platform/sim/Bus.h"

#include <algorithm>

#include "platform/NSDistributedNotificationCenter.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/sim/Desktop.h"

namespace pellum::sim {

void Bus::post(const std::string& name) {
  desktop_.record("posted " + name);
  deliverToListeners(name);
}

void Bus::listen() {
  Process& process = Process::current();
  if (std::find(listeners_.begin(), listeners_.end(), &process) == listeners_.end()) {
    listeners_.push_back(&process);
  }
}

void Bus::postFromOutside(const std::string& name) {
  deliverToListeners(name);
}

void Bus::deliverToListeners(const std::string& name) {
  Nanos now = desktop_.now();
  for (Process* process : listeners_) {
    // The desktop keeps an ended process until it goes itself; such a process hears nothing.
    if (!desktop_.isRunning(*process)) continue;
    ProcessScope scope(*process);
    process->runLoop().schedule(
        now, [name] { NSDistributedNotificationCenter::defaultCenter()->deliver(name); });
  }
}

}  // namespace pellum::sim
