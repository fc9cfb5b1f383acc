#include "platform/linux/DBusNotifications.h"

#include <algorithm>
#include <utility>

#include "platform/Process.h"

namespace pellum::lnx {

namespace {
// Posts kept while there is no connection; a bus that never answers must not make them pile up
// without end.
constexpr size_t kMaxQueued = 256;
constexpr guint kFlushMilliseconds = 1000;
// After a delivery, what arrives waits at most this long: the first post after a quiet spell is
// delivered at once, a flood in batches, each name once.
constexpr guint kIntakeMilliseconds = 20;

// A name travels as a D-Bus string, which must be UTF-8 without a NUL.
bool sendable(const std::string& name) {
  return name.find('\0') == std::string::npos &&
         g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

guint milliseconds(double seconds) {
  return static_cast<guint>(seconds * 1000);
}

// Sends what the connection still has queued, waiting at most `milliseconds`. It runs on a
// context of its own, so that nothing else of the program is dispatched meanwhile.
void flushBounded(GDBusConnection* connection, guint milliseconds) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Left to the callback when the wait gives up first; the callback then never runs.
  auto* done = new bool(false);
  g_dbus_connection_flush(
      connection, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *static_cast<bool*>(data) = true;
      },
      done);
  GSource* timeout = g_timeout_source_new(milliseconds);
  bool timedOut = false;
  g_source_set_callback(
      timeout,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  g_source_attach(timeout, context);
  while (!*done && !timedOut) g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  if (*done) delete done;
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Runs the default main context until done() or `seconds` have passed.
void runUntil(const std::function<bool()>& done, double seconds) {
  bool late = false;
  guint deadline = g_timeout_add(
      milliseconds(seconds),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(deadline);
}
}  // namespace

DBusNotifications::DBusNotifications(LogService* log) : log_(log), link_(new Link{this}) {}

DBusNotifications::~DBusNotifications() {
  link_->owner = nullptr;
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  for (guint source : {delivery_, retry_, peerReturn_}) {
    if (source != 0) g_source_remove(source);
  }
  forgetFloods();
  abandonMove();
  if (restTimer_ != 0) g_source_remove(restTimer_);
  if (connection_ != nullptr) {
    ungaugeFloods();
    for (const auto& [name, subscription] : subscriptions_)
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (peerWatch_ != 0) g_bus_unwatch_name(peerWatch_);
    g_signal_handler_disconnect(connection_, closedHandler_);
    flushBounded(connection_, kFlushMilliseconds);
    // Closed before the name is let go of, so that letting go asks the bus nothing: the name
    // goes with the connection.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    if (owning_ != 0) g_bus_unown_name(owning_);
    g_object_unref(connection_);
  }
  Link::release(link_);
}

Process* DBusNotifications::process() {
  if (process_ == nullptr) process_ = Process::currentOrNull();
  return process_;
}

void DBusNotifications::flush() {
  if (connection_ != nullptr) flushBounded(connection_, kFlushMilliseconds);
}

void DBusNotifications::tell() {
  if (untold_.empty()) return;
  std::string line;
  line.swap(untold_);
  logLine(line);
}

void DBusNotifications::post(const std::string& name) {
  process();
  tell();
  if (!sendable(name)) return;
  if (state_ == State::connected && (ownedName_.empty() || ownHeld_)) {
    emit(name);
    return;
  }
  if (queued_.size() < kMaxQueued) queued_.push_back(name);
  if (state_ == State::idle) connect();
}

void DBusNotifications::listen(const std::string& name) {
  process();
  tell();
  if (!sendable(name) || std::find(listened_.begin(), listened_.end(), name) != listened_.end()) {
    return;
  }
  listened_.push_back(name);
  if (state_ == State::idle) connect();
  if (state_ == State::connected) subscribe(name);
}

DBusNotifications::Claim DBusNotifications::ownName(const std::string& name, double seconds,
                                                    std::function<void()> taken, std::string* why) {
  ownedName_ = name;
  taken_ = std::move(taken);
  claiming_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{claiming_};
  if (state_ == State::idle) connect();
  runUntil([this] { return state_ != State::connecting; }, seconds);
  if (state_ != State::connected) {
    *why = state_ == State::connecting ? "the session bus does not answer" : lastError_;
    return Claim::noBus;
  }
  runUntil([this] { return ownAnswered_ || state_ != State::connected; }, seconds);
  if (ownHeld_) return Claim::owned;
  if (ownAnswered_) return Claim::taken;
  *why = "the session bus does not answer";
  return Claim::noBus;
}

void DBusNotifications::trustOnlyOwner(const std::string& busName, std::vector<std::string> names,
                                       const std::string& gone) {
  peerName_ = busName;
  peerNames_ = std::move(names);
  peerGoneNotification_ = gone;
  if (state_ == State::idle) connect();
  if (state_ != State::connected) return;
  watchPeer();
  // Rules made before are made again, with the sender.
  for (const std::string& name : peerNames_) {
    auto subscription = subscriptions_.find(name);
    if (subscription == subscriptions_.end()) continue;
    g_dbus_connection_signal_unsubscribe(connection_, subscription->second);
    subscriptions_.erase(subscription);
    subscribe(name);
  }
}

void DBusNotifications::connect() {
  state_ = State::connecting;
  cancellable_ = g_cancellable_new();
  open(cancellable_, [](DBusNotifications& owner, GDBusConnection* connection, GError* error) {
    owner.connected(connection, error);
  });
}

// Makes a connection to the session bus; then runs done on this object, unless it is gone by
// then (the connection is then let go of). done owns the connection and the error.
void DBusNotifications::open(GCancellable* cancellable,
                             void (*done)(DBusNotifications&, GDBusConnection*, GError*)) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    done(*this, nullptr, error);
    return;
  }
  struct Opening {
    Link* link;
    void (*done)(DBusNotifications&, GDBusConnection*, GError*);
  };
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* opening = static_cast<Opening*>(data);
        GError* failure = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &failure);
        if (DBusNotifications* owner = opening->link->owner) {
          opening->done(*owner, connection, failure);
        } else {
          if (connection != nullptr) g_object_unref(connection);
          if (failure != nullptr) g_error_free(failure);
        }
        Link::release(opening->link);
        delete opening;
      },
      new Opening{Link::hold(link_), done});
  g_free(address);
}

void DBusNotifications::connected(GDBusConnection* connection, GError* error) {
  if (cancellable_ != nullptr) {
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
  }
  if (connection == nullptr) {
    lastError_ = error != nullptr ? error->message : "no address";
    if (error != nullptr) g_error_free(error);
    if (!complained_) {
      complained_ = true;
      std::string line =
          everConnected_
              ? "The agent and its preferences cannot reach each other any more: the session "
                "bus went away"
              : "The agent and its preferences cannot reach each other: no session bus (" +
                    lastError_ + ")";
      // Said once the bus is first used: a program that leaves for another reason before then
      // says only that.
      if (claiming_) {
        untold_ = line;
      } else {
        logLine(line);
      }
    }
    state_ = State::waiting;
    retryLater();
    return;
  }
  untold_.clear();
  if (complained_ && everConnected_) {
    logLine("The agent and its preferences can reach each other again: the session bus is back");
  }
  complained_ = false;
  everConnected_ = true;
  state_ = State::connected;
  attach(connection);
  // Subscribed before the queued posts go out, so that this process hears its own.
  for (const std::string& name : listened_) subscribe(name);
  if (!peerName_.empty()) watchPeer();
  // A name held goes first: what is posted afterwards comes from its owner.
  if (!ownedName_.empty()) {
    own();
  } else {
    sendQueued();
  }
}

void DBusNotifications::attach(GDBusConnection* connection) {
  connection_ = connection;
  // The bus going away must not end the program, as it would for GLib's shared connection.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  closedHandler_ = g_signal_connect_data(
      connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* link = static_cast<Link*>(data);
        if (link->owner != nullptr) link->owner->lost();
      }),
      Link::hold(link_), &Link::releaseClosure, static_cast<GConnectFlags>(0));
  gaugeFloods();
}

void DBusNotifications::subscribe(const std::string& name) {
  // Not while a flood holds its rule off: it comes back by itself.
  if (flows_[name].ticksLeft > 0) return;
  subscriptions_[name] = subscribeOn(connection_, name);
}

guint DBusNotifications::subscribeOn(GDBusConnection* connection, const std::string& name) {
  // One rule per name, with the name as arg0: the bus itself drops every other name, and every
  // post of a name that only the peer posts but the peer's.
  bool peers = std::find(peerNames_.begin(), peerNames_.end(), name) != peerNames_.end();
  struct Rule {
    Link* link;
    std::string name;
  };
  return g_dbus_connection_signal_subscribe(
      connection, peers ? peerName_.c_str() : nullptr, kInterface, kSignal, kPath, name.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* rule = static_cast<Rule*>(data);
        if (DBusNotifications* owner = rule->link->owner)
          owner->routed(rule->name, sender != nullptr ? sender : "", parameters);
      },
      new Rule{Link::hold(link_), name},
      [](gpointer data) {
        auto* rule = static_cast<Rule*>(data);
        Link::release(rule->link);
        delete rule;
      });
}

void DBusNotifications::own() {
  ownAnswered_ = false;
  ownHeld_ = false;
  owning_ = ownOn(connection_, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE);
}

guint DBusNotifications::ownOn(GDBusConnection* connection, GBusNameOwnerFlags flags) {
  return g_bus_own_name_on_connection(
      connection, ownedName_.c_str(), flags,
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        DBusNotifications* owner = static_cast<Link*>(data)->owner;
        if (owner != nullptr && connection == owner->connection_) owner->nameAcquired();
      },
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        DBusNotifications* owner = static_cast<Link*>(data)->owner;
        // A connection that closed takes the name with it: that is the bus going, which lost()
        // sees, or a connection moved from.
        if (owner == nullptr || connection == nullptr || g_dbus_connection_is_closed(connection))
          return;
        if (connection == owner->next_) {
          owner->queuedThere();
        } else if (connection == owner->connection_) {
          owner->nameLost();
        }
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::nameAcquired() {
  ownAnswered_ = true;
  ownHeld_ = true;
  sendQueued();
  if (moveWhenRested_ && restTimer_ == 0) {
    moveWhenRested_ = false;
    moveAway();
  }
}

void DBusNotifications::nameLost() {
  ownAnswered_ = true;
  ownHeld_ = false;
  // Another holds it: whoever asked for the name to begin with is told by ownName().
  if (!claiming_ && taken_) taken_();
}

void DBusNotifications::watchPeer(bool newBus) {
  if (newBus) peerOwner_.clear();
  // An owner seen on the bus before gets a while to come back to this one.
  if (newBus && peerSeen_ && peerReturn_ == 0) {
    peerReturn_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds(kPeerReturnSeconds),
        [](gpointer data) -> gboolean {
          DBusNotifications* owner = static_cast<Link*>(data)->owner;
          if (owner != nullptr) {
            owner->peerReturn_ = 0;
            if (owner->peerOwner_.empty() && owner->peerSeen_) owner->peerGone();
          }
          return G_SOURCE_REMOVE;
        },
        Link::hold(link_), &Link::release);
  }
  peerWatch_ = g_bus_watch_name_on_connection(
      connection_, peerName_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        if (DBusNotifications* self = static_cast<Link*>(data)->owner) self->peerAppeared(owner);
      },
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        DBusNotifications* self = static_cast<Link*>(data)->owner;
        // A closed connection reports every name as gone (GIO passes no connection then): that
        // is the bus going, not the owner.
        if (self != nullptr && connection != nullptr && !g_dbus_connection_is_closed(connection))
          self->peerVanished();
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::peerAppeared(const std::string& owner) {
  peerOwner_ = owner;
  peerSeen_ = true;
  if (peerReturn_ != 0) {
    g_source_remove(peerReturn_);
    peerReturn_ = 0;
  }
}

void DBusNotifications::peerVanished() {
  peerOwner_.clear();
  // On a new bus, the owner of the old one is waited for.
  if (!peerSeen_ || peerReturn_ != 0) return;
  // A name handed from one connection of its owner to another (NameOwnerChanged with both
  // owners) is reported as gone and back within one dispatch: only a name still gone after it
  // has gone.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        DBusNotifications* owner = static_cast<Link*>(data)->owner;
        if (owner != nullptr && owner->peerOwner_.empty() && owner->peerSeen_ &&
            owner->peerReturn_ == 0) {
          owner->peerGone();
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::peerGone() {
  peerSeen_ = false;
  if (Process* p = process()) {
    ProcessScope scope(*p);
    DistributedNotificationArrived(peerGoneNotification_);
  }
}

void DBusNotifications::sendQueued() {
  std::vector<std::string> queued;
  queued.swap(queued_);
  for (const std::string& name : queued) emit(name);
}

void DBusNotifications::emit(const std::string& name) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, kSignal,
                                     g_variant_new("(s)", name.c_str()), &error)) {
    g_error_free(error);
  }
}

void DBusNotifications::arrived(const std::string& name) {
  pending_.erase(std::remove(pending_.begin(), pending_.end(), name), pending_.end());
  pending_.push_back(name);
  if (delivery_ != 0) return;
  delivery_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (DBusNotifications* owner = static_cast<Link*>(data)->owner) {
          owner->delivery_ = 0;
          owner->deliver();
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::deliver() {
  std::vector<std::string> names;
  names.swap(pending_);
  if (names.empty()) return;
  // What arrives next waits for the next intake: a flood reaches the main loop in batches.
  delivery_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kIntakeMilliseconds,
      [](gpointer data) -> gboolean {
        if (DBusNotifications* owner = static_cast<Link*>(data)->owner) {
          owner->delivery_ = 0;
          owner->deliver();
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
  Process* p = process();
  if (p == nullptr) return;
  ProcessScope scope(*p);
  for (const std::string& name : names) DistributedNotificationArrived(name);
}

void DBusNotifications::lost() {
  abandonMove();
  ungaugeFloods();
  for (const auto& [name, subscription] : subscriptions_)
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
  subscriptions_.clear();
  forgetFloods();
  if (peerWatch_ != 0) g_bus_unwatch_name(peerWatch_);
  peerWatch_ = 0;
  peerOwner_.clear();
  if (owning_ != 0) g_bus_unown_name(owning_);
  owning_ = 0;
  ownHeld_ = false;
  g_signal_handler_disconnect(connection_, closedHandler_);
  closedHandler_ = 0;
  g_object_unref(connection_);
  connection_ = nullptr;
  state_ = State::waiting;
  complained_ = true;
  logLine(
      "The agent and its preferences cannot reach each other any more: the session bus went away");
  retryLater();
}

void DBusNotifications::retryLater() {
  if (retry_ != 0) return;
  retry_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds(kRetrySeconds),
      [](gpointer data) -> gboolean {
        if (DBusNotifications* owner = static_cast<Link*>(data)->owner) {
          owner->retry_ = 0;
          if (owner->state_ == State::waiting) owner->connect();
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::logLine(const std::string& line) {
  if (log_ != nullptr) {
    log_->log(line);
    return;
  }
  Process* p = process();
  if (p == nullptr) return;
  ProcessScope scope(*p);
  LogLine(line);
}

}  // namespace pellum::lnx
