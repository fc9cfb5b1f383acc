// What the ring at the pointer costs the agent per press: the real Pellum_bg on Xvfb with a
// session bus and the GTK test client, no accessibility bus (so the press start asks nothing and
// the figure is the engine's own), the test hand holding the button still in the text view until
// the click comes, then letting go. It runs PRESSES presses with showsHoldProgress off and as many
// with it on, each with its own agent, and prints the agent's CPU time per press (from
// /proc/PID/schedstat) for both and the difference, which is what the ring adds: making its
// window, drawing it at each poll of the wait, and destroying it.
//
// Usage: hold-ring [PRESSES]      (built as build/bench/hold-ring; not run by the tests)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/AgentLauncher.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum::test;
namespace fs = std::filesystem;

constexpr double kDelay = 1.5;

// The process's CPU time so far, in milliseconds.
double cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long nanos = 0;
  in >> nanos;
  return static_cast<double>(nanos) / 1e6;
}

// CPU milliseconds of the agent per press, with the ring on or off.
double perPress(bool ring, int presses) {
  char pattern[] = "/tmp/pellum-bench-ring-XXXXXX";
  std::string folder = mkdtemp(pattern);
  fs::create_directories(folder + "/defaults");
  writeAgentDefaults(folder + "/defaults", kDelay, {{"showsHoldProgress", ring ? 1 : 0}});
  double result = -1;
  {
    XvfbServer server;
    SessionBus bus;
    GtkTestClient client(server.display(), {{"NO_AT_BRIDGE", "1"}});
    if (!client.waitUntilReady()) {
      std::fprintf(stderr, "hold-ring: the test client did not come up\n");
      return -1;
    }
    auto agent = startAgent(bus.address(), {{"DISPLAY", server.display()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"PELLUM_DEFAULTS_DIR", folder + "/defaults"},
                                            {"XDG_CONFIG_HOME", folder + "/config"}});
    TestHand hand(server.display());
    auto text = client.geometry("textview");
    hand.moveTo(text.x + 60, text.y + 40);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is not a press
    double before = cpuMillis(agent->pid());
    for (int i = 0; i < presses; ++i) {
      size_t from = client.lineCount();
      hand.press(1);
      client.waitForLine("popup textview", 10.0, from);
      hand.release(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    result = (cpuMillis(agent->pid()) - before) / presses;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int presses = argc > 1 ? std::atoi(argv[1]) : 20;
  if (presses <= 0) {
    std::fprintf(stderr, "usage: hold-ring [PRESSES]\n");
    return 2;
  }
  double off = perPress(false, presses);
  double on = perPress(true, presses);
  std::printf("Agent CPU per press (%d presses held %.1f s each, to the click and release)\n",
              presses, kDelay);
  std::printf("  ring off:   %.2f ms\n", off);
  std::printf("  ring on:    %.2f ms\n", on);
  std::printf("  the ring:   %.2f ms a press\n", on - off);
  return 0;
}
