// What a big settings file costs the agent: the real Pellum_bg on Xvfb and a private session
// bus, started with each file below as its settings domain. For each it prints the agent's peak
// resident memory (VmHWM) once it has announced itself, its resident memory then (VmRSS), and
// the time from its start to its announcement; the median of RUNS starts each. The files:
//   - the usual settings (a few keys and the default list of excluded applications);
//   - 10,000 excluded applications;
//   - one string just under 4 MiB, the most that a settings file may take;
//   - 65,529 <true/> in an array: with the other keys, the most values a list may hold;
//   - 56 MB of <true/> (what a file under the old 64 MiB limit could hold);
//   - 130 bytes of a binary list that stands for four million values.
//
// Usage: settings-size [RUNS] [AGENT]   (built as build/bench/settings-size; prints only)
// AGENT is a Pellum_bg executable, the build's own when not given (another build's, to compare).
// It starts its own Xvfb and bus, and ends them by their ids.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/BinaryLists.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>secondsUntilActivated</key>\n\t<real>1.5</real>\n"
    "\t<key>playssound</key>\n\t<integer>0</integer>\n";
const char* kFooter = "</dict>\n</plist>\n";

std::string ignoredApps(int count) {
  std::string out = std::string(kHeader) + "\t<key>QM.pellum.ignoredApps</key>\n\t<array>\n";
  for (int i = 0; i < count; ++i) {
    out += "\t\t<string>org.example.Application" + std::to_string(i) + "</string>\n";
  }
  return out + "\t</array>\n" + kFooter;
}

std::string trues(size_t count) {
  std::string out = std::string(kHeader) + "\t<key>many</key>\n\t<array>\n";
  out.reserve(out.size() + count * 7 + 64);
  for (size_t i = 0; i < count; ++i) out += "<true/>";
  return out + "\n\t</array>\n" + kFooter;
}

struct Case {
  const char* name;
  std::function<std::string()> make;
};

// A field of /proc/PID/status, in kB.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct Figures {
  double startMs = -1;
  long peakKb = -1, residentKb = -1;
  bool refused = false;
};

Figures runOnce(const std::string& agent, const XvfbServer& server, const SessionBus& bus,
                const std::string& folder) {
  ChildProcess monitor({{"dbus-monitor", "--address", bus.address(),
                         "type='signal',interface='org.pellum.DistributedNotifications'"}});
  eventually([&] { return monitor.standardOutput().find("NameLost") != std::string::npos; }, 10.0);
  ChildProcess::Options options;
  options.argv = {agent};
  options.environment = {{"DISPLAY", server.display()},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"PELLUM_DEFAULTS_DIR", folder},
                         {"AT_SPI_BUS_ADDRESS", std::nullopt}};
  auto start = Clock::now();
  ChildProcess process(options);
  Figures f;
  bool announced = eventually(
      [&] {
        return monitor.standardOutput().find("KVX_PellumIsRunningNotification") !=
                   std::string::npos ||
               !process.running();
      },
      60.0);
  if (announced && process.running()) {
    f.startMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    f.peakKb = statusKb(process.pid(), "VmHWM");
    f.residentKb = statusKb(process.pid(), "VmRSS");
  }
  process.stop();
  f.refused = process.standardError().find("was not read") != std::string::npos;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string agent =
      argc > 2 ? argv[2] : std::string(PELLUM_AGENT_BUNDLE) + "/Contents/MacOS/Pellum_bg";
  const std::vector<Case> cases = {
      {"usual settings", [] { return ignoredApps(8); }},
      {"10,000 excluded applications", [] { return ignoredApps(10000); }},
      {"one string of 4 MiB - 4 KiB",
       [] {
         return std::string(kHeader) + "\t<key>padding</key>\n\t<string>" +
                std::string((4 << 20) - 4096, 'x') + "</string>\n" + kFooter;
       }},
      {"65,529 <true/>: 65,536 values in all", [] { return trues(65529); }},
      {"56 MB of <true/>", [] { return trues(8'000'000); }},
      {"130-byte binary list of 4M values", [] { return doublingBinaryList(22); }},
  };

  XvfbServer server;
  SessionBus bus;
  char name[] = "/tmp/pellum-settings-size-XXXXXX";
  std::string root = mkdtemp(name);
  std::printf("agent: %s, median of %d starts\n", agent.c_str(), runs);
  std::printf("%-36s %10s %12s %12s %12s  %s\n", "settings file", "bytes", "start ms",
              "peak RSS MB", "RSS MB", "");
  for (const Case& c : cases) {
    std::string bytes = c.make();
    std::vector<double> start, peak, resident;
    bool refused = false;
    for (int run = 0; run < runs; ++run) {
      // A fresh folder each time: a refused file is set aside by the agent's first write.
      std::string folder = root + "/" + std::to_string(run);
      fs::remove_all(folder);
      fs::create_directories(folder);
      std::ofstream(folder + "/com.vantorel.pellum.plist", std::ios::binary) << bytes;
      Figures f = runOnce(agent, server, bus, folder);
      start.push_back(f.startMs);
      peak.push_back(f.peakKb / 1024.0);
      resident.push_back(f.residentKb / 1024.0);
      refused = refused || f.refused;
    }
    std::printf("%-36s %10zu %12.1f %12.1f %12.1f  %s\n", c.name, bytes.size(), median(start),
                median(peak), median(resident), refused ? "refused, said in the log" : "");
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
