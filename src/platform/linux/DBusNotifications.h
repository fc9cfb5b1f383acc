#pragma once

// Distributed notifications on the user's D-Bus session bus. A post is the broadcast signal
// Posted(s name) of the interface org.pellum.DistributedNotifications at the path
// /org/pellum/DistributedNotifications. A process that listens subscribes, from any sender, with
// one match rule per name it listens to (the name as arg0), so that the bus routes it nothing
// else, its own other posts included.
//
// What the bus routes is taken off the connection as it is read, on GDBus's own thread, by a
// filter that touches nothing but the inbox: a signal whose argument is over
// NSDistributedNotificationCenter::kMaxNameLength bytes, is not one string or is not a name
// listened to is dropped there; the others are gathered, each name once, until the GLib main
// context takes them all in one go and delivers them inside its Process: at once after a quiet
// spell, then at most every 20 ms while they keep coming. A flood then costs the main loop one
// turn per batch instead of one per signal, and an answer per batch instead of one per request.
// A name that floods in (16 copies within one intake) has its rule taken off the bus for 250 ms,
// so that the bus drops the copies unread, and is delivered once more when the rule is back: one
// delivery stands for everything posted meanwhile, so no request goes unanswered.
//
// The connection is private to this object and made asynchronously on first use, so a slow or
// absent bus never holds up the main loop; posts made before it is up are sent once it is. No
// bus, or losing it, costs one log line: the program goes on without it, and posts go nowhere.
// The destructor sends what is still queued (waiting at most a second), so a message posted
// just before the program ends, such as the will-terminate message, still gets out.

#include <gio/gio.h>

#include <map>
#include <memory>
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
  void listen(const std::string& name) override;

  // Whether the bus connection is up.
  bool connected() const { return connection_ != nullptr; }
  // Sends what is queued on the connection now, waiting at most a second: for a program that
  // is about to exit without its destructors.
  void flush();

 private:
  struct Link;
  struct Inbox;
  enum class State { idle, connecting, connected, failed };

  void connect();
  void connectFinished(GDBusConnection* connection, GError* error);
  void subscribe(const std::string& name);
  void emit(const std::string& name);
  struct Arrival {
    std::string name;
    int count;  // how often it came since the last intake
  };
  void received(const std::vector<Arrival>& arrivals);
  void suspend(const std::string& name);
  void resume(const std::string& name);
  void lost();
  void logLine(const std::string& line);

  State state_ = State::idle;
  Process* process_ = nullptr;
  std::vector<std::string> listened_;  // in the order they were asked for
  std::vector<std::string> queued_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  Link* link_ = nullptr;  // what GLib's callbacks hold; outlives this object when they do
  std::map<std::string, guint> subscriptions_;  // by name; a name under a flood has none
  gulong closedHandler_ = 0;
  std::shared_ptr<Inbox> inbox_;  // shared with the filter, which may outlive this object
  guint filter_ = 0;
};

}  // namespace pellum::lnx
