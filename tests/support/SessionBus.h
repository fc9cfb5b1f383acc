#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// A private D-Bus session bus for one test: dbus-daemon with the session configuration, in the
// foreground as the test's child, ended by its pid when the object goes. The programs a test
// starts reach it through DBUS_SESSION_BUS_ADDRESS; exportAddress() points this process there
// too, until the object goes.
class SessionBus {
 public:
  // Whether the bus starts the desktop's services on demand (the accessibility bus among them),
  // as a session bus does, or has none: a desktop without them.
  enum class Activation { services, none };
  // Throws std::runtime_error when the bus does not come up within 10 s.
  explicit SessionBus(Activation activation = Activation::services);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return process_->pid(); }
  // Ends the daemon now, as a bus that goes away would.
  void stop() { process_->stop(); }
  // Ends the daemon and starts another at the same address, as a session's bus that is
  // restarted: address() names no server (no guid), so that it names the new one too.
  void restart();
  // Sets DBUS_SESSION_BUS_ADDRESS of this process to the bus; the old value comes back when
  // the object goes.
  void exportAddress();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  std::vector<std::string> argv_;
  std::string configFile_;
  bool exported_ = false;
  std::optional<std::string> previous_;
};

}  // namespace pellum::test
