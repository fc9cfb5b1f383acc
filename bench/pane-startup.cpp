// How long the preferences window takes to come up knowing the agent's state: from starting
// pellum-preferences with the pane bundle (on Xvfb, with a private session bus, its
// accessibility bus and the real agent already running) until its "Stop" button shows in the
// accessibility tree, which it does once the agent has answered the status request. Prints the
// median and worst of 10 (aim: median under 500 ms). The tree is looked at every 5 ms.
//
// Then the same with big or odd lists of excluded applications, which another program can plant
// ("Pick a window" stores any window's class): 10,000 names, and one name of 100,000 characters
// with a few of several lines. For each: the time to "Stop", whether the window still runs a
// second later, and how long it takes to end on SIGTERM (aim: under 500 ms to "Stop" with
// 10,000 names, and no crash).
//
// Usage: pane-startup [RUNS]   (built as build/bench/pane-startup; prints only)

#include <atspi/atspi.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// The widget of role and name, not looking inside lists: a list of 10,000 rows would cost the
// search itself seconds.
AtspiAccessible* findOutsideLists(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  if (root == nullptr) return nullptr;
  AtspiRole r = atspi_accessible_get_role(root, nullptr);
  if (r == role) {
    gchar* n = atspi_accessible_get_name(root, nullptr);
    bool match = n != nullptr && name == n;
    g_free(n);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(root));
  }
  if (r == ATSPI_ROLE_LIST_BOX || r == ATSPI_ROLE_LIST || r == ATSPI_ROLE_TABLE ||
      r == ATSPI_ROLE_TREE_TABLE || r == ATSPI_ROLE_TREE) {
    return nullptr;
  }
  int count = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
    AtspiAccessible* found = findOutsideLists(child, role, name);
    if (child != nullptr) g_object_unref(child);
    if (found != nullptr) return found;
  }
  return nullptr;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

void writeSettings(const fs::path& config, const std::vector<std::string>& ignored) {
  std::ofstream out(config / "pellum/defaults/com.vantorel.pellum.plist");
  // A known version, so that the pane does not take this for an update and restart the agent.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>secondsUntilActivated</key><real>1.5</real>"
         "<key>playssound</key><integer>0</integer>"
         "<key>currentVersion</key><string>" PELLUM_VERSION "</string>";
  if (!ignored.empty()) {
    out << "<key>QM.pellum.ignoredApps</key><array>";
    for (const std::string& name : ignored) out << "<string>" << xmlEscaped(name) << "</string>";
    out << "</array>";
  }
  out << "</dict></plist>\n";
}

// Starts the window and answers the milliseconds until "Stop" shows, or a negative number when
// it does not within 30 s; the window is left running in host.
double timeToStop(const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                  std::unique_ptr<ChildProcess>& host) {
  ChildProcess::Options options;
  options.argv = {kHost, kPane};
  options.environment = env;
  auto start = Clock::now();
  host = std::make_unique<ChildProcess>(options);
  AtspiAccessible* app = nullptr;
  AtspiAccessible* stop = nullptr;
  while (stop == nullptr && host->running() && Clock::now() - start < std::chrono::seconds(30)) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (app == nullptr) app = applicationOfProcess(host->pid());
    if (app != nullptr) stop = findOutsideLists(app, ATSPI_ROLE_PUSH_BUTTON, "Stop");
    if (stop == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (app != nullptr) g_object_unref(app);
  if (stop == nullptr) return -1;
  g_object_unref(stop);
  return ms;
}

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
  writeSettings(config, {});
  auto environment = a11y.environment();
  environment.emplace_back("XDG_CONFIG_HOME", config.string());
  environment.emplace_back("PELLUM_DEFAULTS_DIR", (config / "pellum/defaults").string());
  auto agent = startAgent(bus.address(), environment);

  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::unique_ptr<ChildProcess> host;
    double ms = timeToStop(environment, host);
    if (ms < 0) {
      std::fprintf(stderr, "pane-startup: no Stop button after 30 s: %s\n",
                   host->standardError().c_str());
      return 1;
    }
    times.push_back(ms);
    host->stop();
  }
  std::sort(times.begin(), times.end());
  std::printf("pane start-up to \"Stop\" shown through AT-SPI, agent running (%d runs)\n", runs);
  std::printf("  median %.1f ms, best %.1f ms, worst %.1f ms   (aim: median under 500 ms)\n",
              times[times.size() / 2], times.front(), times.back());

  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("Application" + std::to_string(i));
  std::vector<std::string> odd = {std::string(100000, 'W'), "two\nlines", "three\nlines\nhere",
                                  "tab\there", "Mousepad"};
  struct List {
    const char* what;
    std::vector<std::string> names;
  };
  for (const List& list : {List{"10,000 excluded applications", many},
                           List{"one name of 100,000 characters and multi-line names", odd}}) {
    writeSettings(config, list.names);
    std::printf("with %s (3 runs):\n", list.what);
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<ChildProcess> host;
      double ms = timeToStop(environment, host);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bool alive = host->running();
      auto asked = Clock::now();
      host->sendSignal(SIGTERM);
      auto status = host->waitForExit(30);
      double endMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (ms < 0) {
        std::printf("  run %d: no \"Stop\" within 30 s; %s\n", i + 1,
                    alive ? "still running" : "the window had ended");
      } else {
        std::printf(
            "  run %d: \"Stop\" after %.1f ms; %s; SIGTERM ended it in %.1f ms (status %s)\n",
            i + 1, ms, alive ? "running 1 s later" : "ENDED within 1 s", endMs,
            status ? std::to_string(*status).c_str() : "none");
      }
      if (!alive || ms < 0) {
        std::string err = host->standardError();
        std::printf("    its standard error: %s\n", err.substr(0, 300).c_str());
      }
    }
  }
  agent->stop();
  fs::remove_all(config);
  return 0;
}
