#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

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

}  // namespace pellum::test
