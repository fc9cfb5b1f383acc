// The real Pellum_bg binary: how it starts, runs and ends on a display, and without one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

// Starts the agent as a child process and judges it from outside, by its exit status and what it
// writes to standard error. The fixture gives each test a session bus and a fresh settings folder,
// and startAgent hands both to the agents it starts. The tests make their own X servers, so one
// can be stopped, or refuse its clients, while the test goes on. Waiting for an exit doubles as
// the check for life: no status within the time means that the agent still runs.
const std::string kAgent = std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg";

// Splits at newlines. A final newline adds no empty line: for "ab\n" the first line ends at 2,
// start becomes 3, the size of the text, and the loop stops with one line. Empty lines in between
// do count, so the checks for exactly one line notice them.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class PellumAgentProcessTest : public ::testing::Test {
 protected:
  PellumAgentProcessTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-config-XXXXXX").string();
    configHome_ = mkdtemp(pattern.data());
  }
  ~PellumAgentProcessTest() override { std::filesystem::remove_all(configHome_); }

  // The agent with its own settings folder and session bus, on `display` (none: unset).
  std::unique_ptr<ChildProcess> startAgent(
      std::optional<std::string> display,
      std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    ChildProcess::Options options;
    options.argv = {kAgent};
    options.environment = {{"DISPLAY", display},
                           {"XDG_CONFIG_HOME", configHome_},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    // Goes after the fixture's own entries. The case without a bus names DBUS_SESSION_BUS_ADDRESS
    // a second time and needs the later entry to win.
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(options);
  }

  SessionBus bus_;
  std::string configHome_;
};

TEST_F(PellumAgentProcessTest, RunsUntilTerminatedAndExitsCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    XvfbServer server;
    auto agent = startAgent(server.display());
    EXPECT_EQ(agent->waitForExit(1.0), std::nullopt) << agent->standardError();
    agent->sendSignal(signal);
    EXPECT_EQ(agent->waitForExit(10.0), 0) << agent->standardError();
  }
}

TEST_F(PellumAgentProcessTest, WithoutADisplaySaysSoOnOneLineAndExits) {
  // No server has this display, so connecting fails.
  std::string absent = ":";
  // Takes the first number from 990 up that has no socket file: if X990 exists and X991 does not,
  // absent becomes ":991".
  for (int n = 990;; ++n) {
    struct stat st;
    if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0) {
      absent += std::to_string(n);
      break;
    }
  }
  // This one wants a cookie that the agent does not have, and Xlib prints its own complaint.
  std::string cookies = configHome_ + "/Xauthority";
  // Has to finish before the server below starts, as that server is given this cookie file.
  ChildProcess xauth(
      {{"xauth", "-f", cookies, "add", ":0", ".", "0123456789abcdef0123456789abcdef"}});
  ASSERT_EQ(xauth.waitForExit(10.0), 0) << xauth.standardError();
  XvfbServer refusing(640, 480, {"-auth", cookies});

  struct Case {
    std::optional<std::string> display;
    std::string named;
  };
  for (const Case& c :
       {Case{std::nullopt, "DISPLAY is not set"},
        Case{absent, "cannot open the X display \"" + absent + "\""},
        Case{refusing.display(), "cannot open the X display \"" + refusing.display() + "\""}}) {
    SCOPED_TRACE(c.named);
    // The XAUTHORITY path keeps the agent from finding a cookie in the user's own file.
    auto agent = startAgent(c.display, {{"XAUTHORITY", "/nonexistent"}});
    EXPECT_EQ(agent->waitForExit(10.0), 1);
    auto lines = linesOf(agent->standardError());
    // A complaint printed by Xlib beside the agent's message would make this two lines.
    ASSERT_EQ(lines.size(), 1u) << agent->standardError();
    EXPECT_EQ(lines[0].rfind("Pellum_bg: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
  }
}

TEST_F(PellumAgentProcessTest, LeavesAtOnceWhenTheServerGoes) {
  XvfbServer server;
  auto agent = startAgent(server.display());
  ASSERT_EQ(agent->waitForExit(1.0), std::nullopt) << agent->standardError();
  // Taken before stop(), so the recorded time includes the stopping itself; the five-second limit
  // below starts only after it.
  auto stopped = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_EQ(agent->waitForExit(5.0), 1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  RecordProperty("seconds_to_exit", std::to_string(took));
  EXPECT_NE(agent->standardError().find("lost the connection to the X display \"" +
                                        server.display() + "\""),
            std::string::npos)
      << agent->standardError();
}

// Two agents started together: one runs, the other says so on one line and leaves with 0;
// once the one that runs is killed, the next start runs. On the session bus, and without one
// through the lock file in the runtime folder.
TEST_F(PellumAgentProcessTest, OneAgentPerSessionAndAKilledOneNeverBlocksTheNext) {
  XvfbServer server;
  const std::string nowhere = "unix:path=" + configHome_ + "/no-bus-here";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  };
  const Case cases[] = {
      {"on the session bus", {}},
      {"without a bus", {{"DBUS_SESSION_BUS_ADDRESS", nowhere}, {"XDG_RUNTIME_DIR", configHome_}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ChildProcess> running;
    // Round 0 has two agents, rounds 1 and 2 three, with the survivor carried over. In each,
    // exactly one may remain.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto first = startAgent(server.display(), c.environment);
      auto second = startAgent(server.display(), c.environment);
      // Whichever came first stays; when one already runs, both new ones leave.
      std::vector<std::unique_ptr<ChildProcess>> agents;
      agents.push_back(std::move(first));
      agents.push_back(std::move(second));
      if (running) agents.push_back(std::move(running));
      // A fixed wait, since the loop below only polls: an agent still on its way out after it
      // would count as running and fail the round.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      int stillRunning = 0;
      for (auto& agent : agents) {
        if (agent->waitForExit(0.0) == std::nullopt) {
          ++stillRunning;
          // Moved out of the vector, so the survivor outlives this round.
          running = std::move(agent);
          continue;
        }
        EXPECT_EQ(agent->waitForExit(0.0), 0) << agent->standardError();
        auto lines = linesOf(agent->standardError());
        ASSERT_EQ(lines.size(), 1u) << agent->standardError();
        EXPECT_NE(lines[0].find("Pellum already runs for this session"), std::string::npos)
            << lines[0];
      }
      ASSERT_EQ(stillRunning, 1);
    }
    // SIGKILL cannot be caught, so the agent has no chance to give up its claim on the session.
    running->sendSignal(SIGKILL);
    // A death by signal reads as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(running->waitForExit(5.0), 128 + SIGKILL);
    auto next = startAgent(server.display(), c.environment);
    EXPECT_EQ(next->waitForExit(1.5), std::nullopt) << next->standardError();
    EXPECT_EQ(next->standardError().find("already runs"), std::string::npos)
        << next->standardError();
    // Ended here, so that the next case starts with no agent on the shared display.
    next->sendSignal(SIGTERM);
    EXPECT_EQ(next->waitForExit(10.0), 0) << next->standardError();
  }
}

// Two agents on one display, each on a session bus of its own, as when a second login session
// shares the display: the display's selection lets one run, and the other says so on one line
// and leaves with 0, whichever started first. A killed holder lets the next one run.
TEST_F(PellumAgentProcessTest, OneAgentPerDisplayWhicheverSessionBusItIsOn) {
  XvfbServer server;
  SessionBus otherBus;
  auto onBus = [&](const SessionBus& bus) {
    return std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  };
  std::vector<std::unique_ptr<ChildProcess>> agents;
  agents.push_back(startAgent(server.display(), onBus(bus_)));
  agents.push_back(startAgent(server.display(), onBus(otherBus)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::unique_ptr<ChildProcess> running;
  for (auto& agent : agents) {
    if (agent->waitForExit(0.0) == std::nullopt) {
      ASSERT_EQ(running, nullptr) << "both agents run";
      running = std::move(agent);
      continue;
    }
    EXPECT_EQ(agent->waitForExit(0.0), 0) << agent->standardError();
    auto lines = linesOf(agent->standardError());
    ASSERT_EQ(lines.size(), 1u) << agent->standardError();
    EXPECT_NE(lines[0].find("Pellum already runs"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("_PELLUM_AGENT_S0"), std::string::npos) << lines[0];
  }
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->standardError().find("already runs"), std::string::npos)
      << running->standardError();
  running->sendSignal(SIGKILL);
  EXPECT_EQ(running->waitForExit(5.0), 128 + SIGKILL);
  for (const SessionBus* bus : {&otherBus, &bus_}) {
    auto next = startAgent(server.display(), onBus(*bus));
    EXPECT_EQ(next->waitForExit(1.5), std::nullopt) << next->standardError();
    EXPECT_EQ(next->standardError().find("already runs"), std::string::npos)
        << next->standardError();
    next->sendSignal(SIGTERM);
    EXPECT_EQ(next->waitForExit(10.0), 0) << next->standardError();
  }
}

}  // namespace
}  // namespace pellum::test
