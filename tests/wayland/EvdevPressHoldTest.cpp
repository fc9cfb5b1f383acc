// The Wayland holder's state machine, fed through the same frame reader and writer that the
// holder uses on its devices, over pipes: one pipe per mouse in, one per clone out.

#include "platform/wayland/EvdevPressHold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/wayland/EvdevDevices.h"

namespace pellum::wl {
namespace {

using namespace std::chrono_literals;
using Clock = EvdevPressHold::Clock;

// A frame as text, to compare: "K272=1 X1 S" is a primary press with a move of one to the right.
std::string text(const Frame& frame) {
  std::string s;
  for (const input_event& e : frame) {
    if (!s.empty()) s += ' ';
    if (e.type == EV_KEY) {
      s += "K" + std::to_string(e.code) + "=" + std::to_string(e.value);
    } else if (e.type == EV_REL) {
      s += (e.code == REL_X ? "X" : e.code == REL_Y ? "Y" : "W") + std::to_string(e.value);
    } else if (e.type == EV_SYN) {
      s += e.code == SYN_DROPPED ? "D" : "S";
    } else if (e.type == EV_MSC) {
      s += "M";
    }
  }
  return s;
}

Frame ev(std::initializer_list<std::array<int, 3>> events) {
  Frame frame;
  for (auto [type, code, value] : events) {
    input_event e{};
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    frame.push_back(e);
  }
  input_event sync{};
  sync.type = EV_SYN;
  sync.code = SYN_REPORT;
  frame.push_back(sync);
  return frame;
}

const Frame kPress = ev({{EV_MSC, MSC_SCAN, 90001}, {EV_KEY, BTN_LEFT, 1}});
const Frame kRelease = ev({{EV_KEY, BTN_LEFT, 0}});
Frame move(int dx, int dy) {
  return moveFrame(dx, dy);
}

class EvdevPressHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int mouse = 0; mouse < 2; ++mouse) {
      ASSERT_EQ(pipe2(in_[mouse], O_NONBLOCK | O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(out_[mouse], O_NONBLOCK | O_CLOEXEC), 0);
      hold_.addMouse(mouse);
    }
  }
  void TearDown() override {
    for (int mouse = 0; mouse < 2; ++mouse) {
      for (int end = 0; end < 2; ++end) {
        close(in_[mouse][end]);
        close(out_[mouse][end]);
      }
    }
  }
  // The mouse reports a frame, read at now.
  void feed(int mouse, const Frame& frame, Clock::time_point now = Clock::time_point{} + 10s) {
    ASSERT_TRUE(writeFrame(in_[mouse][1], frame));
    ASSERT_TRUE(readers_[mouse].readAvailable(
        in_[mouse][0], [&](const Frame& f) { hold_.handleFrame(mouse, f, now); }));
  }
  // What reached the clone since the last look, one frame a line.
  std::string clone(int mouse = 0) {
    std::string s;
    FrameReader reader;
    reader.readAvailable(out_[mouse][0], [&](const Frame& f) { s += text(f) + "\n"; });
    return s;
  }

  int in_[2][2]{}, out_[2][2]{};
  FrameReader readers_[2];
  EvdevPressHold hold_{
      [this](int mouse, const Frame& frame) { ASSERT_TRUE(writeFrame(out_[mouse][1], frame)); }};
};

TEST_F(EvdevPressHoldTest, ALonePressLetGoOfBecomesTheSecondaryPressAndItsReleaseIsSwallowed) {
  feed(0, kPress);
  feed(0, move(1, 0));
  feed(0, move(-1, 1));
  EXPECT_TRUE(hold_.holding());
  EXPECT_EQ(clone(), "");
  ASSERT_TRUE(hold_.letGo());
  EXPECT_EQ(clone(), "");
  // The click: the secondary press and the 2 px drag on the clone of the mouse that pressed.
  hold_.post(BTN_RIGHT, true);
  hold_.postMove(2, 0);
  EXPECT_EQ(clone(), "K273=1 S\nX2 S\n");
  // The user drags onto an item and lets go: the motion goes on, the primary release does not.
  feed(0, move(0, 30));
  feed(0, ev({{EV_REL, REL_Y, 4}, {EV_KEY, BTN_LEFT, 0}}));
  EXPECT_FALSE(hold_.physicalButtonsHeld());
  hold_.post(BTN_RIGHT, false);
  hold_.post(BTN_RIGHT, false);  // already up: nothing more
  EXPECT_EQ(clone(), "Y30 S\nY4 S\nK273=0 S\n");
  // The next press is the user's own again.
  feed(0, kPress);
  hold_.handOn();
  feed(0, kRelease);
  EXPECT_EQ(clone(), "M K272=1 S\nK272=0 S\n");
}

// Whatever ends a hold, the held frames reach the clone in their order, then the one that
// ended it.
TEST_F(EvdevPressHoldTest, AHoldIsHandedOnInOrderByWhatMeansItIsNoClick) {
  struct Case {
    const char* what;
    int mouse;
    Frame ender;
    std::string after;  // what the ending frame adds, on that mouse's clone
  };
  const Case cases[] = {
      {"the release", 0, kRelease, "K272=0 S\n"},
      {"motion past the tremor", 0, move(1, 0), "X1 S\n"},  // 1 already held: 2 in all
      {"motion past the tremor upwards", 0, move(0, -2), "Y-2 S\n"},
      {"a second button", 0, ev({{EV_KEY, BTN_RIGHT, 1}}), "K273=1 S\n"},
      {"the wheel", 0, ev({{EV_REL, REL_WHEEL, -1}}), "W-1 S\n"},
      {"another mouse's button", 1, ev({{EV_KEY, BTN_LEFT, 1}}), "K272=1 S\n"},
      {"dropped events", 0, Frame{input_event{{}, EV_SYN, SYN_DROPPED, 0}}, "D\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvdevPressHold fresh(
        [this](int mouse, const Frame& frame) { writeFrame(out_[mouse][1], frame); });
    std::swap(hold_, fresh);
    hold_.addMouse(0);
    hold_.addMouse(1);
    feed(0, kPress);
    feed(0, move(1, 0));
    EXPECT_TRUE(hold_.holding());
    feed(c.mouse, c.ender);
    EXPECT_FALSE(hold_.holding());
    std::string held = "M K272=1 S\nX1 S\n";
    if (c.mouse == 0) {
      EXPECT_EQ(clone(0), held + c.after);
    } else {
      EXPECT_EQ(clone(0), held);
      EXPECT_EQ(clone(1), c.after);
    }
    EXPECT_FALSE(hold_.letGo());
  }
}

TEST_F(EvdevPressHoldTest, APressThatCannotBeAClickIsNotHeld) {
  // Another mouse holds a button.
  feed(1, ev({{EV_KEY, BTN_MIDDLE, 1}}));
  feed(0, kPress);
  EXPECT_FALSE(hold_.holding());
  feed(1, ev({{EV_KEY, BTN_MIDDLE, 0}}));
  feed(0, kRelease);
  EXPECT_EQ(clone(0), "M K272=1 S\nK272=0 S\n");
  // The press came with motion past the tremor, or with another button.
  feed(0, ev({{EV_REL, REL_X, 3}, {EV_KEY, BTN_LEFT, 1}}));
  EXPECT_FALSE(hold_.holding());
  feed(0, kRelease);
  feed(0, ev({{EV_KEY, BTN_LEFT, 1}, {EV_KEY, BTN_RIGHT, 1}}));
  EXPECT_FALSE(hold_.holding());
  feed(0, ev({{EV_KEY, BTN_LEFT, 0}, {EV_KEY, BTN_RIGHT, 0}}));
  // The agent still holds the secondary button of an earlier click.
  hold_.post(BTN_RIGHT, true);
  feed(0, kPress);
  EXPECT_FALSE(hold_.holding());
  EXPECT_EQ(clone(0),
            "X3 K272=1 S\nK272=0 S\nK272=1 K273=1 S\nK272=0 K273=0 S\nK273=1 S\nM K272=1 S\n");
}

TEST_F(EvdevPressHoldTest, AnotherMousesMotionGoesByWhileAPressIsHeld) {
  feed(0, kPress);
  feed(1, move(40, 0));
  EXPECT_TRUE(hold_.holding());
  EXPECT_EQ(clone(1), "X40 S\n");
  EXPECT_EQ(clone(0), "");
}

TEST_F(EvdevPressHoldTest, ASilentAgentHasTheHeldPressHandedOnAfterTheBound) {
  auto t0 = Clock::time_point{} + 100s;
  feed(0, kPress, t0);
  hold_.checkDeadline(t0 + 900ms);
  hold_.agentAlive(t0 + 900ms);
  hold_.checkDeadline(t0 + 1800ms);
  EXPECT_TRUE(hold_.holding());
  hold_.checkDeadline(t0 + 1900ms);
  EXPECT_FALSE(hold_.holding());
  EXPECT_EQ(clone(), "M K272=1 S\n");
}

TEST_F(EvdevPressHoldTest, AMouseUnpluggedTakesItsHoldAndItsPostedButtonsWithIt) {
  feed(0, kPress);
  hold_.removeMouse(0);
  EXPECT_FALSE(hold_.holding());
  EXPECT_FALSE(hold_.physicalButtonsHeld());
  hold_.handOn();
  EXPECT_EQ(clone(0), "");
  // The agent's next press goes to the mouse that is left.
  hold_.post(BTN_RIGHT, true);
  hold_.releasePosted();
  EXPECT_EQ(clone(1), "K273=1 S\nK273=0 S\n");
}

TEST(FrameReaderTest, AReportAfterDroppedEventsIsDroppedAndFramesSplitAcrossReadsJoin) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  Frame stream = ev({{EV_KEY, BTN_LEFT, 1}});
  stream.push_back(input_event{{}, EV_SYN, SYN_DROPPED, 0});
  Frame partial = ev({{EV_REL, REL_X, 5}});  // what is left of the report the kernel cut short
  stream.insert(stream.end(), partial.begin(), partial.end());
  Frame last = ev({{EV_KEY, BTN_LEFT, 0}});
  stream.insert(stream.end(), last.begin(), last.end());
  std::string seen;
  FrameReader reader;
  auto collect = [&](const Frame& f) { seen += text(f) + "\n"; };
  // Half an event, then the rest: nothing is taken for a frame before it is whole.
  const auto* bytes = reinterpret_cast<const char*>(stream.data());
  size_t size = stream.size() * sizeof(input_event);
  ASSERT_EQ(write(ends[1], bytes, 12), 12);
  EXPECT_TRUE(reader.readAvailable(ends[0], collect));
  EXPECT_EQ(seen, "");
  ASSERT_EQ(write(ends[1], bytes + 12, size - 12), static_cast<ssize_t>(size - 12));
  EXPECT_TRUE(reader.readAvailable(ends[0], collect));
  EXPECT_EQ(seen, "K272=1 S\nD\nK272=0 S\n");
  close(ends[1]);
  EXPECT_FALSE(reader.readAvailable(ends[0], collect));
  close(ends[0]);
}

}  // namespace
}  // namespace pellum::wl
