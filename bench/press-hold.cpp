// What holding each physical primary press in the server costs the presses that do not become
// a secondary click: the real Pellum_bg on Xvfb with its session and accessibility buses, the
// GTK test client (lines stamped on CLOCK_MONOTONIC) and the test hand. For PRESSES presses of
// each kind it prints the median and the worst of
//   - a refused press (on the client's button, which the accessibility role refuses): from the
//     hand's press to the client's "press button 1";
//   - a press that turns into a drag (in the text, moved 10 px 20 ms after the press): from the
//     press, and from the first motion, to the client's "press textview 1";
//   - a short click (60 ms down, in the text): from the press to the client's press, and from
//     the release to the client's release;
// and the same click with no agent running, for comparison.
// Aims: under 10 ms median from the press for a refused press and a drag's press (past the
// 20 ms the drag waits before it moves), a click's release at most 5 ms after the hand's.
//
// Usage: press-hold [PRESSES]      (built as build/bench/press-hold; not run by the tests)
// It starts its own Xvfb, buses, client and agent, and ends them by their ids.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentDesktop.h"
#include "support/Eventually.h"
#include "support/GtkTestClient.h"
#include "support/TestHand.h"

namespace {

using namespace pellum::test;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  AgentDesktop desktop("press-hold", 0.5);
  desktop.agent = desktop.startAgent();
  GtkTestClient& client = desktop.client;
  TestHand& hand = desktop.hand;

  Figures refused{"refused press (button): press -> client's press"};
  auto b = client.geometry("button");
  hand.moveTo(b.centerX(), b.centerY());
  for (int i = 0; i < presses; ++i) {
    size_t from = client.lineCount();
    int64_t pressed = nowMicros();
    hand.press(1);
    auto p = lineTime(client, "press button 1", from);
    if (p) refused.ms.push_back((*p - pressed) / 1000.0);
    hand.release(1);
    pause(450);
  }

  Figures dragFromPress{"drag (moves at 20 ms): press -> client's press"};
  Figures dragFromMotion{"drag (moves at 20 ms): first motion -> client's press"};
  auto r = client.geometry("textview");
  const int x = r.x + 60, y = r.y + 40;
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

  for (Figures* f : {&refused, &dragFromPress, &dragFromMotion, &clickPress, &clickRelease,
                     &barePress, &bareRelease}) {
    f->print();
  }
  return 0;
}
