/*
 * Builds a throwaway desktop for one test and tears it down again. The servers, client and hand
 * are members, brought up in declaration order before the constructor body writes the settings;
 * starting the agent is left to the caller.
 */
#include "support/AgentDesktop.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "support/AgentLauncher.h"

namespace pellum::test {

namespace fs = std::filesystem;

AgentDesktop::AgentDesktop(const std::string& what, double secondsUntilActivated,
                           const std::vector<std::pair<std::string, int>>& integers) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("pellum-" + what + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  folder = pattern;
  fs::create_directories(folder + "/defaults");
  writeAgentDefaults(folder + "/defaults", secondsUntilActivated, integers);
  if (!client.waitUntilReady()) {
    throw std::runtime_error("the test client did not come up: " +
                             client.process().standardError());
  }
}

AgentDesktop::~AgentDesktop() {
  hand.releaseAll();
  // Goes before the folder that holds its settings; the display and buses outlive this body, as
  // members are destroyed after it.
  agent.reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

AtSpiSession::Environment AgentDesktop::agentEnvironment() const {
  auto environment = a11y.environment();
  environment.push_back({"PELLUM_DEFAULTS_DIR", folder + "/defaults"});
  environment.push_back({"XDG_CONFIG_HOME", folder + "/config"});
  environment.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.address()});
  return environment;
}

std::unique_ptr<ChildProcess> AgentDesktop::startAgent() const {
  // Without test:: the name would find this member, not the free function.
  return test::startAgent(bus.address(), agentEnvironment());
}

}  // namespace pellum::test
