#include "support/XorgDummyServer.h"

#include <unistd.h>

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
  return geteuid() == 0 && inPath("Xorg") && moduleInstalled("drivers", "dummy_drv.so") &&
         moduleInstalled("input", "inputtest_drv.so");
}

std::string XorgDummyServer::pointerName(int index) {
  return "pointer" + std::to_string(index);
}

std::string XorgDummyServer::socketPath(int index) const {
  return folder_ + "/" + pointerName(index) + ".sock";
}

XorgDummyServer::XorgDummyServer(int pointers, int width, int height) : pointers_(pointers) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellum-xorg-XXXXXX").string();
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
      std::to_string(width) + " " + std::to_string(height) +
      "\n"
      "  EndSubSection\n"
      "EndSection\n";
  std::string layout =
      "Section \"ServerLayout\"\n"
      "  Identifier \"layout\"\n"
      "  Screen \"screen\"\n";
  for (int i = 1; i <= pointers; ++i) {
    conf += inputDevice(pointerName(i), socketPath(i), "Pointer");
    layout += "  InputDevice \"" + pointerName(i) + "\" \"SendCoreEvents\"\n";
  }
  conf += inputDevice(keyboardName(), folder_ + "/" + keyboardName() + ".sock", "Keyboard");
  layout += "  InputDevice \"" + keyboardName() + "\" \"SendCoreEvents\"\n";
  layout += "EndSection\n";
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
    std::string tail = logTail();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw std::runtime_error(std::string(e.what()) + "\nXorg's log ends:\n" + tail);
  }
  display_ = ":" + number;
}

XorgDummyServer::~XorgDummyServer() {
  process_->stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void XorgDummyServer::exportDisplay() const {
  setenv("DISPLAY", display_.c_str(), 1);
}

std::string XorgDummyServer::logTail(size_t lines) const {
  std::ifstream in(folder_ + "/log");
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
