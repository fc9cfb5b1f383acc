#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Process.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/XvfbServer.h"

namespace pellum::test {

// A private Xvfb for each test, named by DISPLAY, and this process's session on it. The
// session closes before the server ends; members that a test adds after these go first.
class XvfbTest : public ::testing::Test {
 protected:
  XvfbTest() {
    server.exportDisplay();
    session = lnx::X11Session::open("desktop_tests", nullptr);
    if (!session) throw std::runtime_error("cannot open " + server.display());
  }

  XvfbServer server;
  std::unique_ptr<lnx::X11Session> session;
};

// A process of the test with the real run loop and the X11 mouse on a session, current while it
// lives.
class X11MouseProcess {
 public:
  X11MouseProcess(lnx::X11Session& session, const std::string& name)
      : mouse(session), process(name, services()), scope_(process) {}

  lnx::X11MouseService mouse;
  lnx::GLibRunLoopDriver driver;
  Process process;

 private:
  Services services() {
    Services s;
    s.runLoop = &driver;
    s.mouse = &mouse;
    return s;
  }
  ProcessScope scope_;
};

}  // namespace pellum::test
