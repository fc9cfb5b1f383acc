/*
 * Polls a condition against a steady-clock deadline, in one loop that both public functions share
 * and that turns the GLib main context only when asked to.
 */
#include "support/Eventually.h"

#include <glib.h>

#include <chrono>
#include <thread>

namespace pellum::test {

namespace {
bool waitFor(const std::function<bool()>& condition, double seconds, bool turnGLib) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (turnGLib) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    // Asked before the clock is read, so even a wait of 0 seconds tries the condition once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(turnGLib ? 10 : 2));
  }
}
}  // namespace

bool eventually(const std::function<bool()>& condition, double seconds) {
  return waitFor(condition, seconds, false);
}

bool eventuallyTurningGLib(const std::function<bool()>& condition, double seconds) {
  return waitFor(condition, seconds, true);
}

}  // namespace pellum::test
