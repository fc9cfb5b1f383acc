#pragma once

// Distributed notifications on the user's D-Bus session bus. A post is the broadcast signal
// Posted(s name) of the interface org.pellum.DistributedNotifications at the path
// /org/pellum/DistributedNotifications; every process that listens subscribes to it from any
// sender and delivers what arrives on the GLib main context, inside its Process.
//
// The connection is private to this object and made asynchronously on first use, so a slow or
// absent bus never holds up the main loop; posts made before it is up are sent once it is. No
// bus, or losing it, costs one log line: the program goes on without it, and posts go nowhere.
// The destructor sends what is still queued (waiting at most a second), so a message posted
// just before the program ends, such as the will-terminate message, still gets out.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum {
class Process;
}

namespace pellum::lnx {

class DBusNotifications : public DistributedNotificationService {
 public:
  static constexpr const char* kInterface = "org.pellum.DistributedNotifications";
  static constexpr const char* kPath = "/org/pellum/DistributedNotifications";
  static constexpr const char* kSignal = "Posted";

  DBusNotifications();
  ~DBusNotifications() override;
  DBusNotifications(const DBusNotifications&) = delete;
  DBusNotifications& operator=(const DBusNotifications&) = delete;

  // DistributedNotificationService, called inside the process that uses this object.
  void post(const std::string& name) override;
  void listen() override;

  // Whether the bus connection is up.
  bool connected() const { return connection_ != nullptr; }

 private:
  struct Link;
  enum class State { idle, connecting, connected, failed };

  void connect();
  void connectFinished(GDBusConnection* connection, GError* error);
  void subscribe();
  void emit(const std::string& name);
  void received(GVariant* parameters);
  void lost();
  void logLine(const std::string& line);

  State state_ = State::idle;
  Process* process_ = nullptr;
  bool listening_ = false;
  std::vector<std::string> queued_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  Link* link_ = nullptr;  // what GLib's callbacks hold; outlives this object when they do
  guint subscription_ = 0;
  gulong closedHandler_ = 0;
};

}  // namespace pellum::lnx
