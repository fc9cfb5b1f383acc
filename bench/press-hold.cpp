// What holding each physical primary press in the server costs the presses that do not become
// a secondary click: the real Pellum_bg on Xvfb with its session and accessibility buses, the
// GTK test client (lines stamped on CLOCK_MONOTONIC) and the test hand. For PRESSES presses of
// each kind it prints the median and the worst of
//   - a refused press, from the hand's press to the client's press, for each thing that refuses
//     it: the client's button (the accessibility role), an excluded application (a second
//     client of the class "Trampoline", the pointer's and so the frontmost), Super and Shift
//     held, and the press outside the work area (a stand-in window manager's _NET_WORKAREA
//     that leaves out the top of the screen); and, where perf can read the agent's poll (see
//     PollGrid.h), from the poll that first saw the press to the client's press: the poll's own
//     wait of 0-40 ms taken off, what is left is the agent's work, the holder's and the
//     client's (0.4 ms or so: the click with no agent below);
//   - a press that turns into a drag (in the text, moved 10 px 20 ms after the press): from the
//     press, and from the first motion, to the client's "press textview 1";
//   - a short click (60 ms down, in the text): from the press to the client's press, and from
//     the release to the client's release;
// and the same click with no agent running, for comparison.
// Aims: a refused press at most 3 ms after the poll that saw it, whatever refuses it; a drag's
// press under 10 ms median from the press (past the 20 ms the drag waits before it moves), a
// click's release at most 5 ms after the hand's.
//
// Usage: press-hold [PRESSES]      (built as build/bench/press-hold; not run by the tests)
// With PELLUM_BENCH_TRACE=1 it prints each refused press's times (CLOCK_MONOTONIC, ms), to be
// read beside a trace of the agent. It starts its own Xvfb, buses, clients and agent, and ends
// them by their ids.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "PollGrid.h"
#include "support/AgentDesktop.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/TestHand.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace pellum::test;
using Clock = std::chrono::steady_clock;

double nowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Figures {
  const char* what;
  std::vector<double> ms;
  void print() {
    if (ms.empty()) {
      std::printf("%-58s  no figures\n", what);
      return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-58s  median %6.2f ms  worst %6.2f ms  (%zu)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
  }
};

// The time of the client's first line from `from` on that starts with prefix, in micros.
std::optional<int64_t> lineTime(GtkTestClient& client, const std::string& prefix, size_t from) {
  auto line = client.waitForLine(prefix, 5.0, from);
  if (!line) return std::nullopt;
  return line->micros;
}

void clicks(AgentDesktop& desktop, int presses, Figures& press, Figures& release) {
  auto r = desktop.client.geometry("textview");
  const int x = r.x + 60, y = r.y + 40;
  desktop.hand.moveTo(x, y);
  for (int i = 0; i < presses; ++i) {
    size_t from = desktop.client.lineCount();
    int64_t pressed = nowMicros();
    desktop.hand.press(1);
    pause(60);
    int64_t released = nowMicros();
    desktop.hand.release(1);
    auto p = lineTime(desktop.client, "press textview 1", from);
    auto q = lineTime(desktop.client, "release textview 1", from);
    if (p) press.ms.push_back((*p - pressed) / 1000.0);
    if (q) release.ms.push_back((*q - released) / 1000.0);
    pause(450);  // past the double-click time
  }
}

// A stand-in window manager for the work area: its check window, and a work area that leaves
// out the screen above `top`; both go with the object.
class WorkArea {
 public:
  WorkArea(Display* d, long top) : d_(d) {
    Window root = DefaultRootWindow(d_);
    check_ = XCreateSimpleWindow(d_, root, -10, -10, 1, 1, 0, 0, 0);
    Atom checkAtom = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
    long id = static_cast<long>(check_);
    XChangeProperty(d_, check_, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&id), 1);
    long area[4] = {0, top, DisplayWidth(d_, 0), DisplayHeight(d_, 0) - top};
    XChangeProperty(d_, root, XInternAtom(d_, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    XChangeProperty(d_, root, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&id), 1);
    XSync(d_, False);
  }
  ~WorkArea() {
    Window root = DefaultRootWindow(d_);
    XDeleteProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(d_, root, XInternAtom(d_, "_NET_WORKAREA", False));
    XDestroyWindow(d_, check_);
    XSync(d_, False);
  }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;

 private:
  Display* d_;
  Window check_;
};

// The presses of one kind of refusal.
struct Refused {
  const char* what;
  std::vector<double> fromPress, fromPoll;
  void print() const {
    auto one = [](const std::vector<double>& ms) {
      char text[64] = "no figures";
      if (!ms.empty()) {
        auto s = pellum::bench::spreadOf(ms);
        std::snprintf(text, sizeof text, "%6.2f / %6.2f", s.median, s.worst);
      }
      return std::string(text);
    };
    std::printf("refused, %-32s  press %s   poll %s  (%zu)\n", what, one(fromPress).c_str(),
                one(fromPoll).c_str(), fromPress.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const bool trace = std::getenv("PELLUM_BENCH_TRACE") != nullptr;
  AgentDesktop desktop("press-hold", 0.5);
  desktop.agent = desktop.startAgent();
  GtkTestClient& client = desktop.client;
  TestHand& hand = desktop.hand;
  GtkTestClient excluded(desktop.server.display(), desktop.a11y.environment(),
                         {"--class", "Trampoline", "--position", "700", "0"});
  if (!excluded.waitUntilReady()) {
    std::fprintf(stderr, "the excluded client did not come up\n");
    return 1;
  }

  auto r = client.geometry("textview");
  const int x = r.x + 60, y = r.y + 40;
  // The poll's grid, from a press held in the text (a click: the menu goes with Escape).
  hand.moveTo(x, y);
  pause(300);
  auto grid = pellum::bench::PollGrid::learn(
      desktop.agent->pid(),
      [&] {
        hand.press(1);
        pause(1200);
        hand.release(1);
      },
      desktop.folder);
  for (int i = 0; i < 2; ++i) {
    hand.keyDown("Escape");
    hand.keyUp("Escape");
  }
  pause(500);
  if (!grid) std::printf("(the agent's poll was not read: perf is missing or may not trace)\n");

  // Each press at a phase of its own of the poll.
  std::mt19937 phases(7);
  std::uniform_int_distribution<int> phase(0, 39);
  auto refusedPresses = [&](Refused& figures, GtkTestClient& c, const std::string& line, int px,
                            int py, const std::function<void()>& before,
                            const std::function<void()>& after) {
    hand.moveTo(px, py);
    pause(200);
    for (int i = 0; i < presses; ++i) {
      if (before) before();
      pause(phase(phases));
      size_t from = c.lineCount();
      double pressed = nowMs();
      hand.press(1);
      auto p = c.waitForLine(line, 5.0, from);
      if (p) {
        double handedOn = double(p->micros) / 1000.0;
        figures.fromPress.push_back(handedOn - pressed);
        if (grid) {
          // A press made just before a poll may reach the agent after it: the next poll is
          // the first that sees it then.
          double poll = grid->pollAfter(pressed);
          if (poll - pressed < 1.0 && handedOn - poll >= pellum::bench::PollGrid::kPeriodMs)
            poll += pellum::bench::PollGrid::kPeriodMs;
          figures.fromPoll.push_back(handedOn - poll);
          if (trace) {
            std::printf("trace %s: press %.3f poll %.3f client %.3f\n", figures.what, pressed, poll,
                        handedOn);
          }
        }
      }
      hand.release(1);
      if (after) after();
      pause(450);
    }
  };

  Refused control{"a control (the button)"};
  auto b = client.geometry("button");
  refusedPresses(control, client, "press button 1", b.centerX(), b.centerY(), nullptr, nullptr);

  Refused application{"an excluded application"};
  auto e = excluded.geometry("textview");
  refusedPresses(application, excluded, "press textview 1", e.x + 60, e.y + 40, nullptr, nullptr);

  Refused keys{"Super and Shift held"};
  refusedPresses(
      keys, client, "press textview 1", x, y,
      [&] {
        hand.keyDown("Super_L");
        hand.keyDown("Shift_L");
      },
      [&] {
        hand.keyUp("Shift_L");
        hand.keyUp("Super_L");
      });

  Refused outside{"outside the work area"};
  {
    WorkArea area(hand.display(), y + 100);
    pause(300);
    refusedPresses(outside, client, "press textview 1", x, y, nullptr, nullptr);
  }
  pause(300);

  Figures dragFromPress{"drag (moves at 20 ms): press -> client's press"};
  Figures dragFromMotion{"drag (moves at 20 ms): first motion -> client's press"};
  for (int i = 0; i < presses; ++i) {
    // A click first clears the last drag's selection: a drag that starts in selected text
    // drags the text away, and GTK's drag-and-drop keeps the pointer a while.
    hand.moveTo(x, y);
    hand.press(1);
    hand.release(1);
    pause(450);
    size_t from = client.lineCount();
    int64_t pressed = nowMicros();
    hand.press(1);
    pause(20);
    int64_t moved = nowMicros();
    hand.moveTo(x + 10, y);
    auto p = lineTime(client, "press textview 1", from);
    if (p) {
      dragFromPress.ms.push_back((*p - pressed) / 1000.0);
      dragFromMotion.ms.push_back((*p - moved) / 1000.0);
    }
    hand.moveTo(x + 20, y);
    hand.release(1);
    pause(450);
  }

  Figures clickPress{"short click: press -> client's press"};
  Figures clickRelease{"short click: release -> client's release"};
  clicks(desktop, presses, clickPress, clickRelease);

  desktop.agent->stop();
  desktop.agent.reset();
  pause(200);
  Figures barePress{"short click, no agent: press -> client's press"};
  Figures bareRelease{"short click, no agent: release -> client's release"};
  clicks(desktop, presses, barePress, bareRelease);

  for (const Refused* f : {&control, &application, &keys, &outside}) f->print();
  for (Figures* f :
       {&dragFromPress, &dragFromMotion, &clickPress, &clickRelease, &barePress, &bareRelease}) {
    f->print();
  }
  return 0;
}
