/*
 * Runs a dbus-daemon whose printed address is read at the start, and lends that address to this
 * process's environment on request.
 */
#include "support/SessionBus.h"

#include <cstdlib>

namespace pellum::test {

SessionBus::SessionBus() {
  process_ = startAndReadLine(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}, address_);
}

SessionBus::~SessionBus() {
  if (exported_) {
    if (previous_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  process_->stop();
}

void SessionBus::exportAddress() {
  // Only the first call saves the old value; a second would otherwise save the bus's own address.
  if (!exported_) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) previous_ = old;
    exported_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace pellum::test
