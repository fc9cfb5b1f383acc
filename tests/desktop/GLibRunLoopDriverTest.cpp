// The real run loop's driver on GLib's main context: its timer wakes the loop for the earliest
// entry that is not silent, never before it is due, and goes on with what an entry schedules
// in its turn or what comes due later, with nothing else to wake the loop.

#include "platform/linux/GLibRunLoopDriver.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/RunLoop.h"

namespace pellum::test {
namespace {

class GLibRunLoopDriverTest : public ::testing::Test {
 protected:
  GLibRunLoopDriverTest() : process_("driver", services()), scope_(process_) {}
  Services services() {
    Services s;
    s.runLoop = &driver_;
    return s;
  }
  RunLoop& loop() { return process_.runLoop(); }
  // Stops the loop should the test's entries never end it.
  void runAtMost(int ms) {
    guint guard = g_timeout_add(
        ms,
        [](gpointer self) {
          static_cast<GLibRunLoopDriverTest*>(self)->timedOut_ = true;
          static_cast<GLibRunLoopDriverTest*>(self)->loop().stop();
          return G_SOURCE_REMOVE;
        },
        this);
    loop().run();
    if (!timedOut_) g_source_remove(guard);
  }

  lnx::GLibRunLoopDriver driver_;
  Process process_;
  ProcessScope scope_;
  bool timedOut_ = false;
};

// Entries at microseconds apart, one scheduled from another's turn for the same instant, one
// silent among them: each runs in order, none before its time, the silent one with the others
// once they wake the loop, and an entry due after a silent gap wakes the loop by itself.
TEST_F(GLibRunLoopDriverTest, EntriesRunInOrderNeverEarlyAndTheTimerWakesTheLoopForEach) {
  std::vector<std::string> ran;
  std::vector<Nanos> early;
  const Nanos start = loop().now();
  auto at = [&](Nanos when, std::string name) {
    return loop().schedule(when, [&, when, name] {
      if (loop().now() < when) early.push_back(when);
      ran.push_back(name);
    });
  };
  at(start + 3'000'000, "a");
  at(start + 3'000'001, "b");  // within the same microsecond as a, rounded up
  loop().schedule(start + 3'002'500, [&] {
    ran.push_back("c");
    at(loop().now(), "c, again at once");
  });
  auto silent = at(start + 4'000'000, "silent");
  loop().setSilent(silent, true);
  at(start + 9'000'000, "d");
  loop().schedule(start + 20'000'000, [&] {
    ran.push_back("end");
    loop().stop();
  });
  runAtMost(5000);
  EXPECT_FALSE(timedOut_) << "the loop was not woken for every entry";
  EXPECT_EQ(ran,
            (std::vector<std::string>{"a", "b", "c", "c, again at once", "silent", "d", "end"}));
  EXPECT_TRUE(early.empty()) << early.size() << " entries ran before their time";
}

}  // namespace
}  // namespace pellum::test
