/*
 * Starts Xvfb with one screen, builds the display name from the number it prints, and stops it in
 * the destructor.
 */
#include "support/XvfbServer.h"

#include <cstdlib>

namespace pellum::test {

XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extraArguments) {
  // The depth is fixed at 24: 1920 by 1080 becomes "1920x1080x24".
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                   screen, "-nolisten",  "tcp",  "-noreset"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  std::string number;
  process_ = startAndReadLine(argv, number);
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  process_->stop();
}

void XvfbServer::exportDisplay() const {
  setenv("DISPLAY", display_.c_str(), 1);
}

}  // namespace pellum::test
