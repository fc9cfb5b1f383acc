#pragma once

// Distributed notifications on the user's D-Bus session bus. A post is the broadcast signal
// Posted(s name) of the interface org.pellum.DistributedNotifications at the path
// /org/pellum/DistributedNotifications. A process that listens subscribes, from any sender, with
// one match rule per name it listens to (the name as arg0), so that the bus routes it nothing
// else, its own other posts included.
//
// What the bus routes is taken off the connection as GDBus reads it, on GDBus's own thread, by a
// filter that touches nothing but the inbox: a signal whose argument is over
// DistributedNotificationService::kMaxNameLength bytes, is not one string or is not a name
// listened to is dropped there, and so is anything else sent to this connection but the bus's
// own messages and the answers to its calls; the others are gathered, each name once, until the
// GLib main context takes them all in one go and delivers them inside its Process: at once after
// a quiet spell, then at most every 20 ms while they keep coming. A flood then costs the main
// loop one turn per batch instead of one per signal, and an answer per batch instead of one per
// request.
//
// Every message the filter sees counts against one limit, whether it is delivered or dropped:
// 16 within 20 ms is a flood. What the bus routed through a name's rule counts for that name,
// whatever its arguments, so a flood of malformed posts whose first argument is a name listened
// to costs what a flood of that name costs: the rule is taken off the bus for 250 ms, so that the
// bus drops the copies unread, and the name is delivered once more when the rule is back, since
// a real post may have been among what the bus dropped meanwhile. A name that floods again soon
// after its rule came back stays off twice as long each time, up to 2 s, and is delivered every
// 250 ms meanwhile: a request is still answered within that, and a long flood costs a read of
// it every 2 s instead of every 250 ms.
//
// What was sent to this connection itself, which no rule stops, never reaches GDBus: the
// connection reads the bus's socket through BusSocketStream, which passes over it after its
// header fields, counts it, and reads within a share of a core (3%, for every such connection of
// the process together). A flood of it makes this object move to a new connection, whose unique
// name the senders do not know, and leave the old one once the new one's rules are in place, so
// that nothing posted meanwhile is missed; what the bus still held for the old one goes with it.
// It moves at most every 250 ms. A sender that looks the new name up again follows it, and then
// costs that share at most, plus a move every 250 ms; what it sends beyond what the share reads
// waits in the bus until the next move drops it, and a request posted meanwhile waits with it,
// or is lost with it when it was sent before the move.
//
// The connection is private to this object and made asynchronously on first use, so a slow or
// absent bus never holds up the main loop; posts made before it is up are sent once it is. No
// bus, or losing it, costs one log line: the program goes on without it, and posts go nowhere.
// The destructor sends what is still queued (waiting at most a second), so a message posted
// just before the program ends, such as the will-terminate message, still gets out.

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/linux/CallbackLink.h"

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
  using Link = CallbackLink<DBusNotifications>;
  struct Inbox;
  enum class State { idle, connecting, connected, failed };

  void connect();
  void open(GCancellable* cancellable, void (*done)(DBusNotifications&, GDBusConnection*, GError*));
  void connectFinished(GDBusConnection* connection, GError* error);
  void subscribe(const std::string& name);
  void emit(const std::string& name);
  void attach(GDBusConnection* connection);
  void received(const std::vector<std::string>& names);
  void suspend(const std::string& name);
  void tick(const std::string& name, int more);
  void resume(const std::string& name);
  void move();
  void moved(GDBusConnection* connection);
  void retire();
  void settled();
  // Runs what on this object after milliseconds, unless it is gone by then.
  void after(guint milliseconds, std::function<void(DBusNotifications&)> what);
  void lost();
  void logLine(const std::string& line);

  State state_ = State::idle;
  Process* process_ = nullptr;
  std::vector<std::string> listened_;  // in the order they were asked for
  std::vector<std::string> queued_;
  std::string address_;  // of the bus, once known
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  Link* link_ = nullptr;  // what GLib's callbacks hold; outlives this object when they do
  std::map<std::string, guint> subscriptions_;  // by name; a name under a flood has none
  std::vector<std::string> suspended_;          // names whose rule is off for a while
  std::map<std::string, int> levels_;   // how many pauses in a row a name's rule is off, doubled
  std::map<std::string, int> quiet_;    // by name: which return of its rule a quiet spell follows
  GDBusConnection* leaving_ = nullptr;  // the connection moved from, until the new one's rules hold
  guint leavingFilter_ = 0;
  std::map<std::string, guint> leavingSubscriptions_;
  gulong closedHandler_ = 0;
  std::shared_ptr<Inbox> inbox_;  // shared with the filter, which may outlive this object
  guint filter_ = 0;
};

}  // namespace pellum::lnx
