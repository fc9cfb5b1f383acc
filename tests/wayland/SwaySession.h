#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// A headless sway for one test, on a private runtime folder, with no input devices and the
// pixman renderer. Sway refuses to run as root, so under root it runs as nobody, in a runtime
// folder that nobody owns. Its programs reach it through environment(); the IPC socket is
// socketPath(). Everything ends, by pid, and the folder goes, when the object goes.
class SwaySession {
 public:
  // Whether sway is installed; a test skips without it.
  static bool available();
  // config is sway's configuration text. Throws std::runtime_error when sway does not come up
  // within 10 s.
  explicit SwaySession(const std::string& config);
  ~SwaySession();
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  const std::string& socketPath() const { return socket_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  // What a client needs to show its windows here: the Wayland display and runtime folder, and
  // no X display.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;
  // Runs a sway command through swaymsg; answers whether it said success.
  bool command(const std::string& command);

 private:
  std::string dir_, runtimeDir_, socket_;
  std::unique_ptr<ChildProcess> sway_;
};

}  // namespace pellum::test
