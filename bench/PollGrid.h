#pragma once

// Where the agent's button poll falls, so that a bench can tell the poll's own wait (0-40 ms
// after a press) from what the agent does once its poll has seen the press. The poll's timer
// keeps one grid of 0.04 s on CLOCK_MONOTONIC (steady_clock here) for the life of the process:
// a fire that finds nothing to do, or one slept through, does not move it. So the grid is read
// once, with perf, from the main thread's wake-ups while a button is held, and the
// poll that first sees a press is the first point of the grid after it.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellum::bench {

class PollGrid {
 public:
  static constexpr double kPeriodMs = 40.0;

  // Reads the grid of the process pid while hold() keeps a button down (half a second or more);
  // none without perf (linux-perf) or its rights, or when the wake-ups show no grid.
  static std::optional<PollGrid> learn(pid_t pid, const std::function<void()>& hold,
                                       const std::string& folder) {
    if (std::system("command -v perf >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string data = folder + "/poll-grid.perf";
    pid_t perf = fork();
    if (perf < 0) return std::nullopt;
    if (perf == 0) {
      std::string target = std::to_string(pid);
      freopen("/dev/null", "w", stderr);
      execlp("perf", "perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e",
             "syscalls:sys_exit_poll,syscalls:sys_exit_ppoll", "-t", target.c_str(), "-o",
             data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf is attached
    hold();
    kill(perf, SIGINT);
    int status = 0;
    waitpid(perf, &status, 0);
    std::string command = "perf script -i " + data + " --ns -F time,trace 2>/dev/null";
    FILE* script = popen(command.c_str(), "r");
    std::vector<double> wakeUps;  // ms
    if (script != nullptr) {
      char line[512];
      while (std::fgets(line, sizeof line, script) != nullptr) {
        // " 12345.678901234: 0x1": the time and what poll() answered. A wake-up by a time-out
        // (0) or by the loop's timer (a descriptor ready) alike; other wake-ups fall off the grid.
        double seconds = 0;
        char answer[32] = "";
        if (std::sscanf(line, " %lf: %31s", &seconds, answer) != 2) continue;
        if (std::strtol(answer, nullptr, 0) < 0) continue;
        wakeUps.push_back(seconds * 1000.0);
      }
      pclose(script);
    }
    unlink(data.c_str());
    if (wakeUps.size() < 5) return std::nullopt;
    // The wake-ups come a little after the grid's points (up to a millisecond where the loop
    // sleeps in GLib's whole milliseconds); others fall elsewhere. The densest 1.5 ms of the
    // offsets, at its earliest, is the grid.
    std::vector<double> offsets;
    for (double t : wakeUps) offsets.push_back(std::fmod(t - wakeUps.front(), kPeriodMs));
    std::sort(offsets.begin(), offsets.end());
    size_t best = 0, bestCount = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      size_t count = 0;
      for (size_t j = 0; j < offsets.size(); ++j) {
        double d = std::fmod(offsets[j] - offsets[i] + kPeriodMs, kPeriodMs);
        if (d <= 1.5) ++count;
      }
      if (count > bestCount) {
        best = i;
        bestCount = count;
      }
    }
    if (bestCount < 5) return std::nullopt;
    return PollGrid(wakeUps.front() + offsets[best]);
  }

  // The first poll at or after t, both in ms of steady_clock.
  double pollAfter(double ms) const {
    return origin_ + std::ceil((ms - origin_) / kPeriodMs) * kPeriodMs;
  }

 private:
  explicit PollGrid(double origin) : origin_(origin) {}
  double origin_;
};

}  // namespace pellum::bench
