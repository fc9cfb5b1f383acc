// What waking 25 times a second costs on this machine when nothing else is done: a bare GLib
// main loop with one 40 ms timer, the same shape as the agent's poll. bench/idle-agent runs it
// beside the agent so that the agent's figure can be read against the machine's own floor.
//
// Usage: wakeup-floor SECONDS
// prints "floor CPU% WAKEUPS_PER_SECOND US_PER_WAKEUP RESIDENT_KB"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long long cpuNanoseconds() {
  std::ifstream stat("/proc/self/schedstat");
  long long ns = 0;
  stat >> ns;
  return ns;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: wakeup-floor SECONDS\n");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  long wakeups = 0;
  g_timeout_add(
      40,
      [](gpointer count) -> gboolean {
        ++*static_cast<long*>(count);
        return G_SOURCE_CONTINUE;
      },
      &wakeups);
  g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  long long start = cpuNanoseconds();
  gint64 began = g_get_monotonic_time();
  g_main_loop_run(loop);
  long long used = cpuNanoseconds() - start;
  double window = (g_get_monotonic_time() - began) / 1e6;
  std::printf("floor %.3f %.1f %.1f %ld\n", used / 1e9 / window * 100, wakeups / window,
              wakeups > 0 ? used / 1e3 / wakeups : 0.0, residentKilobytes());
  g_main_loop_unref(loop);
  return 0;
}
