// Presses that follow each other within one of the agent's samples, through the test hand on
// Xvfb with the real Pellum_bg and the GTK test client: each is a press of its own. A release
// that the agent's sample would miss, because the button is down again by then, still ends the
// press, so a quick click followed at once by a hold elsewhere gets the hold's own wait at its
// own spot, and two short presses never add up to a long one.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentDesktop.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace pellum::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDelay = 0.5;
constexpr double kPatience = 10.0;
constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void sleepMillis(double ms) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

class QuickPressesTest : public ::testing::Test, protected AgentDesktop {
 protected:
  QuickPressesTest() : AgentDesktop("quick", kDelay) { agent = startAgent(); }
  ~QuickPressesTest() override {
    hand.releaseAll();
    EXPECT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
  }

  // Lets go and waits for the agent's release, then closes the menu if one is open.
  void endPress(size_t from) {
    hand.release(1);
    ASSERT_TRUE(eventually([&] { return (mask() & kButtons) == 0; }));
    if (client.findLine("popup", from)) {
      hand.keyDown("Escape");
      hand.keyUp("Escape");
      ASSERT_TRUE(client.waitForLine("menu closed", kPatience, from));
    }
    // Two of the agent's samples with the button up.
    sleepMillis(100);
  }

  GtkTestClient::Rect text() { return client.geometry("textview"); }
};

TEST_F(QuickPressesTest, AQuickClickThenAHoldAtOnceElsewhereGetsTheHoldsOwnWaitAndSpot) {
  auto r = text();
  const int x = r.x + 40, y = r.y + 40, x2 = x + 70;
  // Gaps of a few milliseconds between the click's release and the hold's press, with the
  // move between them: most fall between two samples of the agent's.
  for (int gap : {0, 1, 2, 3, 5, 0, 2, 4}) {
    SCOPED_TRACE("a gap of " + std::to_string(gap) + " ms");
    size_t from = client.lineCount();
    hand.moveTo(x, y);
    hand.press(1);
    sleepMillis(60);
    hand.release(1);
    hand.moveTo(x2, y);
    sleepMillis(gap);
    hand.press(1);
    int64_t held = nowMicros();
    auto popup = client.waitForLine("popup textview", 4 * kDelay, from);
    ASSERT_TRUE(popup) << "no menu within four times the delay; agent: " << agent->standardError();
    double after = (popup->micros - held) / 1e6;
    EXPECT_GE(after, kDelay - 0.005);
    // A hold taken for the click going on would have moved, and waited 2 s and more.
    EXPECT_LT(after, kDelay + 0.8);
    EXPECT_TRUE(
        client.findLine("press textview 3 " + std::to_string(x2) + " " + std::to_string(y), from))
        << "the secondary press goes where the hold is";
    endPress(from);
  }
}

TEST_F(QuickPressesTest, APressOf350MsAfterAGapOfAFewMillisecondsIsNoClick) {
  auto r = text();
  const int x = r.x + 60, y = r.y + 40;
  hand.moveTo(x, y);
  for (int gap : {0, 1, 2, 3, 5, 0}) {
    SCOPED_TRACE("a gap of " + std::to_string(gap) + " ms");
    size_t from = client.lineCount();
    // 0.4 s and then 0.35 s, each shorter than the delay; together they are longer.
    hand.press(1);
    sleepMillis(400);
    hand.release(1);
    sleepMillis(gap);
    hand.press(1);
    sleepMillis(350);
    hand.release(1);
    // As long again as the agent could take to click.
    sleepMillis(300);
    XSync(hand.display(), False);
    EXPECT_FALSE(client.findLine("press textview 3", from)) << agent->standardError();
    EXPECT_FALSE(client.findLine("popup", from));
    EXPECT_EQ(mask() & kButtons, 0u);
    endPress(from);
  }
}

}  // namespace
}  // namespace pellum::test
