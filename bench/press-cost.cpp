// What a press costs, beside mousetweaks's simulated secondary click on the same presses: the
// real Pellum_bg, then `mousetweaks --ssc` (Debian's mousetweaks package; the bench says so and
// goes on without it when it is missing), each alone on the same desktop (Xvfb, a session bus,
// the accessibility bus, the GTK 3 test client with its bridge on), each measured over the same
// presses by the test hand:
//   - PRESSES short presses of 60 ms in the text, 450 ms apart (past the double-click time);
//   - PRESSES presses on the client's button, which Pellum refuses: from the hand's press to the
//     client's "press button 1" (the press handed on), median and worst.
// For each kind it prints, per press: the daemon's CPU (all its threads, from the scheduler's
// nanosecond count, less what it spends idle over as long), its context switches (voluntary and
// not, all threads, less idle), the messages it sent through the session and accessibility buses
// (libatspi's direct connections to applications pass no bus), and the client's CPU.
//
// Usage: press-cost [PRESSES]      (built as build/bench/press-cost; not run by the tests)
// It starts its own Xvfb, buses, client and daemons, and ends them by their ids.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BusWatch.h"
#include "support/AgentDesktop.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/TestHand.h"

namespace {

using namespace pellum;
using namespace pellum::test;
using Clock = std::chrono::steady_clock;

constexpr int kHeldMs = 60;
constexpr int kApartMs = 450;

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// Voluntary and involuntary context switches of a process's live threads so far.
double contextSwitches(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  double total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atof(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  closedir(dir);
  return total;
}

struct Counters {
  double cpuMs, switches, clientCpuMs, atMs;
  static Counters of(pid_t daemon, pid_t client) {
    return {bench::cpuMilliseconds(daemon), contextSwitches(daemon), bench::cpuMilliseconds(client),
            nowMs()};
  }
};

struct Row {
  double cpuMs = 0, switches = 0, messages = 0, clientCpuMs = 0;
  std::vector<double> handedOnMs;  // refused presses: hand's press to the client's press
};

class Bench {
 public:
  Bench(AgentDesktop& d, bench::BusWatch& session, bench::BusWatch& a11y)
      : desktop_(d), session_(session), a11y_(a11y) {}

  // The daemon's figures per press, idle spending taken off.
  Row measure(pid_t daemon, bool onButton, int presses) {
    pid_t client = desktop_.client.process().pid();
    auto target = desktop_.client.geometry(onButton ? "button" : "textview");
    desktop_.hand.moveTo(target.centerX(), target.centerY());
    pause(1000);  // what the motion started is over
    // Idle, as long as the presses will take.
    Counters idleFrom = Counters::of(daemon, client);
    pause(std::min(10'000, presses * (kHeldMs + kApartMs)));
    Counters idleTo = Counters::of(daemon, client);
    double idleMs = idleTo.atMs - idleFrom.atMs;

    size_t sessionMark = session_.mark(), a11yMark = a11y_.mark();
    Row row;
    Counters from = Counters::of(daemon, client);
    for (int i = 0; i < presses; ++i) {
      size_t line = desktop_.client.lineCount();
      double pressed = nowMs();
      desktop_.hand.press(1);
      if (onButton) {
        auto p = desktop_.client.waitForLine("press button 1", 5.0, line);
        // The client stamps its lines on CLOCK_MONOTONIC, steady_clock's clock here.
        if (p) row.handedOnMs.push_back(double(p->micros) / 1000.0 - pressed);
      }
      pause(std::max(0, kHeldMs - int(nowMs() - pressed)));
      desktop_.hand.release(1);
      pause(kApartMs);
    }
    Counters to = Counters::of(daemon, client);
    pause(300);  // the monitors print what they have seen
    double spentMs = to.atMs - from.atMs;
    auto idleShare = [&](double idleTotal) { return idleTotal / idleMs * spentMs; };
    row.cpuMs = (to.cpuMs - from.cpuMs - idleShare(idleTo.cpuMs - idleFrom.cpuMs)) / presses;
    row.switches =
        (to.switches - from.switches - idleShare(idleTo.switches - idleFrom.switches)) / presses;
    row.clientCpuMs =
        (to.clientCpuMs - from.clientCpuMs - idleShare(idleTo.clientCpuMs - idleFrom.clientCpuMs)) /
        presses;
    row.messages = double(session_.sentBy(daemon, sessionMark).size() +
                          a11y_.sentBy(daemon, a11yMark).size()) /
                   presses;
    return row;
  }

 private:
  AgentDesktop& desktop_;
  bench::BusWatch& session_;
  bench::BusWatch& a11y_;
};

void printRow(const char* daemon, const char* kind, const Row& r) {
  char handedOn[48] = "-";
  if (!r.handedOnMs.empty()) {
    bench::Spread s = bench::spreadOf(r.handedOnMs);
    std::snprintf(handedOn, sizeof handedOn, "%.1f / %.1f", s.median, s.worst);
  }
  std::printf("%-12s %-22s %9.2f %9.1f %9.1f %10.2f %16s\n", daemon, kind, r.cpuMs, r.switches,
              r.messages, r.clientCpuMs, handedOn);
  std::fflush(stdout);
}

bool haveMousetweaks() {
  return std::system("command -v mousetweaks >/dev/null 2>&1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  AgentDesktop desktop("press-cost", 1.5);
  bench::BusWatch session(desktop.bus.address());
  bench::BusWatch a11y(bench::accessibilityBusAddress(desktop.bus.address()));
  Bench bench(desktop, session, a11y);

  std::printf(
      "press cost, %d presses of %d ms each kind, per press (idle spending taken off)\n"
      "  cpu       the daemon's CPU, ms      switches  its context switches\n"
      "  messages  what it sent on the session and accessibility buses\n"
      "  client    the GTK 3 client's CPU, ms\n"
      "  handed on a refused press: the hand's press to the client's press, median / worst ms\n",
      presses, kHeldMs);
  std::printf("%-12s %-22s %9s %9s %9s %10s %16s\n", "daemon", "presses", "cpu", "switches",
              "messages", "client", "handed on");

  struct Kind {
    const char* name;
    bool onButton;
  };
  const Kind kinds[] = {{"short, in the text", false}, {"on the button", true}};

  desktop.agent = desktop.startAgent();
  for (const Kind& k : kinds) {
    printRow("Pellum", k.name, bench.measure(desktop.agent->pid(), k.onButton, presses));
  }
  desktop.agent->stop();
  desktop.agent.reset();

  if (!haveMousetweaks()) {
    std::printf("%-12s (not installed: apt-get install mousetweaks)\n", "mousetweaks");
    return 0;
  }
  ChildProcess::Options options;
  options.argv = {"mousetweaks", "--ssc", "--ssc-time=1.5"};
  options.environment = desktop.agentEnvironment();
  options.environment.push_back({"DISPLAY", desktop.server.display()});
  options.environment.push_back({"GDK_BACKEND", "x11"});
  options.environment.push_back({"GSETTINGS_BACKEND", "memory"});
  options.environment.push_back({"HOME", desktop.folder});
  ChildProcess mousetweaks(options);
  pause(2000);  // it has joined the session and set itself up
  if (!mousetweaks.running()) {
    std::printf("%-12s (ended at its start: %s)\n", "mousetweaks",
                mousetweaks.standardError().c_str());
    return 0;
  }
  for (const Kind& k : kinds) {
    printRow("mousetweaks", k.name, bench.measure(mousetweaks.pid(), k.onButton, presses));
  }
  return 0;
}
