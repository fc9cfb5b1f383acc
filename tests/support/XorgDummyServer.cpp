/*
 * Builds a throwaway Xorg setup in a temporary folder, starts the server on it and then shapes the
 * screen by running xrandr. The constructor writes one input section and one layout entry per
 * device, reads the display number the server reports, and calls setOutputs for the first size.
 * Later setOutputs calls reuse the modes already made and pass the new screen size to the input
 * devices opened so far. Those devices are opened on first use and closed before the server is
 * stopped.
 */
#include "support/XorgDummyServer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellum::test {

namespace {

namespace fs = std::filesystem;

bool inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Empty entries in PATH, which a shell takes as the current folder, are skipped.
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool moduleInstalled(const std::string& kind, const std::string& name) {
  for (const char* base : {"/usr/lib/xorg/modules", "/usr/lib64/xorg/modules"}) {
    if (access((std::string(base) + "/" + kind + "/" + name).c_str(), R_OK) == 0) return true;
  }
  return false;
}

std::string inputDevice(const std::string& name, const std::string& socket,
                        const std::string& type) {
  return "Section \"InputDevice\"\n"
         "  Identifier \"" +
         name +
         "\"\n"
         "  Driver \"inputtest\"\n"
         "  Option \"SocketPath\" \"" +
         socket +
         "\"\n"
         "  Option \"DeviceType\" \"" +
         type +
         "\"\n"
         "EndSection\n";
}

}  // namespace

bool XorgDummyServer::available() {
  // The effective user is tested first, so nothing is looked up on disk for an ordinary user.
  return geteuid() == 0 && inPath("Xorg") && inPath("xrandr") &&
         moduleInstalled("drivers", "dummy_drv.so") && moduleInstalled("input", "inputtest_drv.so");
}

std::string XorgDummyServer::pointerName(int index) {
  return "pointer" + std::to_string(index);
}

std::string XorgDummyServer::socketPath(int index) const {
  return folder_ + "/" + pointerName(index) + ".sock";
}

XorgDummyServer::XorgDummyServer(const Options& options)
    : options_(options), pointers_(options.pointers) {
  // The Virtual line below limits how far xrandr can grow the screen later. A 1920x1080 start
  // still reserves 5120x2048, enough for two monitors 2560 wide.
  const int width = options.width, height = options.height;
  std::string pattern = (std::filesystem::temp_directory_path() / "pellum-xorg-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  folder_ = pattern;
  // An empty folder in place of xorg.conf.d, so that the machine's snippets stay out.
  fs::create_directory(folder_ + "/conf.d");

  // Without hot-plugging the server adds only the devices of the layout, and without
  // AllowEmptyInput it would insist on a mouse and a keyboard of the legacy drivers.
  std::string conf =
      "Section \"ServerFlags\"\n"
      "  Option \"AutoAddDevices\" \"false\"\n"
      "  Option \"AutoEnableDevices\" \"false\"\n"
      "  Option \"AllowEmptyInput\" \"true\"\n"
      "EndSection\n"
      "Section \"Device\"\n"
      "  Identifier \"dummy\"\n"
      "  Driver \"dummy\"\n"
      "  VideoRam 64000\n"
      "EndSection\n"
      "Section \"Screen\"\n"
      "  Identifier \"screen\"\n"
      "  Device \"dummy\"\n"
      "  DefaultDepth 24\n"
      "  SubSection \"Display\"\n"
      "    Depth 24\n"
      "    Virtual " +
      std::to_string(std::max(width, 5120)) + " " + std::to_string(std::max(height, 2048)) +
      "\n"
      "  EndSubSection\n"
      "EndSection\n";
  // Each device needs its own section in conf and a reference here; with automatic adding off, a
  // section alone would not bring the device up.
  std::string layout =
      "Section \"ServerLayout\"\n"
      "  Identifier \"layout\"\n"
      "  Screen \"screen\"\n";
  if (options.touch) {
    conf += inputDevice(touchName(), socketOf(touchName()), "Touch");
    layout += "  InputDevice \"" + touchName() + "\" \"SendCoreEvents\"\n";
  }
  if (options.pen) {
    conf += inputDevice(penName(), socketOf(penName()), "PointerAbsolute");
    layout += "  InputDevice \"" + penName() + "\" \"SendCoreEvents\"\n";
  }
  for (int i = 1; i <= pointers_; ++i) {
    conf += inputDevice(pointerName(i), socketPath(i), "Pointer");
    layout += "  InputDevice \"" + pointerName(i) + "\" \"SendCoreEvents\"\n";
  }
  conf += inputDevice(keyboardName(), folder_ + "/" + keyboardName() + ".sock", "Keyboard");
  layout += "  InputDevice \"" + keyboardName() + "\" \"SendCoreEvents\"\n";
  layout += "EndSection\n";
  // The temporary stream closes at the end of this statement, so the file is complete before Xorg
  // reads it.
  std::ofstream(folder_ + "/xorg.conf") << conf << layout;

  // -sharevts: the server stays on the current VT instead of switching the console to its own.
  std::vector<std::string> argv = {
      "Xorg",       "-displayfd",        "{fd}",      "-config",        folder_ + "/xorg.conf",
      "-configdir", folder_ + "/conf.d", "-logfile",  folder_ + "/log", "-nolisten",
      "tcp",        "-noreset",          "-sharevts", "-novtswitch"};
  std::string number;
  try {
    process_ = startAndReadLine(argv, number);
  } catch (const std::runtime_error& e) {
    // The log lies in the folder, so its tail is read before the folder is removed. The destructor
    // does not run for a constructor that throws, hence the cleanup here.
    std::string tail = logTail();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw std::runtime_error(std::string(e.what()) + "\nXorg's log ends:\n" + tail);
  }
  // The server reports a bare number: "3" becomes ":3".
  display_ = ":" + number;
  // The dummy driver starts at 1024x768 whatever the configuration's virtual size.
  try {
    setOutputs({{width, height}});
  } catch (const std::runtime_error&) {
    // The server is already running here, so it has to be stopped as well before the folder goes.
    process_->stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw;
  }
}

InputTestDevice& XorgDummyServer::device(const std::string& name) {
  auto& device = devices_[name];
  // The current size is used, so a device first asked for after setOutputs spans the new screen.
  if (!device) device = std::make_unique<InputTestDevice>(socketOf(name), width(), height());
  return *device;
}

void XorgDummyServer::setOutputs(const std::vector<std::pair<int, int>>& sizes) {
  // Runs one xrandr command against this server, whatever DISPLAY this process has, and throws
  // with the command line and its error output unless it exits with 0.
  auto xrandr = [this](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    ChildProcess run({arguments, {{"DISPLAY", display_}}});
    auto status = run.waitForExit(10.0);
    if (status != 0) {
      std::string line;
      for (const auto& a : arguments) line += a + " ";
      throw std::runtime_error(line + "failed: " + run.standardError());
    }
  };
  // Sizes 1920x1080 and 1280x1024 give a frame buffer of 3200x1080, with the second output placed
  // at 1920x0.
  int total = 0, tallest = 0;
  std::vector<std::string> layout = {"--fb"};
  for (const auto& [w, h] : sizes) {
    total += w;
    tallest = std::max(tallest, h);
  }
  layout.push_back(std::to_string(total) + "x" + std::to_string(tallest));
  int x = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto [w, h] = sizes[i];
    std::string mode = "pellum" + std::to_string(w) + "x" + std::to_string(h);
    std::string output = "DUMMY" + std::to_string(i);
    // The server refuses a second mode of the same name, so each size is created once and
    // remembered.
    if (!modes_.contains(mode)) {
      // The timings mean nothing to the dummy driver; only the size counts.
      xrandr({"--newmode", mode, "60", std::to_string(w), std::to_string(w + 8),
              std::to_string(w + 16), std::to_string(w + 24), std::to_string(h),
              std::to_string(h + 1), std::to_string(h + 2), std::to_string(h + 3)});
      modes_.insert(mode);
    }
    // A mode exists once per server but has to be added to each output that uses it, so the pair
    // is remembered, such as "DUMMY1 pellum1280x1024".
    if (!outputModes_.contains(output + " " + mode)) {
      xrandr({"--addmode", output, mode});
      outputModes_.insert(output + " " + mode);
    }
    layout.insert(layout.end(),
                  {"--output", output, "--mode", mode, "--pos", std::to_string(x) + "x0"});
    if (i == 0) layout.push_back("--primary");
    x += w;
  }
  // Going from three monitors to one turns off DUMMY1 and DUMMY2 in the same command that sets the
  // new layout.
  for (size_t i = sizes.size(); i < outputsOn_; ++i) {
    layout.insert(layout.end(), {"--output", "DUMMY" + std::to_string(i), "--off"});
  }
  xrandr(layout);
  // Reached only when xrandr accepted the layout, so a refused one leaves the recorded size and
  // output count as they were.
  outputsOn_ = sizes.size();
  options_.width = total;
  options_.height = tallest;
  for (auto& [name, device] : devices_) device->setScreen(total, tallest);
}

XorgDummyServer::~XorgDummyServer() {
  devices_.clear();  // each lets go of what it holds
  // The devices are closed first because they let go through sockets the server must still be
  // serving; the folder goes last, as it holds those sockets and the log.
  process_->stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void XorgDummyServer::exportDisplay() const {
  setenv("DISPLAY", display_.c_str(), 1);
}

std::string XorgDummyServer::logTail(size_t lines) const {
  std::ifstream in(folder_ + "/log");
  // Holds at most the wanted number of lines while reading, so a long log is not kept whole. A log
  // that cannot be opened gives an empty tail.
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string tail;
  for (const auto& line : last) tail += line + "\n";
  return tail;
}

}  // namespace pellum::test
