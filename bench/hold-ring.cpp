// What the ring at the pointer costs the agent per press: the real Pellum_bg on Xvfb with a
// session bus and the GTK test client, no accessibility bus (so the press start asks nothing and
// the figure is the engine's own), the test hand holding the button still in the text view until
// the click comes, then letting go. It runs PRESSES presses with showsHoldProgress off and as many
// with it on, each with its own agent, and prints the agent's CPU time per press (from
// /proc/PID/schedstat) for both and the difference, which is what the ring adds: making its
// window, drawing it at each poll of the wait, and destroying it. On a loaded machine that
// difference is within the noise of the two runs, so it also times the ring alone, in this
// process on its own Xvfb: a press's worth of it (made, 33 redraws as over a 1.5 s wait, gone),
// 100 times, in this process's CPU time.
//
// Usage: hold-ring [PRESSES]      (built as build/bench/hold-ring; not run by the tests)

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/HoldRing.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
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

double processCpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU milliseconds of one press's ring, drawn here; the first, which loads cairo, apart.
std::pair<double, double> ringAlone(int rings) {
  XvfbServer server;
  server.exportDisplay();
  auto session = pellum::lnx::X11Session::open("hold-ring", nullptr);
  if (!session) return {-1, -1};
  pellum::lnx::X11ScreenService screens(*session);
  pellum::lnx::HoldRing ring(*session, screens);
  auto onePress = [&] {
    for (int poll = 0; poll <= 32; ++poll)
      ring.show({300, static_cast<int16_t>(400 + poll % 3)}, static_cast<float>(poll) / 32);
    ring.hide();
  };
  double start = processCpuMillis();
  onePress();
  double first = processCpuMillis() - start;
  start = processCpuMillis();
  for (int i = 0; i < rings; ++i) onePress();
  double each = (processCpuMillis() - start) / rings;
  session->sync();
  return {first, each};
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
  auto [first, each] = ringAlone(100);
  std::printf("The ring alone, in this process (made, 33 redraws, gone)\n");
  std::printf("  first:      %.2f ms (cairo loaded)\n", first);
  std::printf("  then:       %.3f ms a press\n", each);
  return 0;
}
