#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// The accessibility bus of a test's desktop: at-spi-bus-launcher on a private session bus and X
// display, started at once (--launch-immediately) with access on. The launcher runs the
// accessibility bus as its own child, and that bus starts the registry when it is first asked;
// both end when the launcher, ended by its pid, goes. GSettings is kept in memory and the
// runtime folder is private, so nothing of the user's desktop is read or changed.
class AtSpiSession {
 public:
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Throws std::runtime_error when the bus does not come up within 10 s (the launcher sets the
  // AT_SPI_BUS property on the root window once it runs).
  AtSpiSession(const std::string& display, const std::string& sessionBusAddress);
  ~AtSpiSession();
  AtSpiSession(const AtSpiSession&) = delete;
  AtSpiSession& operator=(const AtSpiSession&) = delete;

  pid_t pid() const { return launcher_->pid(); }
  // Kills the launcher as a crash would (SIGKILL), which leaves its bus and what that bus
  // started running; the session ends those by their ids when it goes.
  void killLauncher();
  // Sets the session's accessibility status, org.a11y.Status.IsEnabled, as the desktop's
  // settings do; throws when the launcher does not take it.
  void setEnabled(bool on);
  // What a program needs to join the session: the display, the bus, the toolkit's bridge on.
  Environment environment() const;
  // Makes this process one of the session's programs (libatspi reads the environment).
  void exportEnvironment() const;

 private:
  std::string display_, bus_, runtimeDir_;
  std::unique_ptr<ChildProcess> launcher_;
  std::vector<std::pair<pid_t, std::string>> orphans_;  // with when each began
};

}  // namespace pellum::test
