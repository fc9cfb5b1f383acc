// What the accessibility queries of one press start cost on a real desktop: the lineage test
// and then the rectangle under the pointer, through the system's own inspector on AT-SPI, over
// the GTK test client's text view, with 50, 500 and 5000 extra buttons in the client. For each
// size it prints the median and worst of 50.
//
// Usage: press-start [RUNS]      (built as build/bench/press-start; not run by the tests)
// It starts its own Xvfb, session bus and accessibility bus, and ends them by their ids.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/inspection/AccessibilityInfoInspector.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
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

double pressStartMilliseconds() {
  auto start = Clock::now();
  Inspector::lineageOfElementUnderMouseIncludesStringFromArray(kNonoUIElements);
  Inspector::rectForElementUnderMouse();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The text view's centre from the client's geometry lines.
bool textViewCentre(const std::string& output, int* x, int* y) {
  std::istringstream lines(output);
  std::string word, name;
  while (lines >> word) {
    if (word != "geometry") continue;
    int left, top, width, height;
    lines >> name >> left >> top >> width >> height;
    if (name == "textview") {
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
  lnx::AtSpiAccessibility accessibility(runLoop);
  Services services;
  services.runLoop = &runLoop;
  services.mouse = &mouse;
  services.accessibility = &accessibility;
  Process process("press-start", services);
  ProcessScope scope(process);
  test::TestHand hand(x.display());

  std::printf("press start over the text view: lineage test, then rectangle (%d runs)\n", runs);
  std::printf("%8s %10s %10s\n", "widgets", "median ms", "worst ms");
  for (int widgets : {50, 500, 5000}) {
    test::ChildProcess::Options options;
    options.argv = {PELLUM_TEST_CLIENT, "--geometry", "--widgets", std::to_string(widgets)};
    options.environment = a11y.environment();
    test::ChildProcess client(options);
    int cx = 0, cy = 0;
    if (!eventuallyTurningGLib([&] { return textViewCentre(client.standardOutput(), &cx, &cy); },
                               60)) {
      std::fprintf(stderr, "press-start: the client did not come up: %s\n",
                   client.standardError().c_str());
      return 1;
    }
    hand.moveTo(cx, cy);
    if (!eventuallyTurningGLib([] { return Inspector::rectForElementUnderMouse() != NSZeroRect; },
                               60)) {
      std::fprintf(stderr, "press-start: the client's tree did not show\n");
      return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      eventuallyTurningGLib([] { return true; }, 0);  // the agent's loop turns between presses
      times.push_back(pressStartMilliseconds());
    }
    std::sort(times.begin(), times.end());
    std::printf("%8d %10.2f %10.2f\n", widgets, times[times.size() / 2], times.back());
  }
  return 0;
}
