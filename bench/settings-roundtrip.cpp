// How long a setting takes from one process to another: the writer replaces the whole domain
// (setPersistentDomainForName, then synchronize), as the pane does, and tells the reader
// through a pipe; the reader, as the agent on a must-update request, calls synchronize and
// objectForKey and answers once it sees the new value. Prints the median and worst of 200
// (aim: median under 2 ms). The pipe stands for the notification, so the figure is the
// store's part of the trip alone.
//
// Usage: settings-roundtrip [RUNS]   (built as build/bench/settings-roundtrip; prints only)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/NSBundle.h"
#include "framework/NSUserDefaults.h"
#include "platform/Process.h"
#include "shared/SettingsDomain.h"

namespace {

using namespace pellum;
using Clock = std::chrono::steady_clock;

PlistValue::Dictionary domainWithDelay(double delay) {
  PlistValue::Array ignored;
  for (const char* app : settings::kIgnoredApps.defaultNames) ignored.emplace_back(app);
  return {{settings::kSecondsUntilActivated.key, PlistValue(delay)},
          {settings::kFlashesScreen.key, PlistValue(0)},
          {settings::kPlaysSound.key, PlistValue(1)},
          {settings::kSoundToPlay.key, PlistValue(2)},
          {settings::kIgnoredApps.key, PlistValue(ignored)},
          {settings::kCurrentVersion.key, PlistValue("0.1.0")}};
}

// The reader: for each run, the delay it must see.
int reader(const std::string& folder, int in, int out) {
  Process process("reader", Services{});
  ProcessScope scope(process);
  NSBundle::setMainBundlePath(PELLUM_AGENT_BUNDLE);
  NSUserDefaults defaults(folder);
  double wanted = 0;
  while (read(in, &wanted, sizeof wanted) == sizeof wanted) {
    int tries = 0;
    do {
      defaults.synchronize();
      ++tries;
    } while (defaults.objectForKey(settings::kSecondsUntilActivated.key).doubleValue() != wanted &&
             tries < 1000);
    if (write(out, &tries, sizeof tries) != sizeof tries) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  namespace fs = std::filesystem;
  fs::path folder = fs::temp_directory_path() / ("pellum-roundtrip-" + std::to_string(getpid()));
  fs::create_directories(folder);
  int toReader[2], fromReader[2];
  if (pipe(toReader) != 0 || pipe(fromReader) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(toReader[1]);
    close(fromReader[0]);
    _exit(reader(folder.string(), toReader[0], fromReader[1]));
  }
  close(toReader[0]);
  close(fromReader[1]);

  std::vector<double> times;
  int retried = 0;
  {
    Process process("writer", Services{});
    ProcessScope scope(process);
    NSUserDefaults defaults(folder.string());
    for (int i = 0; i <= runs; ++i) {
      double delay = 0.5 + i * 0.001;
      auto start = Clock::now();
      defaults.setPersistentDomainForName(domainWithDelay(delay), settings::kDomain);
      defaults.synchronize();
      int tries = 0;
      if (write(toReader[1], &delay, sizeof delay) != sizeof delay ||
          read(fromReader[0], &tries, sizeof tries) != sizeof tries) {
        std::fprintf(stderr, "settings-roundtrip: the reader went away\n");
        return 1;
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i > 0) times.push_back(ms);  // the first trip creates the folder's files
      if (tries > 1) ++retried;
    }
  }
  close(toReader[1]);
  int status = 0;
  waitpid(child, &status, 0);
  fs::remove_all(folder);
  std::sort(times.begin(), times.end());
  std::printf("settings round trip, write in one process, read in another (%d runs)\n", runs);
  std::printf("  median %.3f ms, 90th %.3f ms, worst %.3f ms   (aim: median under 2 ms)\n",
              times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  std::printf("  reads that needed a second synchronize: %d\n", retried);
  return 0;
}
