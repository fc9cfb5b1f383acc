#include "support/SessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace pellum::test {

namespace {
// The first line the daemon prints on fd, or empty when it ends or stays silent for `seconds`.
std::string readLine(int fd, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}
}  // namespace

SessionBus::SessionBus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=" + std::to_string(fds[1])},
                              {},
                              {fds[1]}});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  address_ = readLine(fds[0], 10.0);
  close(fds[0]);
  if (address_.empty()) {
    std::string err = process_->standardError();
    process_->stop();
    throw std::runtime_error("dbus-daemon did not come up: " + err);
  }
}

SessionBus::~SessionBus() {
  if (exported_) {
    if (previous_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  process_->stop();
}

void SessionBus::exportAddress() {
  if (!exported_) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) previous_ = old;
    exported_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace pellum::test
