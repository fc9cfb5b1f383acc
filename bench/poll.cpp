// What one poll of the button tracker costs on the real X11 backend: CPU time of one
// QMMouseTracker::testButtons on Xvfb, idle and while the test hand holds the left button, with
// 1, 4 and 16 master pointers on the server.
//
// Xvfb has one physical pointer and no hot-plugging, so the extra devices are master pointers
// added with XIChangeHierarchy (XIAddMaster), each with the XTEST slave pointer the server gives
// it. The mouse service leaves XTEST slaves out (the server refuses a client's change of their
// "XTEST Device" property), so it still counts the one physical pointer ("counted"); what grows
// is the hierarchy the server reports and the raw events the service sorts.
//
// Usage: poll [Google Benchmark flags]   (built as build/bench/poll; not run by the tests)
// It starts its own Xvfb and ends it by its id.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/mouse/QMMouseTracker.h"
#include "platform/Process.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

// Last: Xlib defines macros (None, Status) that the platform headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

using namespace pellum;

struct Rig {
  test::XvfbServer x;
  std::unique_ptr<lnx::X11Session> session;
  std::unique_ptr<lnx::X11MouseService> mouse;
  lnx::GLibRunLoopDriver runLoop;
  std::unique_ptr<Process> process;
  std::unique_ptr<ProcessScope> scope;
  std::unique_ptr<test::TestHand> hand;
  int masters = 0;
};

Rig* rig = nullptr;

int masterPointers() {
  int count = 0, masters = 0;
  XIDeviceInfo* info = XIQueryDevice(rig->session->display(), XIAllDevices, &count);
  for (int i = 0; i < count; ++i) masters += info[i].use == XIMasterPointer;
  XIFreeDeviceInfo(info);
  return masters;
}

// Adds masters until the server has `pointers` master pointers, each with its XTEST slave.
void growTo(int pointers) {
  Display* display = rig->session->display();
  while (masterPointers() < pointers) {
    std::string name = "bench" + std::to_string(rig->masters++);
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = name.data();
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(display, False);
  }
  // The hierarchy event reaches the service at its next poll, which enumerates again.
  rig->mouse->currentButtonState();
}

void BM_TestButtons(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  growTo(static_cast<int>(state.range(1)));
  auto tracker = QMMouseTracker::sharedTracker();
  if (held) {
    rig->hand->press(1);
    // The press's raw event reaches our connection a moment after the server took it.
    XSync(rig->session->display(), False);
  }
  tracker->testButtons(nullptr);
  for (auto _ : state) tracker->testButtons(nullptr);
  state.counters["seen held"] = tracker->lastEvent() && tracker->lastEvent()->anyButtonsPressed();
  if (held) rig->hand->release(1);
  tracker->testButtons(nullptr);
  state.counters["masters"] = masterPointers();
  state.counters["counted"] = static_cast<double>(rig->mouse->deviceIds().size());
  state.SetLabel(held ? "held press" : "idle");
}

BENCHMARK(BM_TestButtons)
    ->ArgNames({"held", "masters"})
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      double m = 0;
      for (double d : v) m = std::max(m, d);
      return m;
    });

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rig r;
  rig = &r;
  r.x.exportDisplay();
  r.session = lnx::X11Session::open("poll", nullptr);
  if (!r.session) return 1;
  r.mouse = std::make_unique<lnx::X11MouseService>(*r.session);
  Services services;
  services.runLoop = &r.runLoop;
  services.mouse = r.mouse.get();
  r.process = std::make_unique<Process>("poll", services);
  r.scope = std::make_unique<ProcessScope>(*r.process);
  r.hand = std::make_unique<test::TestHand>(r.x.display());
  std::printf("one QMMouseTracker::testButtons on Xvfb (aim: median under 20 us)\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  r.hand.reset();
  r.process->tearDown();
  r.scope.reset();
  r.process.reset();
  r.mouse.reset();
  r.session.reset();
  return 0;
}
