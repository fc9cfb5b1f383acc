// How long the preferences window takes to come up knowing the agent's state: from starting
// pellum-preferences with the pane bundle (on Xvfb, with a private session bus, its
// accessibility bus and the real agent already running) until its "Stop" button shows in the
// accessibility tree, which it does once the agent has answered the status request. Prints the
// median and worst of 10 (aim: median under 500 ms). The tree is looked at every 5 ms.
//
// Usage: pane-startup [RUNS]   (built as build/bench/pane-startup; prints only)

#include <atspi/atspi.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/AtSpiTree.h"
#include "support/ChildProcess.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pellum::test;

const std::string kHost = std::string(PELLUM_BINARY_DIR) + "/bin/pellum-preferences";
const std::string kPane = std::string(PELLUM_BINARY_DIR) + "/Pellum.prefPane";

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  XvfbServer x;
  SessionBus bus;
  AtSpiSession a11y(x.display(), bus.address());
  x.exportDisplay();
  bus.exportAddress();
  a11y.exportEnvironment();
  atspi_init();

  fs::path config = fs::temp_directory_path() / ("pellum-pane-startup-" + std::to_string(getpid()));
  fs::create_directories(config / "pellum/defaults");
  // A known version, so that the pane does not take this for an update and restart the agent.
  std::ofstream(config / "pellum/defaults/com.vantorel.pellum.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>secondsUntilActivated</key><real>1.5</real>"
         "<key>playssound</key><integer>0</integer>"
         "<key>currentVersion</key><string>" PELLUM_VERSION "</string></dict></plist>\n";
  auto environment = a11y.environment();
  environment.emplace_back("XDG_CONFIG_HOME", config.string());
  environment.emplace_back("PELLUM_DEFAULTS_DIR", (config / "pellum/defaults").string());
  auto agent = startAgent(bus.address(), environment);

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    ChildProcess::Options options;
    options.argv = {kHost, kPane};
    options.environment = environment;
    auto start = Clock::now();
    ChildProcess host(options);
    AtspiAccessible* app = nullptr;
    AtspiAccessible* stop = nullptr;
    while (stop == nullptr && host.running() && Clock::now() - start < std::chrono::seconds(30)) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (app == nullptr) app = applicationOfProcess(host.pid());
      if (app != nullptr) stop = findAccessible(app, ATSPI_ROLE_PUSH_BUTTON, "Stop");
      if (stop == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (stop == nullptr) {
      std::fprintf(stderr, "pane-startup: no Stop button after %.0f ms: %s\n", ms,
                   host.standardError().c_str());
      return 1;
    }
    times.push_back(ms);
    g_object_unref(stop);
    g_object_unref(app);
    host.stop();
  }
  agent->stop();
  fs::remove_all(config);
  std::sort(times.begin(), times.end());
  std::printf("pane start-up to \"Stop\" shown through AT-SPI, agent running (%d runs)\n", runs);
  std::printf("  median %.1f ms, best %.1f ms, worst %.1f ms   (aim: median under 500 ms)\n",
              times[times.size() / 2], times.front(), times.back());
  return 0;
}
