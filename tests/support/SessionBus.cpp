/*
 * Runs dbus-daemon as a child and learns its address from the line it prints. The arguments and
 * the address are kept from the first start, so that a restart can bring up a like daemon where
 * the old one was. The environment is changed only on request and put back on destruction.
 */
#include "support/SessionBus.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace pellum::test {

SessionBus::SessionBus(Activation activation) {
  std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile",
                                   "--print-address={fd}"};
  if (activation == Activation::services) {
    argv.insert(argv.begin() + 1, "--session");
  } else {
    // The session configuration's policy, with no folder of services to start.
    char name[] = "/tmp/pellum-bus-XXXXXX";
    int fd = mkstemp(name);
    // Only the unique name is needed; the stream below writes the file.
    if (fd >= 0) close(fd);
    configFile_ = name;
    std::ofstream(configFile_)
        << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    argv.insert(argv.begin() + 1, "--config-file=" + configFile_);
  }
  process_ = startAndReadLine(argv, address_);
  // The server's guid is left out, as a session's address leaves it.
  if (size_t guid = address_.find(",guid="); guid != std::string::npos) address_.resize(guid);
  argv_ = argv;
}

void SessionBus::restart() {
  process_->stop();
  std::vector<std::string> argv = argv_;
  // Added to a copy, so that repeated restarts don't pile up addresses.
  argv.push_back("--address=" + address_);
  std::string ignored;
  process_ = startAndReadLine(argv, ignored);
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
  if (!configFile_.empty()) unlink(configFile_.c_str());
}

void SessionBus::exportAddress() {
  // The old value is saved on the first call only; a second would save this bus's own address.
  if (!exported_) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) previous_ = old;
    exported_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace pellum::test
