// Where the pointer is, asked of a real sway through overlay surfaces, with a virtual pointer as
// the user's hand.

#include "platform/wayland/WaylandPointer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "SwaySession.h"
#include "VirtualHand.h"
#include "support/Eventually.h"

namespace pellum::wl {
namespace {

using test::SwaySession;
using test::VirtualHand;

class WaylandPointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SwaySession::available()) GTEST_SKIP() << "sway is not installed (Debian's sway package)";
    sway_ = std::make_unique<SwaySession>("output HEADLESS-1 resolution 1280x800 position 0 0\n");
    // The locator finds its compositor as a program of the session does.
    setenv("XDG_RUNTIME_DIR", sway_->runtimeDir().c_str(), 1);
    setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  }
  void TearDown() override {
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::unique_ptr<SwaySession> sway_;
};

TEST_F(WaylandPointerTest, ThePointerIsWhereTheHandPutItOnEachOutput) {
  auto locator = WaylandPointerLocator::connect();
  ASSERT_NE(locator, nullptr);
  // No pointer at all: the seat has none until the hand comes.
  EXPECT_FALSE(locator->locate());

  VirtualHand hand(sway_->runtimeDir(), "wayland-1");
  hand.moveTo(700, 300, 1280, 800);
  // Sway 1.7 tells a surface mapped under a still pointer that the pointer is over it: no nudge.
  auto at = locator->locate();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, 700, 1);
  EXPECT_NEAR(at->y, 300, 1);
  // The surfaces went with the answer: the next question maps its own, and they tell again.
  hand.moveTo(10, 790, 1280, 800);
  at = locator->locate();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, 10, 1);
  EXPECT_NEAR(at->y, 790, 1);

  // A second output beside the first: its overlay tells, at its place in the layout.
  ASSERT_TRUE(sway_->command("create_output"));
  ASSERT_TRUE(sway_->command("output HEADLESS-2 resolution 800x600 position 1280 0"));
  hand.moveTo(1500, 100, 2080, 800);
  ASSERT_TRUE(test::eventually([&] {
    auto p = locator->locate();
    return p && p->x > 1280;
  }));
  at = locator->locate();
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, 1500, 1);
  EXPECT_NEAR(at->y, 100, 1);
}

}  // namespace
}  // namespace pellum::wl
