#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/InputTestDevice.h"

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

  // What the server is made with: relative pointers (pointerName), and where asked, a direct
  // touch device (touchName, "Touch") and an absolute pointer (penName, "PointerAbsolute"),
  // each with its socket.
  struct Options {
    int pointers = 1;
    bool touch = false;
    bool pen = false;
    int width = 1920, height = 1080;
  };
  // Throws std::runtime_error, with the tail of the server's log, when Xorg does not come up
  // within 10 s. The screen is width x height, one output (xrandr).
  explicit XorgDummyServer(int pointers = 1, int width = 1920, int height = 1080)
      : XorgDummyServer(Options{pointers, false, false, width, height}) {}
  explicit XorgDummyServer(const Options& options);
  ~XorgDummyServer();
  XorgDummyServer(const XorgDummyServer&) = delete;
  XorgDummyServer& operator=(const XorgDummyServer&) = delete;

  static std::string pointerName(int index);  // 1-based: "pointer1"
  static std::string keyboardName() { return "keyboard"; }
  static std::string touchName() { return "touch"; }
  static std::string penName() { return "pen"; }
  // The inputtest socket of a device by its name.
  std::string socketOf(const std::string& name) const { return folder_ + "/" + name + ".sock"; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }
  // Splits the screen into monitors from the dummy driver's outputs, side by side from the
  // left, the first primary, as `xrandr --output ... --mode ... --right-of ...` does: each size
  // a mode of its own. Throws std::runtime_error with xrandr's output when it refuses.
  void setOutputs(const std::vector<std::pair<int, int>>& sizes);
  // The touchscreen, the pen and a relative pointer, driven through their sockets. The driver
  // takes one connection per device for the server's life, so the server keeps them.
  InputTestDevice& touch() { return device(touchName()); }
  InputTestDevice& pen() { return device(penName()); }
  InputTestDevice& mouse(int index = 1) { return device(pointerName(index)); }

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
  InputTestDevice& device(const std::string& name);
  std::map<std::string, std::unique_ptr<InputTestDevice>> devices_;
  std::set<std::string> modes_, outputModes_;  // made with xrandr already
  size_t outputsOn_ = 1;
  std::string folder_;
  Options options_;
  int pointers_;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace pellum::test
