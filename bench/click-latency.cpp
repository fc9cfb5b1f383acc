// How long after a press has outlasted its delay the client gets the secondary press: the real
// Pellum_bg on Xvfb with its session and accessibility buses, the GTK test client and the test
// hand. For each of 50 motionless presses in the text view (0.5 s delay) it takes, on
// CLOCK_MONOTONIC,
//   - the hand's press (once the server has it),
//   - the agent's own start of the press: its first sample that sees the button, found as the
//     first method call the agent sends on the session bus or the accessibility bus after the
//     hand's press (watched with dbus-monitor; a press with no such call within 60 ms of the
//     hand's has no such figure), and
//   - the client's "press textview 3" line, stamped by the client itself,
// and prints, from each start plus the delay to the client's line, the median, the 95th
// percentile and the worst. The agent's age of a press counts from its own sample; its first
// call comes 1-2 ms after it (the agent reads the pointer and the frontmost application first),
// so that figure is the agent's latency, short by those 1-2 ms. The one from the hand's press
// adds the wait for the next sample, up to one poll interval: what a user meets.
// The agent polls on a 40 ms grid. Each press comes after a pause drawn at random over two whole
// intervals (seeded; the seed is printed, and the spread of the waits for the agent's sample
// shows which phases were met). Aim: median under 25 ms, worst under 45 ms, from the agent's
// start. A press is acted on at the first sample at which it is strictly older than the delay:
// with 0.5 s (12.5 intervals of 40 ms, as the default 1.5 s is 37.5) that sample comes at an age
// of 0.52 s, so 20 ms of the agent's figure is the polling itself.
//
// Usage: click-latency [PRESSES [SEED]]  (built as build/bench/click-latency; not run by the tests)
// It starts its own Xvfb, buses, client and agent, and ends them by their ids.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "BusWatch.h"
#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

using pellum::test::eventually;
using pellum::test::eventuallyTurningGLib;

namespace {

using namespace pellum::test;
using Clock = std::chrono::steady_clock;

constexpr double kDelay = 0.5;

int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

unsigned buttonMask(Display* display) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned m = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &m);
  return m & (Button1Mask | Button2Mask | Button3Mask);
}

}  // namespace

int main(int argc, char** argv) {
  int presses = argc > 1 ? std::atoi(argv[1]) : 50;
  if (presses <= 0) presses = 50;
  unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  namespace fs = std::filesystem;

  char pattern[] = "/tmp/pellum-latency-XXXXXX";
  std::string folder = mkdtemp(pattern);
  writeAgentDefaults(folder, kDelay);
  std::vector<double> fromAgent, fromHand, waits;
  {
    XvfbServer server;
    SessionBus bus;
    AtSpiSession a11y(server.display(), bus.address());
    GtkTestClient client(server.display(), a11y.environment());
    if (!client.waitUntilReady()) {
      std::fprintf(stderr, "click-latency: the test client did not come up\n");
      return 1;
    }
    TestHand hand(server.display());
    pellum::bench::BusWatch sessionWatch(bus.address());
    pellum::bench::BusWatch a11yWatch(pellum::bench::accessibilityBusAddress(bus.address()));
    auto environment = a11y.environment();
    environment.push_back({"PELLUM_DEFAULTS_DIR", folder});
    environment.push_back({"XDG_CONFIG_HOME", folder + "/config"});
    auto agent = startAgent(bus.address(), environment);
    // The agent's first call after the hand's press, on either bus: the agent samples within one
    // poll interval of the press, scheduling aside.
    auto agentStart = [&](int64_t pressed) -> std::optional<int64_t> {
      std::optional<int64_t> first;
      for (auto* watch : {&sessionWatch, &a11yWatch}) {
        for (const auto& m : watch->sentBy(agent->pid())) {
          if (m.type == "mc" && m.micros >= pressed - 1000 && m.micros <= pressed + 60000 &&
              (!first || m.micros < *first)) {
            first = m.micros;
          }
        }
      }
      return first;
    };

    auto text = client.geometry("textview");
    std::printf(
        "click-latency: %d presses, delay %.2f s, the agent polls every 40 ms, pauses before the "
        "presses drawn over 80 ms with seed %u\n",
        presses, kDelay, seed);
    std::printf("  press   from the agent's start (ms)   from the hand's press (ms)\n");
    // Press 0 warms the agent up (its first look at the frontmost application, libatspi's set-up)
    // and is shown but not counted.
    // Each press lands at a random phase of the agent's 40 ms poll: a fixed pause after the last
    // one would put every press at the same point of the cycle and read one latency only.
    std::mt19937 phases(seed);
    std::uniform_int_distribution<int> pause(0, 79'999);
    for (int i = 0; i <= presses; ++i) {
      // Spots apart, so that nothing of the last menu is under the next press.
      int x = text.x + 60 + (i % 5) * 40, y = text.y + 40 + (i % 3) * 30;
      hand.moveTo(x, y);
      std::this_thread::sleep_for(std::chrono::microseconds(20'000 + pause(phases)));
      size_t from = client.lineCount();
      hand.press(1);
      int64_t pressed = monotonicMicros();
      auto line = client.waitForLine("press textview 3", 5.0, from);
      if (!line) {
        std::fprintf(stderr, "click-latency: no secondary press %d\n", i);
        return 1;
      }
      double handMs = (line->micros - pressed) / 1000.0 - kDelay * 1000;
      if (i > 0) fromHand.push_back(handMs);
      // The monitors have printed the call by the time the client has the secondary press.
      std::optional<int64_t> started = agentStart(pressed);
      const char* label = i > 0 ? "" : " (warm-up)";
      if (started) {
        double agentMs = (line->micros - *started) / 1000.0 - kDelay * 1000;
        if (i > 0) {
          fromAgent.push_back(agentMs);
          waits.push_back((*started - pressed) / 1000.0);
        }
        std::printf("  %5d   %27.1f   %26.1f%s\n", i, agentMs, handMs, label);
      } else {
        std::printf("  %5d   %27s   %26.1f%s\n", i, "(no press-start call seen)", handMs, label);
      }
      // Out of the menu before the next press.
      client.waitForLine("menu ", 5.0, from);
      hand.release(1);
      eventually([&] { return buttonMask(hand.display()) == 0; }, 5.0);
      hand.keyDown("Escape");
      hand.keyUp("Escape");
      client.waitForLine("menu closed", 5.0, from);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    agent->stop();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  using pellum::bench::spreadOf;
  if (!fromAgent.empty()) {
    auto w = spreadOf(waits);
    std::printf(
        "the agent's first call after the hand's press: %.1f to %.1f ms later, median %.1f (the "
        "phases of the poll the presses met)\n",
        *std::min_element(waits.begin(), waits.end()), w.worst, w.median);
    auto f = spreadOf(fromAgent);
    std::printf(
        "from the agent's start of the press + delay: median %.1f ms, 95th percentile %.1f ms, "
        "worst %.1f ms (%zu presses; aim: median < 25, worst < 45)\n",
        f.median, f.p95, f.worst, fromAgent.size());
  }
  auto h = spreadOf(fromHand);
  std::printf(
      "from the hand's press + delay:               median %.1f ms, 95th percentile %.1f ms, "
      "worst %.1f ms (%zu presses)\n",
      h.median, h.p95, h.worst, fromHand.size());
  return 0;
}
