#pragma once

#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace pellum::test {

// A private Xorg with physical input devices, for measurements that Xvfb cannot make (it has
// one physical pointer and no way to add another): the dummy video driver and N pointers and
// one keyboard of X.Org's inputtest input driver, slaves of the core pointer and keyboard like
// any mouse. Their names are pointerName(1)..pointerName(N) and keyboardName(); a TestHand made
// with those names drives them, and each has a socket (socketPath) that the inputtest protocol
// speaks on.
//
// The configuration, log and sockets live in a temporary folder that goes with the object.
// Hot-plugging and the system's configuration folders are off, so the server has exactly the
// devices asked for. It shares the current VT rather than switching to one of its own. Same
// shape as XvfbServer: the first free display through -displayfd, -noreset, ended by its pid,
// and every client must be closed before it goes.
class XorgDummyServer {
 public:
  // Whether Xorg, the dummy driver and the inputtest driver are installed, and we run as root
  // (Xorg takes a configuration from a temporary folder only from root).
  static bool available();

  // Throws std::runtime_error, with the tail of the server's log, when Xorg does not come up
  // within 10 s.
  explicit XorgDummyServer(int pointers = 1, int width = 1920, int height = 1080);
  ~XorgDummyServer();
  XorgDummyServer(const XorgDummyServer&) = delete;
  XorgDummyServer& operator=(const XorgDummyServer&) = delete;

  static std::string pointerName(int index);  // 1-based: "pointer1"
  static std::string keyboardName() { return "keyboard"; }

  // ":N", as DISPLAY takes it.
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  // Ends the server now and waits for it.
  void stop() { process_->stop(); }
  // Makes DISPLAY name this server, for code that opens the display DISPLAY names.
  void exportDisplay() const;

  int pointers() const { return pointers_; }
  const std::string& folder() const { return folder_; }
  // The inputtest socket of pointerName(index).
  std::string socketPath(int index) const;
  std::string logTail(size_t lines = 20) const;

 private:
  std::string folder_;
  int pointers_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace pellum::test
