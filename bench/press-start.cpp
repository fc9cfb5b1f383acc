// What a press start costs on a real desktop, in big containers and many windows. The bench is
// the agent here: its main loop polls on a 40 ms grid as the agent's does, and the test hand's
// press is taken up at the next poll, which asks for the frontmost application and then asks the
// system's own inspector, with a reply, whether the element under the pointer refuses the press
// and what its rectangle is, as the agent's press start does. The press is held until the answer
// is in, or for at most 1.75 s (the default delay and the wait past it), and 50 ms at least.
//
// Cases: GTK 3, GTK 4 and Qt 5 grids of 10, 100, 1,000 and 5,000 widgets (a label half-way
// through the grid's children, and the button beside it, whose presses are rightly refused);
// one GTK 3 application with 1, 10, 50, 400 and 1,000 windows (its top window's text view); the GTK
// test clients' text view beside 50 to 5,000 more buttons, and their GTK 4 and Qt 5 twins; and the
// GTK 3 text view with a hung (SIGSTOPped) application elsewhere, and over the hung one. Each
// case has its own client. For each: the press start's wall time from the poll that takes the
// press up to the answer (median, 95th percentile, worst, the first press), the press start
// call's own time, this process's CPU from the press start to the answer, the application's CPU
// per press (press, questions and release, until it is idle again) beside the same presses
// before this process has any accessibility backend, the questions the backend counts (median and
// most), the messages this process sent through the session and accessibility buses as a
// monitor saw them (libatspi's direct connections to the applications do not pass a bus), the
// refused presses, the busiest turn of the main loop and the latest poll during the press.
// The presses alternate between two spots 8 px apart, so that none is a double click, and land
// at random phases of the poll (seeded; the seed is printed).
//
// Usage: press-start [PRESSES [SEED [CASE]]]   (built as build/bench/press-start; not run by the
// tests). CASE, when given, keeps only the cases whose name holds it ("grid of 5000").
// It starts its own Xvfb, session bus and accessibility bus, and ends them by their ids.

#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "BusWatch.h"
#include "agent/inspection/AccessibilityInfoInspector.h"
#include "framework/NSWorkspace.h"
#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WorkspaceService.h"
#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace {

using namespace pellum;
using bench::cpuMilliseconds;
using bench::Spread;
using bench::spreadOf;
using Inspector = AccessibilityInfoInspector;

constexpr gint64 kPollMicros = 40'000;  // the agent's poll, 25 Hz
constexpr double kWaitMs = 1750;        // the default delay, 1.5 s, and the wait past it
constexpr double kLeastHoldMs = 50;

const std::vector<std::string> kNonoUIElements = {"AXMenu",     "AXButton",      "AXPopUpButton",
                                                  "AXSlider",   "AXDockItem",    "AXScrollBar",
                                                  "AXCheckBox", "AXRadioButton", "AXGrowArea"};

double nowMs() {
  return double(g_get_monotonic_time()) / 1000.0;
}

double ownCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The main loop as the agent runs it: a poll on a 40 ms grid, how late each of its fires came,
// and how long each turn was busy (the turn less its wait in poll()).
class Loop {
 public:
  Loop() {
    self_ = this;
    realPoll_ = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, &Loop::timedPoll);
    static GSourceFuncs funcs = {nullptr, nullptr, &Loop::fire, nullptr, nullptr, nullptr};
    poll_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_ready_time(poll_, g_get_monotonic_time() + kPollMicros);
    g_source_attach(poll_, nullptr);
  }
  ~Loop() {
    g_source_destroy(poll_);
    g_source_unref(poll_);
    g_main_context_set_poll_func(nullptr, realPoll_);
  }

  std::function<void()> onPoll;  // the poll's work
  double latestPollMs = 0;       // since reset()
  double busiestTurnMs = 0;
  void reset() { latestPollMs = busiestTurnMs = 0; }

  // Turns the loop until done() or `ms` have passed.
  void turnUntil(const std::function<bool()>& done, double ms) {
    if (ms <= 0) return;
    double deadline = nowMs() + ms;
    GSource* wake = g_timeout_source_new(std::max(1u, static_cast<guint>(ms)));
    g_source_set_callback(
        wake, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    while (!done() && nowMs() < deadline) turn(true);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  // Dispatches what is due now: a fire of the poll that the last turn made late.
  void turnDue() {
    while (g_main_context_pending(nullptr)) turn(false);
  }
  void turnFor(double ms) {
    turnUntil([] { return false; }, ms);
  }

 private:
  void turn(bool block) {
    double start = nowMs();
    polled_ = 0;
    g_main_context_iteration(nullptr, block);
    busiestTurnMs = std::max(busiestTurnMs, nowMs() - start - polled_);
  }
  static gint timedPoll(GPollFD* fds, guint n, gint timeout) {
    double start = nowMs();
    gint result = self_->realPoll_(fds, n, timeout);
    self_->polled_ += nowMs() - start;
    return result;
  }
  static gboolean fire(GSource* source, GSourceFunc, gpointer) {
    gint64 due = g_source_get_ready_time(source), now = g_get_monotonic_time();
    self_->latestPollMs = std::max(self_->latestPollMs, double(now - due) / 1000.0);
    gint64 next = due + kPollMicros;
    while (next <= now) next += kPollMicros;
    g_source_set_ready_time(source, next);
    if (self_->onPoll) self_->onPoll();
    return G_SOURCE_CONTINUE;
  }

  static inline Loop* self_ = nullptr;
  GPollFunc realPoll_ = nullptr;
  GSource* poll_ = nullptr;
  double polled_ = 0;
};

// A client of one case, started with the accessibility session's environment, and where its
// widgets are.
struct Client {
  std::unique_ptr<test::ChildProcess> process;
  std::map<std::string, std::pair<int, int>> centres;
};

Client startClient(const test::AtSpiSession& a11y, const std::string& settings,
                   const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& widgets) {
  test::ChildProcess::Options options;
  options.argv = {program, "--geometry"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = a11y.environment();
  options.environment.push_back({"XDG_CONFIG_HOME", settings});
  Client client{std::make_unique<test::ChildProcess>(options), {}};
  auto read = [&] {
    for (const auto& [name, r] : test::GtkTestClient::geometryIn(client.process->standardOutput()))
      client.centres[name] = {r.centerX(), r.centerY()};
    return client.centres.count("textview") > 0 &&
           std::all_of(widgets.begin(), widgets.end(),
                       [&](const std::string& w) { return client.centres.count(w) > 0; });
  };
  if (!test::eventually(read, 60)) {
    std::fprintf(stderr, "press-start: %s did not come up: %s\n", program.c_str(),
                 client.process->standardError().c_str());
    std::exit(1);
  }
  return client;
}

// One press as the agent meets it.
struct PressState {
  bool ask = true;
  bool started = false, answered = false, refused = false;
  double startedAt = 0, cpuAt = 0, callMs = 0, answerMs = 0, cpuMs = 0;
};

struct PressFigures {
  double startMs = 0, callMs = 0, cpuMs = 0, appCpuMs = 0, latestPollMs = 0, busiestTurnMs = 0;
  double questions = 0;
  bool refused = false;
};

// What the bench presses with, and the backend once the presses ask (none before).
struct Desk {
  test::TestHand& hand;
  Loop& loop;
  lnx::AtSpiAccessibility* accessibility = nullptr;
  std::mt19937 random;
  std::shared_ptr<PressState> pending;

  double questions() const {
    return accessibility != nullptr ? double(accessibility->questionsAsked()) : 0;
  }

  // The poll takes a press up: the agent's press start.
  void onPoll() {
    if (!pending) return;
    auto s = std::move(pending);
    s->started = true;
    s->startedAt = nowMs();
    s->cpuAt = ownCpuMs();
    if (!s->ask) {
      s->answered = true;
      return;
    }
    NSWorkspace::sharedWorkspace()->activeApplication();
    Inspector::inspectElementUnderMouseWithReply(kNonoUIElements, [s](bool includes, NSRect) {
      if (s->answered) return;
      s->answered = true;
      s->refused = includes;
      s->answerMs = nowMs() - s->startedAt;
      s->cpuMs = ownCpuMs() - s->cpuAt;
    });
    s->callMs = nowMs() - s->startedAt;
  }

  // Until the application has used less than 0.1 ms of CPU in 20 ms, or 3 s have passed.
  void settle(pid_t app) {
    double deadline = nowMs() + 3000;
    for (double before = cpuMilliseconds(app); nowMs() < deadline;) {
      loop.turnFor(20);
      double after = cpuMilliseconds(app);
      if (after - before < 0.1) return;
      before = after;
    }
  }

  PressFigures press(int x, int y, pid_t app, bool ask) {
    hand.moveTo(x, y);
    settle(app);
    loop.turnFor(std::uniform_real_distribution<double>(0, kPollMicros / 1000.0)(random));
    double questionsBefore = questions(), appBefore = cpuMilliseconds(app);
    auto s = std::make_shared<PressState>();
    s->ask = ask;
    pending = s;
    loop.reset();
    hand.press(1);
    double pressedAt = nowMs();
    loop.turnUntil([&] { return s->answered || (s->started && nowMs() - s->startedAt > kWaitMs); },
                   kWaitMs + 200);
    if (!s->answered) {  // given up: the press is refused
      s->answered = s->refused = true;
      s->answerMs = nowMs() - s->startedAt;
      s->cpuMs = ownCpuMs() - s->cpuAt;
    }
    loop.turnDue();
    // Every press is held for 50 ms at least, with an agent or without: what the application
    // draws for a held button is the same in both.
    loop.turnFor(kLeastHoldMs - (nowMs() - pressedAt));
    hand.release(1);
    PressFigures f{s->answerMs,       s->callMs,          s->cpuMs, 0,
                   loop.latestPollMs, loop.busiestTurnMs, 0,        s->refused};
    settle(app);
    f.appCpuMs = cpuMilliseconds(app) - appBefore;
    f.questions = questions() - questionsBefore;
    return f;
  }

  std::vector<PressFigures> presses(const Client& client, const std::string& widget, int runs,
                                    bool ask) {
    auto [x, y] = client.centres.at(widget);
    std::vector<PressFigures> all;
    for (int i = 0; i < runs; ++i)
      all.push_back(press(x, y + (i % 2 ? 4 : -4), client.process->pid(), ask));
    return all;
  }
};

template <class F>
std::vector<double> column(const std::vector<PressFigures>& presses, F field) {
  std::vector<double> values;
  for (const auto& p : presses) values.push_back(field(p));
  return values;
}

void printHeader(int runs) {
  std::printf(
      "press start, %d presses a case; times in ms, CPU in ms per press\n"
      "  median p95 worst first  wall time from the poll that takes the press up to the answer\n"
      "  call     the press start call's own time, the worst\n"
      "  agent    this process's CPU from the press start to the answer, median\n"
      "  app      the application's CPU for the press, the questions and the release, median;\n"
      "  no agt   the same for the same presses with no agent\n"
      "  q, q max questions the backend counts for one press, median and most\n"
      "  bus      messages this process sent through the session and accessibility buses, per "
      "press\n"
      "  refused  the answer said so, or none came within 1.75 s\n"
      "  turn     the busiest turn of the main loop during a press, the worst\n"
      "  poll     the latest fire of the poll during a press, the worst\n",
      runs);
  std::printf("%-44s %7s %7s %7s %7s %6s %7s %7s %7s %5s %5s %6s %8s %7s %7s\n", "where", "median",
              "p95", "worst", "first", "call", "agent", "app", "no agt", "q", "q max", "bus",
              "refused", "turn", "poll");
}

void printRow(const std::string& where, const std::vector<PressFigures>& presses,
              std::optional<double> appWithoutAgent, double busMessages) {
  Spread start = spreadOf(column(presses, [](auto& p) { return p.startMs; }));
  Spread call = spreadOf(column(presses, [](auto& p) { return p.callMs; }));
  Spread cpu = spreadOf(column(presses, [](auto& p) { return p.cpuMs; }));
  Spread app = spreadOf(column(presses, [](auto& p) { return p.appCpuMs; }));
  Spread questions = spreadOf(column(presses, [](auto& p) { return p.questions; }));
  Spread turn = spreadOf(column(presses, [](auto& p) { return p.busiestTurnMs; }));
  Spread poll = spreadOf(column(presses, [](auto& p) { return p.latestPollMs; }));
  int refused =
      int(std::count_if(presses.begin(), presses.end(), [](auto& p) { return p.refused; }));
  char without[16] = "-";
  if (appWithoutAgent) std::snprintf(without, sizeof without, "%.2f", *appWithoutAgent);
  std::printf(
      "%-44s %7.1f %7.1f %7.1f %7.1f %6.2f %7.2f %7.2f %7s %5.0f %5.0f %6.1f %4d/%-3zu %7.1f "
      "%7.1f\n",
      where.c_str(), start.median, start.p95, start.worst, presses.front().startMs, call.worst,
      cpu.median, app.median, without, questions.median, questions.worst,
      busMessages / double(presses.size()), refused, presses.size(), turn.worst, poll.worst);
  std::fflush(stdout);
}

// One case: a client, the widgets pressed in it, and what they are.
struct Case {
  std::string name;
  std::string program;  // empty: its toolkit's client was not built
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> targets;  // widget, how the row names it
};

std::vector<Case> cases() {
  std::vector<Case> all;
  const std::pair<std::string, std::string> label{"label", "a label"},
      button{"button", "its button (to refuse)"}, text{"textview", "text view"};
  for (auto [toolkit, program] :
       {std::pair{"GTK 3", PELLUM_GRID_CLIENT}, std::pair{"GTK 4", PELLUM_GRID_CLIENT_GTK4},
        std::pair{"Qt 5", PELLUM_GRID_CLIENT_QT5}}) {
    for (int widgets : {10, 100, 1000, 5000}) {
      all.push_back({std::string(toolkit) + " grid of " + std::to_string(widgets),
                     program,
                     {"--widgets", std::to_string(widgets)},
                     {label, button}});
    }
  }
  for (int windows : {1, 10, 50, 400, 1000}) {
    all.push_back({"GTK 3, " + std::to_string(windows) + (windows > 1 ? " windows" : " window"),
                   PELLUM_GRID_CLIENT,
                   {"--windows", std::to_string(windows)},
                   {text}});
  }
  for (int widgets : {50, 500, 5000}) {
    all.push_back({"GTK 3 client, " + std::to_string(widgets) + " more buttons",
                   PELLUM_TEST_CLIENT,
                   {"--widgets", std::to_string(widgets)},
                   {text}});
  }
  all.push_back({"GTK 4 client", PELLUM_TEST_CLIENT_GTK4, {}, {text, {"button", "button"}}});
  all.push_back({"Qt 5 client", PELLUM_TEST_CLIENT_QT5, {}, {text, {"button", "button"}}});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  const std::string only = argc > 3 ? argv[3] : "";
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
  lnx::X11WorkspaceService workspace(*session);
  test::TestHand hand(x.display());
  Loop loop;
  Desk desk{hand, loop, nullptr, std::mt19937(seed), nullptr};
  loop.onPoll = [&] { desk.onPoll(); };
  std::printf("press-start: seed %u\n", seed);
  // GTK's cursor blinks for 10 s after each press, and each blink draws the window again: with
  // it on, what a press costs the application would be mostly blinks.
  char pattern[] = "/tmp/pellum-press-start-XXXXXX";
  const std::string settings = mkdtemp(pattern);
  for (const char* version : {"gtk-3.0", "gtk-4.0"}) {
    std::filesystem::create_directories(settings + "/" + version);
    std::ofstream(settings + "/" + version + "/settings.ini")
        << "[Settings]\ngtk-cursor-blink=false\n";
  }

  // Each case's client, and each widget pressed in it.
  std::vector<Case> all = cases();
  std::erase_if(all, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
  using Target = std::function<void(size_t, const Client&, const std::string& widget,
                                    const std::string& where)>;
  auto forEachTarget = [&](const Target& target) {
    for (size_t i = 0; i < all.size(); ++i) {
      const Case& c = all[i];
      if (c.program.empty()) continue;
      std::vector<std::string> widgets;
      for (auto& [widget, _] : c.targets) widgets.push_back(widget);
      Client client = startClient(a11y, settings, c.program, c.arguments, widgets);
      for (auto& [widget, what] : c.targets) target(i, client, widget, c.name + ", " + what);
    }
  };

  // The same presses first with no accessibility backend in this process at all: what they
  // cost the application without an agent.
  std::map<std::pair<size_t, std::string>, double> withoutAgent;
  forEachTarget([&](size_t i, const Client& client, const std::string& widget, const std::string&) {
    auto presses = desk.presses(client, widget, runs, false);
    withoutAgent[{i, widget}] =
        spreadOf(column(presses, [](auto& p) { return p.appCpuMs; })).median;
  });

  bench::BusWatch sessionWatch(bus.address());
  bench::BusWatch a11yWatch(bench::accessibilityBusAddress(bus.address()));

  lnx::AtSpiAccessibility accessibility(runLoop, &windows);
  Services services;
  services.runLoop = &runLoop;
  services.mouse = &mouse;
  services.workspace = &workspace;
  services.accessibility = &accessibility;
  Process process("press-start", services);
  ProcessScope scope(process);
  desk.accessibility = &accessibility;

  // Waits until the client's text view answers (or 10 s), then presses the widget. Every client
  // has a text view, found at once: its answer says that the application is on the bus, whatever
  // the widget's own answer will be.
  auto measure = [&](const std::string& where, const Client& client, const std::string& widget,
                     std::optional<double> appWithoutAgent, bool waitForTree = true) {
    auto [tx, ty] = client.centres.at("textview");
    hand.moveTo(tx, ty);
    if (waitForTree &&
        !test::eventuallyTurningGLib(
            [] { return Inspector::rectForElementUnderMouse() != NSZeroRect; }, 10)) {
      std::printf("%-44s (its text view did not answer within 10 s)\n", where.c_str());
    }
    desk.settle(client.process->pid());
    size_t sessionMark = sessionWatch.mark(), a11yMark = a11yWatch.mark();
    auto presses = desk.presses(client, widget, runs, true);
    loop.turnFor(200);  // the monitors print what they have seen
    double sent = double(sessionWatch.sentBy(getpid(), sessionMark).size() +
                         a11yWatch.sentBy(getpid(), a11yMark).size());
    printRow(where, presses, appWithoutAgent, sent);
  };

  printHeader(runs);
  for (const Case& c : all) {
    if (c.program.empty()) std::printf("%-44s (client not built)\n", c.name.c_str());
  }
  forEachTarget(
      [&](size_t i, const Client& client, const std::string& widget, const std::string& where) {
        measure(where, client, widget, withoutAgent[{i, widget}]);
      });
  if (only.empty() || std::string("hung").find(only) != std::string::npos) {
    Client client = startClient(a11y, settings, PELLUM_TEST_CLIENT, {}, {"textview", "button"});
    Client hung = startClient(a11y, settings, PELLUM_TEST_CLIENT, {"--position", "640", "0"},
                              {"textview", "button"});
    measure("GTK 3 text view, no hung application", client, "textview", std::nullopt);
    measure("GTK 3 button, no hung application", client, "button", std::nullopt);
    // Registered first, then stopped.
    measure("(the other client, before it hangs)", hung, "textview", std::nullopt);
    hung.process->sendSignal(SIGSTOP);
    measure("GTK 3 text view, a hung application elsewhere", client, "textview", std::nullopt);
    measure("GTK 3 button, a hung application elsewhere", client, "button", std::nullopt);
    measure("the hung application's text view", hung, "textview", std::nullopt, false);
    hung.process->sendSignal(SIGCONT);
  }
  std::error_code ignored;
  std::filesystem::remove_all(settings, ignored);
  return 0;
}
