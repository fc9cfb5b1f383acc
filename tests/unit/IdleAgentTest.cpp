// The whole agent on the simulated desktop while nobody touches the mouse, and the presses that
// end such a spell: how often the process would wake, and that the resting poll changes no
// click, to the nanosecond.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "agent/shell/AgentClasses.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSUserDefaults.h"
#include "platform/RunLoop.h"
#include "platform/sim/Desktop.h"
#include "support/AgentLauncher.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

// The agent from the build's bundle, on a desktop of its own, as the scenario runner starts it.
class SimulatedAgent {
 public:
  SimulatedAgent(bool reportsButtonChanges, double delay) {
    std::string pattern = (fs::temp_directory_path() / "pellum-idle-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    test::writeAgentDefaults(folder_, delay);
    desktop.setReportsButtonChanges(reportsButtonChanges);
    desktop.movePointer(Point{300, 400});
    agent = &desktop.startProcess("agent", [this] {
      registerAgentClasses();
      NSBundle::setMainBundlePath(PELLUM_AGENT_BUNDLE);
      NSUserDefaults::setStoreFolder(folder_);
      NSApplication::sharedApplication()->finishLaunching();
    });
  }
  ~SimulatedAgent() {
    desktop.endProcess(*agent);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  uint64_t wakeUps() const { return desktop.wakeUps(*agent); }
  // Every output line with its time.
  std::vector<std::tuple<Nanos, std::string, std::string>> output() const {
    std::vector<std::tuple<Nanos, std::string, std::string>> lines;
    for (const auto& line : desktop.output())
      lines.emplace_back(line.time, line.process, line.text);
    return lines;
  }
  // When the secondary button first went down; -1 for never.
  Nanos clickTime() const {
    for (const auto& line : desktop.output()) {
      if (line.text.find("right=down") != std::string::npos) return line.time;
    }
    return -1;
  }

  sim::Desktop desktop;
  Process* agent = nullptr;

 private:
  std::string folder_;
};

TEST(IdleAgentTest, SixtySecondsIdleWakeTheAgentAtMostOnceASecondAndAHeldPressPollsAsEver) {
  SimulatedAgent agent(true, 1.5);
  agent.desktop.runUntil(secondsToNanos(1.0));  // start-up is not idling
  uint64_t before = agent.wakeUps();
  agent.desktop.runUntil(secondsToNanos(61.0));
  uint64_t idle = agent.wakeUps() - before;
  RecordProperty("wake_ups_in_60_s", std::to_string(idle));
  EXPECT_LE(idle, 60u);

  // One wake-up for the press itself, then the 25 polls of each second held (the delay is
  // longer than that second).
  agent.desktop.runBefore(secondsToNanos(61.013));
  before = agent.wakeUps();
  agent.desktop.pressButtons(1);
  agent.desktop.runUntil(secondsToNanos(62.013));
  EXPECT_EQ(agent.wakeUps() - before, 1u + 25u);

  // The same minute where the mouse cannot tell of its changes: every poll wakes the agent.
  SimulatedAgent polling(false, 1.5);
  polling.desktop.runUntil(secondsToNanos(1.0));
  before = polling.wakeUps();
  polling.desktop.runUntil(secondsToNanos(61.0));
  EXPECT_GE(polling.wakeUps() - before, 1500u);
}

TEST(IdleAgentTest, APressAfterAnIdleSpellClicksAtThePollOfContinuousPolling) {
  // The picker polls every 0.04f s: the grid is that float's interval, from the start at 0.
  const Nanos interval = secondsToNanos(static_cast<double>(0.04f));
  struct Case {
    const char* name;
    Nanos pressed;
    bool afterThatInstantsTimers;  // else before them, as a scenario's action comes
    Nanos seenAt;                  // the poll that sees the press
  };
  std::vector<Case> cases;
  for (Nanos grid : {50 * interval, 2500 * interval}) {
    cases.push_back({"1 ns before a poll", grid - 1, false, grid});
    cases.push_back({"at a poll, before it", grid, false, grid});
    cases.push_back({"at a poll, after it", grid, true, grid + interval});
    cases.push_back({"1 ns after a poll", grid + 1, false, grid + interval});
    cases.push_back({"between two polls", grid + interval / 2, false, grid + interval});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", pressed at " << c.pressed << " ns");
    SimulatedAgent resting(true, 0.5);
    SimulatedAgent polling(false, 0.5);
    for (SimulatedAgent* agent : {&resting, &polling}) {
      sim::Desktop& d = agent->desktop;
      if (c.afterThatInstantsTimers) {
        d.runUntil(c.pressed);
      } else {
        d.runBefore(c.pressed);
      }
      d.pressButtons(1);
      d.runBefore(c.pressed + secondsToNanos(1.0));
      d.releaseButtons(1);
      d.runUntil(c.pressed + secondsToNanos(2.0));
    }
    // The first poll whose press is strictly older than the 0.5 s delay: 13 polls on.
    EXPECT_EQ(resting.clickTime(), c.seenAt + 13 * interval);
    EXPECT_EQ(resting.output(), polling.output());
    EXPECT_LT(resting.wakeUps(), polling.wakeUps());
  }
}

}  // namespace
}  // namespace pellum
