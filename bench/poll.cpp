// What one poll of the button tracker costs on the real X11 backend: CPU time of one
// QMMouseTracker::testButtons, idle and while the test hand holds the left button, as the
// number of pointer devices grows (1, 4, 16).
//
// Physical pointers: Xorg with the dummy video driver and N pointers of X.Org's inputtest input
// driver (test::XorgDummyServer), a fresh server for each N. Each is a slave of the core pointer
// like a mouse, so the mouse service counts every one ("counted" should be N) and reads its
// state when it appears; the held press comes from the first of them, through the test hand,
// as a person's press would ("seen held" 1). This needs root, Xorg and the two drivers; without
// them the run says so and measures only the next part.
//
// Master pointers on Xvfb: Xvfb has one physical pointer and no hot-plugging, so there the extra
// devices are master pointers added with XIChangeHierarchy (XIAddMaster), each with the XTEST
// slave pointer the server gives it. The service leaves XTEST slaves out, so it still counts the
// one physical pointer; what grows is the hierarchy the server reports.
//
// Usage: poll [Google Benchmark flags]   (built as build/bench/poll; not run by the tests)
// It starts its own servers and ends each by its id. The last lines say how the median grows
// per added device.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/mouse/QMMouseTracker.h"
#include "platform/Process.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "support/TestHand.h"
#include "support/XorgDummyServer.h"
#include "support/XvfbServer.h"

// Last: Xlib defines macros (None, Status) that the platform headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace {

using namespace pellum;

enum class Server { Xorg, Xvfb };

int countDevices(Display* display, int use) {
  int count = 0, found = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) found += info[i].use == use;
  XIFreeDeviceInfo(info);
  return found;
}

// One server with `devices` pointer devices, a mouse service and a process around it. Built
// before the timed loop and kept while the benchmarks ask for the same server.
struct Rig {
  Rig(Server kind, int devices) : kind(kind), devices(devices) {
    if (kind == Server::Xorg) {
      xorg = std::make_unique<test::XorgDummyServer>(devices);
      xorg->exportDisplay();
    } else {
      xvfb = std::make_unique<test::XvfbServer>();
      xvfb->exportDisplay();
    }
    session = lnx::X11Session::open("poll", nullptr);
    if (!session) throw std::runtime_error("cannot open the display");
    if (kind == Server::Xvfb) addMasters(devices);
    // Made after the masters, so that it enumerates the whole hierarchy once.
    mouse = std::make_unique<lnx::X11MouseService>(*session);
    Services services;
    services.runLoop = &runLoop;
    services.mouse = mouse.get();
    process = std::make_unique<Process>("poll", services);
    scope = std::make_unique<ProcessScope>(*process);
    if (kind == Server::Xorg) {
      hand =
          std::make_unique<test::TestHand>(xorg->display(), test::XorgDummyServer::pointerName(1),
                                           test::XorgDummyServer::keyboardName());
    } else {
      hand = std::make_unique<test::TestHand>(xvfb->display());
    }
  }

  ~Rig() {
    // Clients first: a session whose server goes takes the process down.
    hand.reset();
    process->tearDown();
    scope.reset();
    process.reset();
    mouse.reset();
    session.reset();
  }

  void addMasters(int pointers) {
    Display* display = session->display();
    for (int n = 0; countDevices(display, XIMasterPointer) < pointers; ++n) {
      std::string name = "bench" + std::to_string(n);
      XIAddMasterInfo add{};
      add.type = XIAddMaster;
      add.name = name.data();
      add.send_core = True;
      add.enable = True;
      XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
      XSync(display, False);
    }
  }

  Server kind;
  int devices;
  std::unique_ptr<test::XorgDummyServer> xorg;
  std::unique_ptr<test::XvfbServer> xvfb;
  std::unique_ptr<lnx::X11Session> session;
  std::unique_ptr<lnx::X11MouseService> mouse;
  lnx::GLibRunLoopDriver runLoop;
  std::unique_ptr<Process> process;
  std::unique_ptr<ProcessScope> scope;
  std::unique_ptr<test::TestHand> hand;
};

std::unique_ptr<Rig> rig;

Rig& rigFor(Server kind, int devices) {
  if (!rig || rig->kind != kind || rig->devices != devices) {
    rig.reset();
    rig = std::make_unique<Rig>(kind, devices);
  }
  return *rig;
}

void pollOnce(benchmark::State& state, Server kind) {
  const int devices = static_cast<int>(state.range(0));
  const bool held = state.range(1) != 0;
  Rig* r = nullptr;
  try {
    r = &rigFor(kind, devices);
  } catch (const std::exception& e) {
    rig.reset();
    state.SkipWithError(e.what());
    return;
  }
  auto tracker = QMMouseTracker::sharedTracker();
  if (held) {
    r->hand->press(1);
    // The press's raw event reaches our connection a moment after the server took it.
    XSync(r->session->display(), False);
  }
  tracker->testButtons(nullptr);
  for (auto _ : state) tracker->testButtons(nullptr);
  state.counters["seen held"] = tracker->lastEvent() && tracker->lastEvent()->anyButtonsPressed();
  if (held) r->hand->release(1);
  tracker->testButtons(nullptr);
  Display* display = r->session->display();
  if (kind == Server::Xorg) {
    // Every slave pointer but the XTEST one is physical here.
    state.counters["pointers"] = countDevices(display, XISlavePointer) - 1;
  } else {
    state.counters["masters"] = countDevices(display, XIMasterPointer);
  }
  state.counters["counted"] = static_cast<double>(r->mouse->deviceIds().size());
  state.SetLabel(held ? "held press" : "idle");
}

const std::vector<int64_t> kDevices = {1, 4, 16};

void registerPoll(const char* name, Server kind) {
  benchmark::RegisterBenchmark(name, [kind](benchmark::State& s) { pollOnce(s, kind); })
      ->ArgNames({"devices", "held"})
      ->ArgsProduct({kDevices, {0, 1}})
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      });
}

// The console's table, and the aggregates kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && !run.error_occurred) {
        figures[run.run_name.function_name + "/" + run.run_name.args][run.aggregate_name] =
            run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per idle and held: the medians at the fewest and the most devices, the slope
  // between them, and the span of the repetitions at both ends, against which to read it.
  void printGrowth(const std::string& name, const char* devicesAre) const {
    const int64_t fewest = kDevices.front(), most = kDevices.back();
    for (int held : {0, 1}) {
      auto at = [&](int64_t devices) -> const std::map<std::string, double>* {
        auto it = figures.find(name + "/devices:" + std::to_string(devices) +
                               "/held:" + std::to_string(held));
        if (it == figures.end() || !it->second.count("median") || !it->second.count("min") ||
            !it->second.count("max")) {
          return nullptr;
        }
        return &it->second;
      };
      const auto* first = at(fewest);
      const auto* last = at(most);
      if (first == nullptr || last == nullptr) continue;
      double from = first->at("median"), to = last->at("median");
      double perDevice = (to - from) / static_cast<double>(most - fewest);
      std::printf(
          "%s, %s: %lld -> %lld %s, median %.3f -> %.3f us, %+.4f us (%+.2f%%) per added device;"
          " repetitions spanned %.3f-%.3f us at %lld, %.3f-%.3f us at %lld\n",
          name.c_str(), held ? "held press" : "idle", static_cast<long long>(fewest),
          static_cast<long long>(most), devicesAre, from, to, perDevice, 100.0 * perDevice / from,
          first->at("min"), first->at("max"), static_cast<long long>(fewest), last->at("min"),
          last->at("max"), static_cast<long long>(most));
    }
  }

  // "function/args" -> aggregate name ("median", "min", "max"...) -> CPU time in us.
  std::map<std::string, std::map<std::string, double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool xorg = test::XorgDummyServer::available();
  if (xorg) {
    registerPoll("xorg_physical_pointers", Server::Xorg);
  } else {
    std::printf(
        "physical pointers: not measured, it needs root, Xorg and its dummy and inputtest "
        "drivers (apt-get install xserver-xorg-core xserver-xorg-video-dummy); Xvfb only\n");
  }
  registerPoll("xvfb_master_pointers", Server::Xvfb);
  std::printf("one QMMouseTracker::testButtons (aim: median under 20 us)\n");
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  rig.reset();
  benchmark::Shutdown();
  std::printf("\n");
  reporter.printGrowth("xorg_physical_pointers", "physical pointers");
  reporter.printGrowth("xvfb_master_pointers", "master pointers");
  return 0;
}
