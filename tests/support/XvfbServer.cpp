#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace pellum::test {

namespace {

// Reads one line from fd, which the program at the other end writes once it is ready. Empty
// when the program ends, or stays silent for `seconds`.
std::string readReadyLine(int fd, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Starts argv with the write end of a pipe at the number that `{fd}` in argv stands for, and
// waits for the line the program prints on it.
std::unique_ptr<ChildProcess> startAndReadLine(std::vector<std::string> argv, std::string& line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  for (auto& arg : argv) {
    auto at = arg.find("{fd}");
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  }
  std::unique_ptr<ChildProcess> process;
  try {
    process = std::make_unique<ChildProcess>(ChildProcess::Options{argv, {}, {fds[1]}});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  line = readReadyLine(fds[0], 10.0);
  close(fds[0]);
  if (line.empty()) {
    std::string err = process->standardError();
    process->stop();
    throw std::runtime_error(argv[0] + " did not come up: " + err);
  }
  return process;
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, std::vector<std::string> extraArguments) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "{fd}", "-screen", "0",
                                   screen, "-nolisten",  "tcp",  "-noreset"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  std::string number;
  process_ = startAndReadLine(argv, number);
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  process_->stop();
}

void XvfbServer::exportDisplay() const {
  setenv("DISPLAY", display_.c_str(), 1);
}

DBusSession::DBusSession() {
  process_ =
      startAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, address_);
}

}  // namespace pellum::test
