// DBusNotifications under floods: a rule taken off the bus while it lets a flood through, and a
// move to a new connection from one flooded with messages sent to it alone.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/DBusNotifications.h"

namespace pellum::lnx {

namespace {
// Floods: the window in which a rule's arrivals are counted; how long a rule is off for at
// first; how many times that at most (2^(kLongestSuspension - 1)); and how long a name must be
// quiet after its rule came back to start again from the shortest pause.
constexpr guint kFloodWindowMilliseconds = 20;
constexpr guint kSuspendMilliseconds = 250;
constexpr int kLongestSuspension = 4;
constexpr guint kQuietMilliseconds = 1000;
// At most one move to a new connection in this long.
constexpr guint kRestMilliseconds = 250;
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

// Messages sent to this connection alone flood it: GDBus reads them slower than the bus routes
// them, so the bus holds more and more for it. A new connection takes its place, and the old one
// is closed, and what the bus held for it with it. The new one's rules are in place before, so
// that no post to a name listened to is missed; the name held goes over in one step of the bus,
// from the old connection to the new one queued behind it, unless another is queued too (then
// the flood is borne).
void DBusNotifications::gaugeFloods() {
  gauge_ = std::make_shared<UnicastGauge>();
  gauge_->flooded = [link = link_] {
    if (link->owner != nullptr) link->owner->moveAway();
  };
  watchUnicastFloods(connection_, gauge_);
}

void DBusNotifications::ungaugeFloods() {
  if (gauge_) gauge_->flooded = nullptr;
}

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
  ungaugeFloods();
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

}  // namespace pellum::lnx
