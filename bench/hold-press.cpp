// A person's long press for bench/idle-agent: holds the primary button of Xvfb's own mouse
// (the test hand, so that the agent sees a physical press) for a while, then lets go.
//
// Usage: hold-press SECONDS [X Y]     (on the display that DISPLAY names; at X Y of the root
//                                     window when given, else where the pointer is)
// Prints "pressed" once the server has the press and "released" once it has the release.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "support/TestHand.h"

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.0;
  const char* display = std::getenv("DISPLAY");
  if (seconds <= 0 || display == nullptr) {
    std::fprintf(stderr, "usage: DISPLAY=... hold-press SECONDS [X Y]\n");
    return 2;
  }
  try {
    pellum::test::TestHand hand(display);
    if (argc > 3) hand.moveTo(std::atoi(argv[2]), std::atoi(argv[3]));
    hand.press(1);
    std::printf("pressed\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    hand.release(1);
    std::printf("released\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hold-press: %s\n", e.what());
    return 1;
  }
  return 0;
}
