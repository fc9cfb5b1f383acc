#include "platform/linux/DBusNotifications.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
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
// Floods: the window in which a rule's arrivals are counted; how long a rule is off for at
// first; how many times that at most (2^(kLongestSuspension - 1)); and how long a name must be
// quiet after its rule came back to start again from the shortest pause.
constexpr guint kFloodWindowMilliseconds = 20;
constexpr guint kSuspendMilliseconds = 250;
constexpr int kLongestSuspension = 4;
constexpr guint kQuietMilliseconds = 1000;
// At most one move to a new connection in this long.
constexpr guint kRestMilliseconds = 250;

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

// Counts, on GDBus's thread, what is sent to one connection alone (but answers and the bus's own
// messages), and calls flooded once, on the main context, when kUnicastFloodMessages come within
// 20 ms.
struct UnicastGauge {
  gint64 windowStart = 0;  // GDBus's thread only
  int count = 0;
  std::atomic<bool> fired{false};
  std::function<void()> flooded;  // the main thread only
};

namespace {
constexpr gint64 kUnicastWindowMicroseconds = 20000;

GDBusMessage* gaugeFilter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                          gpointer data) {
  if (!incoming) return message;
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR ||
      g_dbus_message_get_destination(message) == nullptr ||
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
    return message;
  }
  auto& held = *static_cast<std::shared_ptr<UnicastGauge>*>(data);
  UnicastGauge& gauge = *held;
  gint64 now = g_get_monotonic_time();
  if (now - gauge.windowStart > kUnicastWindowMicroseconds) {
    gauge.windowStart = now;
    gauge.count = 0;
  }
  if (++gauge.count >= DBusNotifications::kUnicastFloodMessages && !gauge.fired.exchange(true)) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& gauge = **static_cast<std::shared_ptr<UnicastGauge>*>(data);
          if (gauge.flooded) gauge.flooded();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<UnicastGauge>(held),
        [](gpointer data) { delete static_cast<std::shared_ptr<UnicastGauge>*>(data); });
  }
  return message;
}
}  // namespace

void watchUnicastFloods(GDBusConnection* connection, std::shared_ptr<UnicastGauge> gauge) {
  g_dbus_connection_add_filter(
      connection, &gaugeFilter, new std::shared_ptr<UnicastGauge>(gauge),
      [](gpointer data) { delete static_cast<std::shared_ptr<UnicastGauge>*>(data); });
}

GDBusConnection* connectClosingUnderFloods(const std::string& address) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return nullptr;
  auto gauge = std::make_shared<UnicastGauge>();
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, connection);
  gauge->flooded = [weak = std::shared_ptr<GWeakRef>(weak, [](GWeakRef* ref) {
                      g_weak_ref_clear(ref);
                      delete ref;
                    })] {
    if (auto* flooded = static_cast<GDBusConnection*>(g_weak_ref_get(weak.get()))) {
      g_dbus_connection_close(flooded, nullptr, nullptr, nullptr);
      g_object_unref(flooded);
    }
  };
  watchUnicastFloods(connection, gauge);
  return connection;
}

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
    gauge_->flooded = nullptr;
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

void DBusNotifications::post(const std::string& name) {
  process();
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
      logLine(everConnected_
                  ? "The agent and its preferences cannot reach each other any more: the "
                    "session bus went away"
                  : "The agent and its preferences cannot reach each other: no session bus (" +
                        lastError_ + ")");
    }
    state_ = State::waiting;
    retryLater();
    return;
  }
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
  gauge_ = std::make_shared<UnicastGauge>();
  gauge_->flooded = [link = link_] {
    if (link->owner != nullptr) link->owner->moveAway();
  };
  watchUnicastFloods(connection_, gauge_);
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

void DBusNotifications::routed(const std::string& rule, const std::string& sender,
                               GVariant* parameters) {
  bool peers = std::find(peerNames_.begin(), peerNames_.end(), rule) != peerNames_.end();
  // A copy sent to this connection alone passes no rule: the sender is checked here as well.
  if (peers && (peerOwner_.empty() || sender != peerOwner_)) return;
  // Whatever the rule let through counts for its name, a malformed post as much as a good one.
  if (window_ == 0) {
    window_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFloodWindowMilliseconds,
        [](gpointer data) -> gboolean {
          if (DBusNotifications* owner = static_cast<Link*>(data)->owner) {
            owner->window_ = 0;
            for (auto& [name, flow] : owner->flows_) flow.arrivals = 0;
          }
          return G_SOURCE_REMOVE;
        },
        Link::hold(link_), &Link::release);
  }
  Flow& flow = flows_[rule];
  if (++flow.arrivals == kFloodArrivals && flow.ticksLeft == 0) suspend(rule);
  // A rule on arg0 lets through a Posted of any signature whose first argument is the name:
  // only one string is a post.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(&s)", &name);
  if (std::strlen(name) > kMaxNameLength) return;
  arrived(name);
}

void DBusNotifications::suspend(const std::string& name) {
  auto subscription = subscriptions_.find(name);
  if (subscription == subscriptions_.end()) return;
  g_dbus_connection_signal_unsubscribe(connection_, subscription->second);
  subscriptions_.erase(subscription);
  Flow& flow = flows_[name];
  if (flow.quiet != 0) g_source_remove(flow.quiet);
  flow.quiet = 0;
  // Off longer each time it floods again soon after it came back.
  flow.level = std::min(flow.level + 1, kLongestSuspension);
  flow.ticksLeft = 1 << (flow.level - 1);
  flow.timer = after(kSuspendMilliseconds, name,
                     [](DBusNotifications& o, const std::string& n) { o.tick(n); });
}

void DBusNotifications::tick(const std::string& name) {
  Flow& flow = flows_[name];
  flow.timer = 0;
  if (--flow.ticksLeft == 0) {
    resume(name);
    return;
  }
  // What was posted meanwhile went unheard: one delivery stands for all of it.
  arrived(name);
  flow.timer = after(kSuspendMilliseconds, name,
                     [](DBusNotifications& o, const std::string& n) { o.tick(n); });
}

void DBusNotifications::resume(const std::string& name) {
  if (state_ == State::connected) subscribe(name);
  arrived(name);
  // Quiet for a while after its rule is back, a name starts again from the shortest pause.
  flows_[name].quiet =
      after(kQuietMilliseconds, name, [](DBusNotifications& o, const std::string& n) {
        Flow& flow = o.flows_[n];
        flow.quiet = 0;
        flow.level = 0;
      });
}

guint DBusNotifications::after(guint milliseconds, const std::string& name,
                               void (*what)(DBusNotifications&, const std::string&)) {
  struct Later {
    Link* link;
    std::string name;
    void (*what)(DBusNotifications&, const std::string&);
  };
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (DBusNotifications* owner = later->link->owner) later->what(*owner, later->name);
        return G_SOURCE_REMOVE;
      },
      new Later{Link::hold(link_), name, what},
      [](gpointer data) {
        auto* later = static_cast<Later*>(data);
        Link::release(later->link);
        delete later;
      });
}

// Ends every pause of a rule: on a new connection, every rule is made afresh.
void DBusNotifications::forgetFloods() {
  for (auto& [name, flow] : flows_) {
    for (guint source : {flow.timer, flow.quiet}) {
      if (source != 0) g_source_remove(source);
    }
  }
  flows_.clear();
  if (window_ != 0) g_source_remove(window_);
  window_ = 0;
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
  gauge_->flooded = nullptr;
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

// Messages sent to this connection alone flood it: GDBus reads them slower than the bus routes
// them, so the bus holds more and more for it. A new connection takes its place, and the old one
// is closed, and what the bus held for it with it. The new one's rules are in place before, so
// that no post to a name listened to is missed; the name held goes over in one step of the bus,
// from the old connection to the new one queued behind it, unless another is queued too (then
// the flood is borne).
void DBusNotifications::moveAway() {
  if (state_ != State::connected || next_ != nullptr || opening_) return;
  // Not while the name held is on its way to this connection: it moves once it is here.
  if (restTimer_ != 0 || (owning_ != 0 && !ownHeld_)) {
    moveWhenRested_ = true;
    return;
  }
  opening_ = true;
  open(nullptr, [](DBusNotifications& owner, GDBusConnection* connection, GError* error) {
    if (error != nullptr) g_error_free(error);
    owner.opening_ = false;
    owner.movedTo(connection);
  });
}

void DBusNotifications::movedTo(GDBusConnection* connection) {
  if (connection == nullptr) return;
  if (state_ != State::connected) {
    g_object_unref(connection);
    return;
  }
  next_ = connection;
  g_dbus_connection_set_exit_on_close(next_, FALSE);
  for (const std::string& name : listened_) {
    if (flows_[name].ticksLeft == 0) nextSubscriptions_[name] = subscribeOn(next_, name);
  }
  if (owning_ != 0) {
    // Queued behind the old one: the first answer says so (as a name lost).
    nextOwning_ = ownOn(next_, G_BUS_NAME_OWNER_FLAGS_NONE);
    return;
  }
  // The bus answers in order: by its answer it has the new rules.
  confirm("GetId", nullptr);
}

void DBusNotifications::queuedThere() {
  confirm("ListQueuedOwners", g_variant_new("(s)", ownedName_.c_str()));
}

// Asks the bus method on the new connection; swaps to it when the answer allows.
void DBusNotifications::confirm(const char* method, GVariant* parameters) {
  g_dbus_connection_call(
      next_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* link = static_cast<Link*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        DBusNotifications* owner = link->owner;
        if (owner != nullptr && owner->next_ == G_DBUS_CONNECTION(source)) {
          bool alone = reply != nullptr;
          if (reply != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
            // Only the old connection before the new one.
            const gchar** queued = nullptr;
            g_variant_get(reply, "(^a&s)", &queued);
            alone =
                queued[0] != nullptr && queued[1] != nullptr && queued[2] == nullptr &&
                g_strcmp0(queued[0], g_dbus_connection_get_unique_name(owner->connection_)) == 0 &&
                g_strcmp0(queued[1], g_dbus_connection_get_unique_name(owner->next_)) == 0;
            g_free(queued);
          }
          if (alone) {
            owner->swap();
          } else {
            owner->abandonMove();
          }
        }
        if (reply != nullptr) g_variant_unref(reply);
        Link::release(link);
      },
      Link::hold(link_));
}

void DBusNotifications::swap() {
  GDBusConnection* old = connection_;
  gauge_->flooded = nullptr;
  for (const auto& [name, subscription] : subscriptions_)
    g_dbus_connection_signal_unsubscribe(old, subscription);
  if (peerWatch_ != 0) g_bus_unwatch_name(peerWatch_);
  peerWatch_ = 0;
  g_signal_handler_disconnect(old, closedHandler_);
  // Closed before its name is let go of, so that letting go asks the bus nothing (its answer
  // would wait behind the flood): the name goes over with the connection.
  g_dbus_connection_close_sync(old, nullptr, nullptr);
  if (owning_ != 0) g_bus_unown_name(owning_);
  g_object_unref(old);
  subscriptions_.swap(nextSubscriptions_);
  nextSubscriptions_.clear();
  owning_ = nextOwning_;
  nextOwning_ = 0;
  GDBusConnection* connection = next_;
  next_ = nullptr;
  attach(connection);
  // Posts wait until the name is this connection's, which the bus says next.
  if (owning_ != 0) ownHeld_ = false;
  if (!peerName_.empty()) watchPeer(false);
  for (const std::string& name : repeatable_) {
    if (std::find(listened_.begin(), listened_.end(), name) != listened_.end()) arrived(name);
  }
  // At most one move in kRestMilliseconds: a sender that follows costs the bus that much at most.
  restTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRestMilliseconds,
      [](gpointer data) -> gboolean {
        if (DBusNotifications* owner = static_cast<Link*>(data)->owner) {
          owner->restTimer_ = 0;
          if (owner->moveWhenRested_) {
            owner->moveWhenRested_ = false;
            owner->moveAway();
          }
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
}

// Lets go of a connection that was being moved to.
void DBusNotifications::abandonMove() {
  if (next_ == nullptr) return;
  for (const auto& [name, subscription] : nextSubscriptions_)
    g_dbus_connection_signal_unsubscribe(next_, subscription);
  nextSubscriptions_.clear();
  g_dbus_connection_close_sync(next_, nullptr, nullptr);
  if (nextOwning_ != 0) g_bus_unown_name(nextOwning_);
  nextOwning_ = 0;
  g_object_unref(next_);
  next_ = nullptr;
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
