#pragma once

// Distributed notifications on the user's D-Bus session bus, on one GDBus connection of this
// object's own. A post is the broadcast signal Posted(s name) of the interface
// org.pellum.DistributedNotifications at the path /org/pellum/DistributedNotifications. A
// process subscribes with one match rule per name it listens to (the interface, the member, the
// path and the name as arg0), so that the bus routes it nothing else, its own other posts
// included; a name that only a peer posts carries the peer's well-known name as the sender, and
// is taken only from that name's owner (GDBus would pass on a copy sent to this connection
// alone, which no rule stops, so the sender is compared here too).
//
// What arrives is gathered, each name once, in the order of its last arrival, and delivered in
// one go from the main loop: at once after a quiet spell, then at most every 20 ms while posts
// keep coming, so that a burst of the same request costs a few answers, not one each.
//
// The bus routes what a rule lets through faster than GDBus reads it: under a flood of a name
// that this process listens to, the bus would hold more and more for it (800 MB in 10 s of 8
// senders). So a rule that lets through kFloodArrivals messages within 20 ms, whatever their
// arguments, is taken off the bus for 250 ms, and the name is delivered once when the rule is
// back, since a real post may have been among what the bus dropped meanwhile. A name that floods
// again soon after its rule came back stays off twice as long each time, up to 2 s, and is
// delivered every 250 ms meanwhile, so that a request is still answered within that.
//
// What is sent to this connection alone no rule stops, and GDBus falls behind it the same way.
// kUnicastFloodMessages of it within 20 ms make this object move to a new connection: its rules
// are in place first, it queues for the name held behind the old connection, and the old one is
// closed once the bus shows the two of them alone in the name's queue, so that the name goes
// over in one step of the bus and the bus lets go of what it held for the old connection. At
// most one move every 250 ms: a sender that follows costs the bus a quarter second of its flood
// at most. Another program queued for the name too keeps the connection where it is.
//
// The connection is made asynchronously on first use, so a slow or absent bus never holds up
// the main loop (ownName() is the exception, for a program that must know at once whether it
// may run); posts made before it is up are sent once it is. GDBus answers the standard
// interfaces (org.freedesktop.DBus.Peer, Introspectable) on it. No bus, or losing it, costs one
// log line, and the bus is looked for again every kRetrySeconds: a bus that comes back, at the
// address the session gives, is followed, with the rules, the name and the watch on a peer made
// again there. The destructor sends what is still queued (waiting at most a second), so a
// message posted just before the program ends, such as the will-terminate message, still gets
// out.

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

struct UnicastGauge;

// A connection to the bus at address for calls, made waiting, that closes itself under a flood
// of messages sent to it alone (DBusNotifications::kUnicastFloodMessages within 20 ms), so that
// the bus lets go of what it holds for it: whoever uses it makes a new one when it finds it
// closed. Null when it cannot be made.
GDBusConnection* connectClosingUnderFloods(const std::string& address);
// Calls gauge's flooded on the main context, once, when connection is so flooded.
void watchUnicastFloods(GDBusConnection* connection, std::shared_ptr<UnicastGauge> gauge);

class DBusNotifications : public DistributedNotificationService {
 public:
  static constexpr const char* kInterface = "org.pellum.DistributedNotifications";
  static constexpr const char* kPath = "/org/pellum/DistributedNotifications";
  static constexpr const char* kSignal = "Posted";
  // How often a bus that went away, or was never there, is looked for.
  static constexpr double kRetrySeconds = 1.0;
  // How long a peer whose name was owned before the bus went may take to own it again on the
  // new bus before it counts as gone.
  static constexpr double kPeerReturnSeconds = 4.0;
  // This many messages through one rule within 20 ms are a flood.
  static constexpr int kFloodArrivals = 16;
  // This many messages sent to one connection alone within 20 ms are a flood.
  static constexpr int kUnicastFloodMessages = 64;

  // Says what becomes of the bus in log, or, without one, in the log of the process that uses it.
  explicit DBusNotifications(LogService* log = nullptr);
  ~DBusNotifications() override;
  DBusNotifications(const DBusNotifications&) = delete;
  DBusNotifications& operator=(const DBusNotifications&) = delete;

  // DistributedNotificationService, called inside the process that uses this object.
  void post(const std::string& name) override;
  void listen(const std::string& name) override;

  // How holding a well-known name went.
  enum class Claim {
    owned,  // this connection holds it, without replacement: a second claimant is refused
    taken,  // another connection holds it
    noBus,  // no bus answered: why says why
  };
  // Connects now, waiting at most seconds for the bus, and holds name (g_bus_own_name, neither
  // queued nor replaceable). On a bus that comes back the name is held again; when another holds
  // it there, taken() runs, on the main loop. Runs the main context while it waits: call it
  // before anything else is attached to it.
  Claim ownName(const std::string& name, double seconds, std::function<void()> taken,
                std::string* why);

  // The names given are posted only by the owner of busName, and taken only from it. When that
  // owner goes (after it was seen), gone is delivered in the process as if it had been posted:
  // a peer that is killed posts nothing, but its name goes with its connection. The bus itself
  // going is no owner going; an owner that does not own the name again within
  // kPeerReturnSeconds of a new bus is.
  void trustOnlyOwner(const std::string& busName, std::vector<std::string> names,
                      const std::string& gone);
  // Whether busName of trustOnlyOwner has an owner, as the bus last said.
  bool peerPresent() const { return !peerOwner_.empty(); }

  // Names that may be delivered again without harm. A move from a connection flooded with
  // messages sent to it alone closes it with what the bus still held for it: a post of a name
  // sent just before the new connection's rules were in place may be among that, so each of
  // these is delivered once after a move.
  void deliverAfterMoves(std::vector<std::string> names) { repeatable_ = std::move(names); }

  // Whether the bus connection is up.
  bool connected() const { return connection_ != nullptr; }
  // Sends what is queued on the connection now, waiting at most a second: for a program that
  // is about to exit without its destructors.
  void flush();

 private:
  using Link = CallbackLink<DBusNotifications>;
  enum class State { idle, connecting, connected, waiting };

  void connect();
  void open(GCancellable* cancellable, void (*done)(DBusNotifications&, GDBusConnection*, GError*));
  void connected(GDBusConnection* connection, GError* error);
  void attach(GDBusConnection* connection);
  void subscribe(const std::string& name);
  guint subscribeOn(GDBusConnection* connection, const std::string& name);
  void own();
  guint ownOn(GDBusConnection* connection, GBusNameOwnerFlags flags);
  void nameAcquired();
  void nameLost();
  void gaugeFloods();
  void ungaugeFloods();
  void moveAway();
  void movedTo(GDBusConnection* connection);
  void queuedThere();
  void confirm(const char* method, GVariant* parameters);
  void swap();
  void abandonMove();
  void watchPeer(bool newBus = true);
  void peerAppeared(const std::string& owner);
  void peerVanished();
  void peerGone();
  void sendQueued();
  void emit(const std::string& name);
  void routed(const std::string& rule, const std::string& sender, GVariant* parameters);
  void suspend(const std::string& name);
  void tick(const std::string& name);
  void resume(const std::string& name);
  // Runs what on this object and name after milliseconds, unless the object is gone by then.
  guint after(guint milliseconds, const std::string& name,
              void (*what)(DBusNotifications&, const std::string&));
  void forgetFloods();
  void arrived(const std::string& name);
  void deliver();
  void lost();
  void retryLater();
  void tell();
  void logLine(const std::string& line);
  Process* process();

  State state_ = State::idle;
  LogService* log_;
  Process* process_ = nullptr;
  Link* link_;  // what GLib's callbacks hold; outlives this object when they do
  std::vector<std::string> listened_;  // in the order they were asked for
  std::vector<std::string> queued_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  gulong closedHandler_ = 0;
  std::map<std::string, guint> subscriptions_;  // by name; a name under a flood has none
  // What a name's rule let through lately, and how it is held off under a flood.
  struct Flow {
    int arrivals = 0;   // in the current window of 20 ms
    int level = 0;      // how many pauses in a row its rule is off for, doubled each time
    int ticksLeft = 0;  // 250 ms ticks until its rule is back; 0 while it is on
    guint timer = 0;
    guint quiet = 0;  // after its rule came back: the level goes back to 0 when this fires
  };
  std::map<std::string, Flow> flows_;
  guint window_ = 0;
  std::vector<std::string> pending_;  // arrived, not yet delivered: each name once
  guint delivery_ = 0;
  guint retry_ = 0;
  std::shared_ptr<UnicastGauge> gauge_;  // of connection_
  // A move from a connection flooded with messages sent to it alone.
  bool opening_ = false;
  GDBusConnection* next_ = nullptr;  // the connection moved to, until it takes over
  std::map<std::string, guint> nextSubscriptions_;
  guint nextOwning_ = 0;
  guint restTimer_ = 0;  // a move was made lately
  std::vector<std::string> repeatable_;
  bool moveWhenRested_ = false;
  bool everConnected_ = false;
  bool complained_ = false;  // the bus's absence has been said
  std::string lastError_;    // why the last connection could not be made
  std::string untold_;       // what ownName() found, said at the first use of the bus

  // The name held, and what runs when another holds it on a bus that came back.
  std::string ownedName_;
  std::function<void()> taken_;
  guint owning_ = 0;
  bool ownAnswered_ = false, ownHeld_ = false;
  bool claiming_ = false;  // ownName() waits for the bus's answer

  // The peer whose posts are trusted.
  std::string peerName_;
  std::vector<std::string> peerNames_;
  std::string peerGoneNotification_;
  std::string peerOwner_;  // its unique name while it owns peerName_
  bool peerSeen_ = false;  // an owner was seen, and has not gone since
  guint peerWatch_ = 0;
  guint peerReturn_ = 0;
};

}  // namespace pellum::lnx
