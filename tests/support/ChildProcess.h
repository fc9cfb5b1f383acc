#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellum::test {

// A program that a test starts: its standard output and error go to files the test can read,
// and it is ended by its pid when the object goes (SIGTERM, then SIGKILL after 2 s), so that a
// failing test leaves nothing running. Should the test process be killed before that, the
// program gets SIGTERM from the kernel.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    // Changes to the test's environment: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // File descriptors of the test that the program inherits, at the same numbers.
    std::vector<int> inheritedFds;
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void sendSignal(int signal);
  // Waits at most `seconds` for the program to end; its exit status, 128 + the signal that
  // killed it, -1 when another waiter reaped it, or none when it still runs.
  std::optional<int> waitForExit(double seconds);
  // Ends it now, by its pid: SIGTERM, then SIGKILL after `grace` seconds; answers the status.
  int stop(double grace = 2.0);

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdoutPath_, stderrPath_;
};

// Starts argv with the write end of a pipe at the number that `{fd}` in argv stands for, and
// waits at most 10 s for the line the program prints on it once it is ready (Xvfb's display
// number, dbus-daemon's address). Throws std::runtime_error when no line comes.
std::unique_ptr<ChildProcess> startAndReadLine(std::vector<std::string> argv, std::string& line);

}  // namespace pellum::test
