#pragma once

// What the desktop benches share: the spread of a set of figures, and CPU time read finely
// enough for the few milliseconds one press costs.

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace pellum::bench {

struct Spread {
  double median = 0, p95 = 0, worst = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // Nearest rank: the smallest value that at least 95% of the figures do not exceed.
  size_t rank = (95 * n + 99) / 100;
  return {median, values[std::max<size_t>(rank, 1) - 1], values.back()};
}

// The CPU time a process's live threads have used, in milliseconds, from the scheduler's
// nanosecond count (/proc/PID/task/*/schedstat): /proc/PID/stat counts in 10 ms ticks, coarser
// than what one press costs. A thread that has ended takes its time with it. -1 when the process
// cannot be read.
inline double cpuMilliseconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  unsigned long long nanos = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long running = 0;
    if (stat >> running) nanos += running;
  }
  closedir(dir);
  return double(nanos) / 1e6;
}

}  // namespace pellum::bench
