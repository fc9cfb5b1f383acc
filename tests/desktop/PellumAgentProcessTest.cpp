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

#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

const std::string kAgent = std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg";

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
    char pattern[] = "/tmp/pellum-config-XXXXXX";
    configHome_ = mkdtemp(pattern);
  }
  ~PellumAgentProcessTest() override { std::filesystem::remove_all(configHome_); }

  // The agent with its own settings folder and session bus, on `display` (none: unset).
  std::unique_ptr<ChildProcess> startAgent(std::optional<std::string> display) {
    ChildProcess::Options options;
    options.argv = {kAgent};
    options.environment = {{"DISPLAY", display},
                           {"XDG_CONFIG_HOME", configHome_},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    return std::make_unique<ChildProcess>(options);
  }

  DBusSession bus_;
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
  // No server has this display, so connecting is refused.
  std::string absent = ":";
  for (int n = 990;; ++n) {
    struct stat st;
    if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0) {
      absent += std::to_string(n);
      break;
    }
  }
  struct Case {
    std::optional<std::string> display;
    std::string named;
  };
  for (const Case& c : {Case{std::nullopt, "DISPLAY is not set"},
                        Case{absent, "cannot open the X display \"" + absent + "\""}}) {
    SCOPED_TRACE(c.named);
    auto agent = startAgent(c.display);
    EXPECT_EQ(agent->waitForExit(10.0), 1);
    auto lines = linesOf(agent->standardError());
    ASSERT_EQ(lines.size(), 1u) << agent->standardError();
    EXPECT_NE(lines[0].find("Pellum_bg: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
  }
}

TEST_F(PellumAgentProcessTest, LeavesAtOnceWhenTheServerGoes) {
  XvfbServer server;
  auto agent = startAgent(server.display());
  ASSERT_EQ(agent->waitForExit(1.0), std::nullopt) << agent->standardError();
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

}  // namespace
}  // namespace pellum::test
