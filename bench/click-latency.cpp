// How long after a press has outlasted its delay the client gets the secondary press: the real
// Pellum_bg on Xvfb with its session and accessibility buses, the GTK test client and the test
// hand. For each of 20 motionless presses in the text view (0.5 s delay) it takes, on
// CLOCK_MONOTONIC,
//   - the hand's press (once the server has it),
//   - the agent's own start of the press: its first sample that sees the button, found as its
//     first accessibility call of the press (the press-start queries, over the accessibility
//     bus, watched with dbus-monitor; a press whose call does not show within 60 ms of the
//     hand's, as when libatspi answers from its cache, has no such figure), and
//   - the client's "press textview 3" line, stamped by the client itself,
// and prints, from each start plus the delay to the client's line, the median and the worst.
// The agent's age of a press counts from its own start, so that figure is the agent's latency;
// the one from the hand's press adds the wait for the next sample, up to one poll interval.
// Aim: the agent's latency within one poll interval (40 ms) plus 5 ms. With a 0.5 s delay the
// first sample past the delay comes at an age of 0.52 s (12.5 intervals), so 20 ms of it is the
// polling itself.
//
// Usage: click-latency [PRESSES]      (built as build/bench/click-latency; not run by the tests)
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentLauncher.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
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

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in microseconds: dbus-monitor stamps with the former.
int64_t realtimeOffset() {
  int64_t best = INT64_MAX, offset = 0;
  for (int i = 0; i < 20; ++i) {
    timespec a, r, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t ma = a.tv_sec * 1000000LL + a.tv_nsec / 1000;
    int64_t mb = b.tv_sec * 1000000LL + b.tv_nsec / 1000;
    if (mb - ma < best) {
      best = mb - ma;
      offset = r.tv_sec * 1000000LL + r.tv_nsec / 1000 - (ma + mb) / 2;
    }
  }
  return offset;
}

std::string rootProperty(Display* display, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                         4096, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr) {
    value.assign(reinterpret_cast<char*>(data), items);
  }
  if (data != nullptr) XFree(data);
  return value;
}

unsigned buttonMask(Display* display) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned m = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &m);
  return m & (Button1Mask | Button2Mask | Button3Mask);
}

// The monotonic time of every method call that dbus-monitor printed, in order.
std::vector<int64_t> methodCallTimes(const std::string& output, int64_t offset) {
  std::vector<int64_t> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("method call time=")) continue;
    std::string stamp = line.substr(17, line.find(' ', 17) - 17);
    size_t dot = stamp.find('.');
    if (dot == std::string::npos) continue;
    std::string fraction = (stamp.substr(dot + 1) + "000000").substr(0, 6);
    int64_t real = std::stoll(stamp.substr(0, dot)) * 1000000LL + std::stoll(fraction);
    times.push_back(real - offset);
  }
  return times;
}

struct Figures {
  double median, worst;
};
Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int presses = argc > 1 ? std::atoi(argv[1]) : 20;
  if (presses <= 0) presses = 20;
  namespace fs = std::filesystem;

  char pattern[] = "/tmp/pellum-latency-XXXXXX";
  std::string folder = mkdtemp(pattern);
  writeAgentDefaults(folder, kDelay);
  std::vector<double> fromAgent, fromHand;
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
    std::string a11yBus = rootProperty(hand.display(), "AT_SPI_BUS");
    ChildProcess monitor({{"dbus-monitor", "--address", a11yBus, "type='method_call'"}});
    if (!eventually([&] { return monitor.standardOutput().find("NameLost") != std::string::npos; },
                    10.0)) {
      std::fprintf(stderr, "click-latency: cannot watch the accessibility bus\n");
      return 1;
    }
    auto environment = a11y.environment();
    environment.push_back({"PELLUM_DEFAULTS_DIR", folder});
    environment.push_back({"XDG_CONFIG_HOME", folder + "/config"});
    auto agent = startAgent(bus.address(), environment);
    const int64_t offset = realtimeOffset();

    auto text = client.geometry("textview");
    std::printf("click-latency: %d presses, delay %.2f s, the agent polls every 40 ms\n", presses,
                kDelay);
    std::printf("  press   from the agent's start (ms)   from the hand's press (ms)\n");
    for (int i = 0; i < presses; ++i) {
      // Spots apart, so that nothing of the last menu is under the next press.
      int x = text.x + 60 + (i % 5) * 40, y = text.y + 40 + (i % 3) * 30;
      hand.moveTo(x, y);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      size_t from = client.lineCount();
      hand.press(1);
      int64_t pressed = monotonicMicros();
      auto line = client.waitForLine("press textview 3", 5.0, from);
      if (!line) {
        std::fprintf(stderr, "click-latency: no secondary press %d\n", i + 1);
        return 1;
      }
      double handMs = (line->micros - pressed) / 1000.0 - kDelay * 1000;
      fromHand.push_back(handMs);
      std::optional<int64_t> started;
      for (int64_t t : methodCallTimes(monitor.standardOutput(), offset)) {
        // The agent samples within one poll interval of the press, scheduling aside.
        if (t >= pressed - 1000 && t <= pressed + 60000) {
          started = t;
          break;
        }
      }
      if (started) {
        fromAgent.push_back((line->micros - *started) / 1000.0 - kDelay * 1000);
        std::printf("  %5d   %27.1f   %26.1f\n", i + 1, fromAgent.back(), handMs);
      } else {
        std::printf("  %5d   %27s   %26.1f\n", i + 1, "(no press-start call seen)", handMs);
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

  if (!fromAgent.empty()) {
    Figures f = figures(fromAgent);
    std::printf(
        "from the agent's start of the press + delay: median %.1f ms, worst %.1f ms (%zu)\n",
        f.median, f.worst, fromAgent.size());
  }
  Figures h = figures(fromHand);
  std::printf("from the hand's press + delay:               median %.1f ms, worst %.1f ms (%zu)\n",
              h.median, h.worst, fromHand.size());
  return 0;
}
