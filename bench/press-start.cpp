// What the accessibility queries of one press start cost on a real desktop: the question about
// the element under the pointer (its lineage test and its rectangle), asked through the system's
// own inspector on AT-SPI with a reply, as the agent asks it (the window system first). For each
// case: the time to the answer (median, worst, first), the worst time the call itself took
// before returning (what the press start costs the agent's poll), the longest turn of the main
// loop while the answer was awaited (how late a poll could be), the presses refused (an answer
// that says so, or none within 1.75 s, the default delay and the wait past it), and the median
// number of questions the backend sent to other processes for one press. Over the
// GTK test client's text view with 50, 500 and 5000 extra buttons; over the text view and the
// button of the GTK 4 and Qt 5 clients (where they are built); over the GTK 3 text view with a hung
// (SIGSTOPped) client elsewhere on the screen; and over the hung client itself, whose first press
// waits for the time-out.
//
// Usage: press-start [RUNS]      (built as build/bench/press-start; not run by the tests)
// It starts its own Xvfb, session bus and accessibility bus, and ends them by their ids.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

using pellum::test::eventually;
using pellum::test::eventuallyTurningGLib;

namespace {

using namespace pellum;
using Clock = std::chrono::steady_clock;
using Inspector = AccessibilityInfoInspector;

const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One press start as the agent makes it: the question asked with a reply, the call's own time
// (what the press start costs the poll), then the main loop turned until the answer is in.
struct PressStart {
  double callMs = 0;
  double answerMs = 0;
  double longestTurnMs = 0;  // the longest the main loop was busy while the answer was awaited
  bool refused = false;
  bool answered = false;
};

PressStart pressStart() {
  PressStart p;
  auto start = Clock::now();
  Inspector::inspectElementUnderMouseWithReply(kNonoUIElements, [&](bool includes, NSRect) {
    p.refused = includes;
    p.answered = true;
  });
  p.callMs = millisecondsSince(start);
  // Up to the longest the agent waits at the default delay (1.5 s and 0.25 s).
  while (!p.answered && millisecondsSince(start) < 1750) {
    auto turn = Clock::now();
    bool dispatched = g_main_context_iteration(nullptr, FALSE);
    p.longestTurnMs = std::max(p.longestTurnMs, millisecondsSince(turn));
    if (!dispatched) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  p.refused = p.refused || !p.answered;
  p.answerMs = millisecondsSince(start);
  return p;
}

// A widget's centre from the client's geometry lines.
bool centreOf(const std::string& output, const std::string& widget, int* x, int* y) {
  std::istringstream lines(output);
  std::string word, name;
  while (lines >> word) {
    if (word != "geometry") continue;
    int left, top, width, height;
    lines >> name >> left >> top >> width >> height;
    if (name == widget) {
      *x = left + width / 2;
      *y = top + height / 2;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  test::XvfbServer x;
  test::SessionBus bus;
  test::AtSpiSession a11y(x.display(), bus.address());
  x.exportDisplay();
  bus.exportAddress();
  a11y.exportEnvironment();

  lnx::GLibRunLoopDriver runLoop;
  auto session = lnx::X11Session::open("press-start", nullptr);
  if (!session) return 1;
  lnx::X11MouseService mouse(*session);
  lnx::Ewmh windows(*session);
  lnx::AtSpiAccessibility accessibility(runLoop, &windows);
  Services services;
  services.runLoop = &runLoop;
  services.mouse = &mouse;
  services.accessibility = &accessibility;
  Process process("press-start", services);
  ProcessScope scope(process);
  test::TestHand hand(x.display());

  auto startClient = [&](const char* program, std::vector<std::string> arguments) {
    test::ChildProcess::Options options;
    options.argv = {program, "--geometry"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = a11y.environment();
    auto client = std::make_unique<test::ChildProcess>(options);
    int cx = 0, cy = 0;
    if (!eventuallyTurningGLib(
            [&] { return centreOf(client->standardOutput(), "scale", &cx, &cy); }, 60)) {
      std::fprintf(stderr, "press-start: the client did not come up: %s\n",
                   client->standardError().c_str());
      std::exit(1);
    }
    return client;
  };
  // Points at the widget, waits until its application is on the bus, then times the runs.
  auto measure = [&](const char* what, test::ChildProcess& client, const std::string& widget,
                     bool waitForTree = true) {
    int cx = 0, cy = 0;
    centreOf(client.standardOutput(), widget, &cx, &cy);
    hand.moveTo(cx, cy);
    if (waitForTree &&
        !eventuallyTurningGLib([] { return Inspector::rectForElementUnderMouse() != NSZeroRect; },
                               60)) {
      std::fprintf(stderr, "press-start: the client's tree did not show\n");
      std::exit(1);
    }
    std::vector<double> times, calls, turns;
    std::vector<uint64_t> questions;
    int refused = 0;
    for (int i = 0; i < runs; ++i) {
      eventuallyTurningGLib([] { return true; }, 0);  // the agent's loop turns between presses
      uint64_t before = accessibility.questionsAsked();
      PressStart p = pressStart();
      questions.push_back(accessibility.questionsAsked() - before);
      times.push_back(p.answerMs);
      calls.push_back(p.callMs);
      turns.push_back(p.longestTurnMs);
      refused += p.refused ? 1 : 0;
    }
    double first = times.front();
    std::sort(times.begin(), times.end());
    std::sort(calls.begin(), calls.end());
    std::sort(questions.begin(), questions.end());
    std::sort(turns.begin(), turns.end());
    std::printf("%-44s %10.2f %10.2f %10.2f %10.3f %10.2f %8d %10llu\n", what,
                times[times.size() / 2], times.back(), first, calls.back(), turns.back(), refused,
                static_cast<unsigned long long>(questions[questions.size() / 2]));
  };

  std::printf("press start: the question asked with a reply, to its answer (%d runs)\n", runs);
  std::printf("%-44s %10s %10s %10s %10s %10s %8s %10s\n", "where", "median ms", "worst ms",
              "first ms", "call ms", "turn ms", "refused", "questions");
  for (int widgets : {50, 500, 5000}) {
    auto client = startClient(PELLUM_TEST_CLIENT, {"--widgets", std::to_string(widgets)});
    measure(("GTK 3 text view, " + std::to_string(widgets) + " more buttons").c_str(), *client,
            "textview");
  }
  for (auto [name, program] :
       {std::pair{"GTK 4", PELLUM_TEST_CLIENT_GTK4}, std::pair{"Qt 5", PELLUM_TEST_CLIENT_QT5}}) {
    if (program[0] == '\0') {
      std::printf("%-44s (client not built)\n", name);
      continue;
    }
    auto client = startClient(program, {"--position", "100", "100"});
    measure((std::string(name) + " text view").c_str(), *client, "textview");
    measure((std::string(name) + " button").c_str(), *client, "button");
  }
  {
    auto client = startClient(PELLUM_TEST_CLIENT, {});
    auto hung = startClient(PELLUM_TEST_CLIENT, {"--position", "640", "0"});
    measure("GTK 3 text view, no hung application", *client, "textview");
    measure("GTK 3 button, no hung application", *client, "button");
    // Registered first, then stopped.
    measure("(the other client, before it hangs)", *hung, "textview");
    hung->sendSignal(SIGSTOP);
    measure("GTK 3 text view, a hung application elsewhere", *client, "textview");
    measure("GTK 3 button, a hung application elsewhere", *client, "button");
    measure("the hung application's text view", *hung, "textview", false);
    hung->sendSignal(SIGCONT);
  }
  return 0;
}
