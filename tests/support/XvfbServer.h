#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// A private X server for one test: Xvfb on the first free display, found through -displayfd,
// so tests can run side by side. Ended by its pid when the object goes. It runs with -noreset:
// settings that a test makes (button maps, device states) survive the last client leaving.
//
// Everything connected to it (X11Session, TestHand) must be closed before it goes: a client
// whose server vanishes takes its process down.
class XvfbServer {
 public:
  // Throws std::runtime_error when Xvfb does not come up within 10 s. extraArguments go to
  // Xvfb as they are ("-auth", FILE for a server that refuses clients without its cookie).
  explicit XvfbServer(int width = 1280, int height = 1024,
                      std::vector<std::string> extraArguments = {});
  ~XvfbServer();

  // ":N", as DISPLAY takes it.
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  // Ends the server now and waits for it.
  void stop() { process_->stop(); }
  // Makes DISPLAY name this server, for code that opens the display DISPLAY names.
  void exportDisplay() const;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace pellum::test
