/*
 * Writes the agent's settings as a property list and launches the agent. startAgent first gets
 * dbus-monitor listening on the given bus, then starts the program and looks for the announcement
 * in the monitor's captured output. The monitor ends when the function returns, while the agent
 * passes to the caller.
 */
#include "support/AgentLauncher.h"
#include "support/Eventually.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellum::test {

namespace {}  // namespace

void writeAgentDefaults(const std::string& folder, double secondsUntilActivated,
                        const std::vector<std::pair<std::string, int>>& integers) {
  std::ostringstream delay;
  // Under a global locale with a decimal comma, 0.5 would be written as 0,5, which is no real
  // number in a property list.
  delay.imbue(std::locale::classic());
  delay << secondsUntilActivated;
  std::string more;
  for (const auto& [key, value] : integers) {
    more += "\t<key>" + key + "</key>\n\t<integer>" + std::to_string(value) + "</integer>\n";
  }
  std::ofstream(folder + "/com.vantorel.pellum.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>secondsUntilActivated</key>\n"
         "\t<real>"
      << delay.str()
      << "</real>\n"
         "\t<key>playssound</key>\n"
         "\t<integer>0</integer>\n"
      << more
      << "</dict>\n"
         "</plist>\n";
}

std::unique_ptr<ChildProcess> startAgent(
    const std::string& busAddress,
    std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
  // Listening begins before the agent starts, or its announcement could pass unseen.
  ChildProcess monitor({{"dbus-monitor", "--address", busAddress,
                         "type='signal',interface='org.pellum.DistributedNotifications'"}});
  // A monitor gives up its name once it monitors.
  if (!eventually([&] { return monitor.standardOutput().find("NameLost") != std::string::npos; },
                  10.0)) {
    throw std::runtime_error("dbus-monitor did not come up: " + monitor.standardError());
  }
  ChildProcess::Options options;
  // The path after the script becomes $0, so the shell never parses it; exec keeps the shell's
  // pid, so signals sent to the child reach the agent itself.
  options.argv = {"sh", "-c", "ulimit -c 0 && exec \"$0\"",
                  std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg"};
  options.environment = std::move(environment);
  // The list may hold this name more than once, as the one from AgentDesktop::agentEnvironment
  // does. All go, so that the agent joins the very bus being monitored.
  std::erase_if(options.environment,
                [](const auto& entry) { return entry.first == "DBUS_SESSION_BUS_ADDRESS"; });
  options.environment.push_back({"DBUS_SESSION_BUS_ADDRESS", busAddress});
  auto agent = std::make_unique<ChildProcess>(options);
  // An agent that dies ends the wait early, so running() is asked again afterwards.
  bool announced = eventually(
      [&] {
        return monitor.standardOutput().find("KVX_PellumIsRunningNotification") !=
                   std::string::npos ||
               !agent->running();
      },
      10.0);
  if (!announced || !agent->running()) {
    throw std::runtime_error("the agent did not start: " + agent->standardError());
  }
  return agent;
}

}  // namespace pellum::test
