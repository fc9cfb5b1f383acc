#pragma once

// What one process sends through a D-Bus bus, as a monitor of the bus sees it: dbus-monitor in
// its own process (so that watching costs the measured process nothing), its lines read back and
// their senders told apart by process (the bus's GetConnectionUnixProcessID, asked on a
// connection of this bench's own, whose messages are left out). Messages on a direct connection
// between two processes pass no bus and are not seen.

#include <gio/gio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace pellum::bench {

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in microseconds: dbus-monitor stamps with the former.
inline int64_t realtimeOffsetMicros() {
  int64_t best = INT64_MAX, offset = 0;
  for (int i = 0; i < 20; ++i) {
    timespec a, r, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &b);
    int64_t ma = a.tv_sec * 1000000LL + a.tv_nsec / 1000;
    int64_t mb = b.tv_sec * 1000000LL + b.tv_nsec / 1000;
    if (mb - ma < best) {
      best = mb - ma;
      offset = r.tv_sec * 1000000LL + r.tv_nsec / 1000 - (ma + mb) / 2;
    }
  }
  return offset;
}

inline GDBusConnection* joinBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot join " + address + ": " + why);
  }
  return c;
}

// The accessibility bus of the session bus at sessionAddress (org.a11y.Bus.GetAddress).
inline std::string accessibilityBusAddress(const std::string& sessionAddress) {
  GDBusConnection* bus = joinBus(sessionAddress);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) throw std::runtime_error("no accessibility bus");
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string result = address;
  g_variant_unref(reply);
  return result;
}

class BusWatch {
 public:
  struct Message {
    std::string type;    // mc (method call), sig, mr (method return), err
    int64_t micros = 0;  // CLOCK_MONOTONIC
    std::string member;
  };

  // Throws std::runtime_error when the bus cannot be joined or watched within 10 s.
  explicit BusWatch(const std::string& address)
      : monitor_({{"dbus-monitor", "--address", address, "--profile"}}),
        resolver_(joinBus(address)),
        offset_(realtimeOffsetMicros()) {
    ownNames_.insert(g_dbus_connection_get_unique_name(resolver_));
    if (!test::eventually(
            [&] { return monitor_.standardOutput().find("NameLost") != std::string::npos; },
            10.0)) {
      throw std::runtime_error("cannot watch " + address);
    }
  }
  ~BusWatch() { g_object_unref(resolver_); }
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Where the monitor's output stands now; the messages it prints later come after the mark.
  size_t mark() const { return monitor_.standardOutput().size(); }

  // The messages that process pid sent, as far as the monitor has printed them since `from`.
  std::vector<Message> sentBy(pid_t pid, size_t from = 0) {
    std::string output = monitor_.standardOutput();
    std::istringstream lines(output.substr(std::min(from, output.size())));
    std::vector<Message> sent;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string type, stamp, serial, sender, destination, path, interface, member;
      if (!(fields >> type >> stamp >> serial >> sender) || type[0] == '#') continue;
      fields >> destination >> path >> interface >> member;
      if (!sender.starts_with(":") || ownNames_.count(sender) || pidOf(sender) != pid) continue;
      size_t dot = stamp.find('.');
      if (dot == std::string::npos) continue;
      std::string fraction = (stamp.substr(dot + 1) + "000000").substr(0, 6);
      int64_t real = std::stoll(stamp.substr(0, dot)) * 1000000LL + std::stoll(fraction);
      sent.push_back({type, real - offset_, member});
    }
    return sent;
  }

 private:
  pid_t pidOf(const std::string& name) {
    auto known = pids_.find(name);
    if (known != pids_.end()) return known->second;
    GVariant* reply = g_dbus_connection_call_sync(
        resolver_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 pid = 0;  // a connection gone by now: nobody's
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
    }
    return pids_[name] = static_cast<pid_t>(pid);
  }

  test::ChildProcess monitor_;
  GDBusConnection* resolver_;
  int64_t offset_;
  std::set<std::string> ownNames_;
  std::map<std::string, pid_t> pids_;
};

}  // namespace pellum::bench
