#include "platform/linux/DBusNotifications.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/Process.h"
#include "platform/linux/BusSocketStream.h"

namespace pellum::lnx {

namespace {
// Posts kept while the connection is being made; a bus that never answers must not make them
// pile up without end.
constexpr size_t kMaxQueued = 256;
constexpr guint kFlushMilliseconds = 1000;
// After the main loop has taken what arrived, what arrives next waits at most this long: the
// first request after a quiet spell is taken at once, a flood in batches, each name once.
constexpr guint kIntakeMilliseconds = 20;
// This many messages within kIntakeMilliseconds are a flood. Under one through a name's rule,
// the rule is taken off the bus for kSuspendMilliseconds, so that the bus drops the copies instead
// of this process reading each, and the name is then delivered once for whatever was posted
// meanwhile; under one sent to this connection itself, it moves to a new one, at most once per
// kSuspendMilliseconds.
constexpr int kFloodArrivals = 16;
constexpr guint kSuspendMilliseconds = 250;
// A name's rule stays off at most 2^(kLongestSuspension - 1) pauses in a row, and one that has
// not flooded for kQuietMilliseconds after its rule came back starts again from one.
constexpr int kLongestSuspension = 4;
constexpr guint kQuietMilliseconds = 1000;

// A name travels as a D-Bus string, which must be UTF-8 without a NUL.
bool sendable(const std::string& name) {
  return name.find('\0') == std::string::npos &&
         g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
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
}  // namespace

// Where the filter, on GDBus's thread, leaves what it takes for the main context. Everything in
// it is guarded by the mutex but owner, which only the main context reads and clears.
struct DBusNotifications::Inbox {
  std::mutex mutex;
  std::vector<std::string> listened;
  std::vector<std::string> arrived;  // each name once, in order of last arrival
  bool collecting = false;           // a main-context call to collect them is pending
  // The flood limit: what came within the current window, by the name whose rule let it
  // through, and what was sent to this connection itself.
  bool counting = false;  // a window is open: a main-context call ends it
  std::map<std::string, int> counted;
  int sentHere = 0;
  std::vector<std::string> suspended;  // names whose rule is off, or about to be
  bool moving = false;                 // a move to a new connection is under way
  GMainContext* context = nullptr;
  DBusNotifications* owner = nullptr;

  ~Inbox() {
    if (context != nullptr) g_main_context_unref(context);
  }

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming) return message;
    // Answers come only to what this object asked, since the bus passes no others, and the
    // bus's own signals (NameAcquired) are GDBus's.
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR ||
        g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
      return message;
    }
    // Ours from here on, whatever it holds: nothing else of the program looks at it.
    auto& inbox = **static_cast<std::shared_ptr<Inbox>*>(data);
    bool broadcast = g_dbus_message_get_destination(message) == nullptr;
    const gchar* first = nullptr;  // the first argument, when it is a string
    bool wellFormed = false;
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_interface(message), kInterface) == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), kSignal) == 0 &&
        g_strcmp0(g_dbus_message_get_path(message), kPath) == 0) {
      const gchar* signature = g_dbus_message_get_signature(message);
      GVariant* body = g_dbus_message_get_body(message);
      if (body != nullptr && signature != nullptr && signature[0] == 's') {
        g_variant_get_child(body, 0, "&s", &first);
        // The size of a serialised (s) is the string's length and its NUL: anyone on the bus
        // may send this signal, and a long argument is dropped before it is looked at.
        wellFormed = signature[1] == '\0' &&
                     g_variant_get_size(body) <= DistributedNotificationService::kMaxNameLength + 1;
      }
    }
    inbox.take(first, wellFormed, broadcast);
    g_object_unref(message);
    return nullptr;
  }

  // Counts what the socket's stream dropped unread: messages sent to this connection itself.
  void dropped(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    window();
    sentHere += count;
    if (sentHere >= kFloodArrivals && !moving) {
      moving = true;
      invoke([](DBusNotifications& owner) { owner.move(); });
    }
  }

  // Counts what came against the flood limit, and gathers it when it is a name listened to.
  void take(const char* name, bool wellFormed, bool broadcast) {
    std::lock_guard<std::mutex> lock(mutex);
    window();
    bool known =
        name != nullptr && std::find(listened.begin(), listened.end(), name) != listened.end();
    // Only a rule routes a broadcast here, and each rule is a name's; what was sent to this
    // connection itself no rule stops.
    if (broadcast && known) {
      if (++counted[name] == kFloodArrivals &&
          std::find(suspended.begin(), suspended.end(), name) == suspended.end()) {
        suspended.push_back(name);
        invoke([name = std::string(name)](DBusNotifications& owner) { owner.suspend(name); });
      }
    } else if (++sentHere >= kFloodArrivals && !moving) {
      moving = true;
      invoke([](DBusNotifications& owner) { owner.move(); });
    }
    if (!known || !wellFormed) return;
    arrived.erase(std::remove(arrived.begin(), arrived.end(), name), arrived.end());
    arrived.push_back(name);
    if (collecting) return;
    collecting = true;
    schedule(g_idle_source_new(), [](Inbox& inbox) { inbox.collect(); });
  }

  // Opens a window of the flood limit, unless one is open; the mutex is held.
  void window() {
    if (counting) return;
    counting = true;
    schedule(g_timeout_source_new(kIntakeMilliseconds), [](Inbox& inbox) {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      inbox.counting = false;
      inbox.counted.clear();
      inbox.sentHere = 0;
    });
  }

  // Runs what on the main context from source.
  void schedule(GSource* source, std::function<void(Inbox&)> what) {
    struct Call {
      std::shared_ptr<Inbox> inbox;
      std::function<void(Inbox&)> what;
    };
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          call->what(*call->inbox);
          return G_SOURCE_REMOVE;
        },
        new Call{self.lock(), std::move(what)},
        [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }
  // Runs what on the owner, on the main context, as soon as it turns.
  void invoke(std::function<void(DBusNotifications&)> what) {
    schedule(g_idle_source_new(), [what = std::move(what)](Inbox& inbox) {
      if (inbox.owner != nullptr) what(*inbox.owner);
    });
  }

  // On the main context: delivers what arrived, then lets what arrives next gather for
  // kIntakeMilliseconds, so that a flood reaches the main loop at most that often.
  void collect() {
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(mutex);
      names.swap(arrived);
      if (names.empty()) {
        collecting = false;
        return;
      }
      schedule(g_timeout_source_new(kIntakeMilliseconds), [](Inbox& inbox) { inbox.collect(); });
    }
    if (owner != nullptr) owner->received(names);
  }

  std::weak_ptr<Inbox> self;
};

DBusNotifications::DBusNotifications() : link_(new Link{this}), inbox_(std::make_shared<Inbox>()) {
  inbox_->self = inbox_;
  inbox_->owner = this;
  inbox_->context = g_main_context_ref_thread_default();
}

DBusNotifications::~DBusNotifications() {
  link_->owner = nullptr;
  inbox_->owner = nullptr;
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  retire();
  if (connection_ != nullptr) {
    for (const auto& [name, subscription] : subscriptions_)
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (closedHandler_ != 0) g_signal_handler_disconnect(connection_, closedHandler_);
    if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
    flushBounded(connection_, kFlushMilliseconds);
    g_object_unref(connection_);
  }
  Link::release(link_);
}

void DBusNotifications::flush() {
  if (connection_ != nullptr) flushBounded(connection_, kFlushMilliseconds);
}

void DBusNotifications::post(const std::string& name) {
  if (process_ == nullptr) process_ = Process::currentOrNull();
  if (!sendable(name)) return;
  switch (state_) {
    case State::idle:
      queued_.push_back(name);
      connect();
      break;
    case State::connecting:
      if (queued_.size() < kMaxQueued) queued_.push_back(name);
      break;
    case State::connected:
      emit(name);
      break;
    case State::failed:
      break;
  }
}

void DBusNotifications::listen(const std::string& name) {
  if (process_ == nullptr) process_ = Process::currentOrNull();
  if (!sendable(name) || std::find(listened_.begin(), listened_.end(), name) != listened_.end()) {
    return;
  }
  listened_.push_back(name);
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->listened.push_back(name);
  }
  if (state_ == State::idle) connect();
  if (state_ == State::connected) subscribe(name);
}

void DBusNotifications::connect() {
  state_ = State::connecting;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    connectFinished(nullptr, error);
    return;
  }
  address_ = address;
  cancellable_ = g_cancellable_new();
  open(cancellable_, [](DBusNotifications& owner, GDBusConnection* connection, GError* failure) {
    owner.connectFinished(connection, failure);
  });
  g_free(address);
}

// Makes a connection to the bus at address_ through a stream that drops, unread, what is sent to
// the connection itself; then runs done on this object, unless it is gone by then (the
// connection, if any, is then let go of). done owns the connection and the error.
void DBusNotifications::open(GCancellable* cancellable,
                             void (*done)(DBusNotifications&, GDBusConnection*, GError*)) {
  struct Opening {
    Link* link;
    void (*done)(DBusNotifications&, GDBusConnection*, GError*);
    GCancellable* cancellable;
  };
  auto* opening =
      new Opening{Link::hold(link_), done,
                  cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr};
  static constexpr auto finish = [](Opening* o, GDBusConnection* connection, GError* failure) {
    if (DBusNotifications* owner = o->link->owner) {
      o->done(*owner, connection, failure);
    } else {
      if (connection != nullptr) g_object_unref(connection);
      if (failure != nullptr) g_error_free(failure);
    }
    Link::release(o->link);
    if (o->cancellable != nullptr) g_object_unref(o->cancellable);
    delete o;
  };
  BusSocketStream::open(
      address_, [inbox = inbox_](int count) { inbox->dropped(count); }, cancellable,
      [opening](GIOStream* stream, GError* error) {
        if (stream == nullptr) {
          finish(opening, nullptr, error != nullptr ? g_error_copy(error) : nullptr);
          return;
        }
        // Authenticated already: GDBus says Hello and reads what the stream lets through.
        g_dbus_connection_new(
            stream, nullptr, G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr,
            opening->cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
              GError* failure = nullptr;
              GDBusConnection* connection = g_dbus_connection_new_finish(result, &failure);
              finish(static_cast<Opening*>(data), connection, failure);
            },
            opening);
      });
}

void DBusNotifications::connectFinished(GDBusConnection* connection, GError* error) {
  if (cancellable_ != nullptr) {
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
  }
  if (connection == nullptr) {
    state_ = State::failed;
    queued_.clear();
    logLine(std::string("The agent and its preferences cannot reach each other: no session bus (") +
            (error != nullptr ? error->message : "no address") + ")");
    if (error != nullptr) g_error_free(error);
    return;
  }
  state_ = State::connected;
  attach(connection);
  // Subscribed before the queued posts go out, so that this process hears its own.
  for (const std::string& name : listened_) subscribe(name);
  for (const std::string& name : queued_) emit(name);
  queued_.clear();
}

// Makes connection the one this object uses: its loss is noticed, and the filter reads it.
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
  filter_ = g_dbus_connection_add_filter(
      connection_, &Inbox::filter, new std::shared_ptr<Inbox>(inbox_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });
}

void DBusNotifications::subscribe(const std::string& name) {
  // One rule per name, with the name as arg0: the bus itself drops every other name. What it
  // routes is taken by the filter before GDBus would hand it to this subscription.
  subscriptions_[name] = g_dbus_connection_signal_subscribe(
      connection_, nullptr, kInterface, kSignal, kPath, name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer) {},
      nullptr, nullptr);
}

void DBusNotifications::emit(const std::string& name) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, kSignal,
                                     g_variant_new("(s)", name.c_str()), &error)) {
    g_error_free(error);
  }
}

void DBusNotifications::received(const std::vector<std::string>& names) {
  if (process_ == nullptr) return;
  ProcessScope scope(*process_);
  for (const std::string& name : names) DistributedNotificationArrived(name);
}

void DBusNotifications::suspend(const std::string& name) {
  auto subscription = subscriptions_.find(name);
  if (subscription == subscriptions_.end()) {
    // No rule to take off: the next flood of it may try again.
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    auto& off = inbox_->suspended;
    off.erase(std::remove(off.begin(), off.end(), name), off.end());
    return;
  }
  g_dbus_connection_signal_unsubscribe(connection_, subscription->second);
  subscriptions_.erase(subscription);
  suspended_.push_back(name);
  // A name that floods again soon after its rule came back stays off longer each time, up to
  // kLongestSuspension, so that a long flood costs a few reads of it instead of one per pause;
  // meanwhile it is still delivered every kSuspendMilliseconds, for what may have been posted.
  int& level = levels_[name];
  level = std::min(level + 1, kLongestSuspension);
  tick(name, (1 << (level - 1)) - 1);
}

void DBusNotifications::tick(const std::string& name, int more) {
  after(kSuspendMilliseconds, [name, more](DBusNotifications& owner) {
    if (more <= 0) {
      owner.resume(name);
      return;
    }
    if (owner.process_ != nullptr) {
      ProcessScope scope(*owner.process_);
      DistributedNotificationArrived(name);
    }
    owner.tick(name, more - 1);
  });
}

void DBusNotifications::resume(const std::string& name) {
  suspended_.erase(std::remove(suspended_.begin(), suspended_.end(), name), suspended_.end());
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    auto& off = inbox_->suspended;
    off.erase(std::remove(off.begin(), off.end(), name), off.end());
  }
  if (state_ != State::connected || subscriptions_.count(name) != 0) return;
  subscribe(name);
  // Quiet for a while after its rule is back, a name starts again from the shortest pause.
  int round = ++quiet_[name];
  after(kQuietMilliseconds, [name, round](DBusNotifications& owner) {
    if (owner.quiet_[name] == round && std::find(owner.suspended_.begin(), owner.suspended_.end(),
                                                 name) == owner.suspended_.end()) {
      owner.levels_[name] = 0;
    }
  });
  // What was posted meanwhile went unheard: one delivery stands for all of it.
  ProcessScope scope(*process_);
  DistributedNotificationArrived(name);
}

// What was sent to this connection itself floods it: a new connection takes its place.
void DBusNotifications::move() {
  if (state_ != State::connected || leaving_ != nullptr || address_.empty()) {
    settled();
    return;
  }
  open(nullptr, [](DBusNotifications& owner, GDBusConnection* connection, GError* failure) {
    if (failure != nullptr) g_error_free(failure);
    owner.moved(connection);
  });
}

void DBusNotifications::moved(GDBusConnection* connection) {
  if (connection == nullptr || state_ != State::connected) {
    // The old connection stays; the flood may try again later.
    if (connection != nullptr) g_object_unref(connection);
    settled();
    return;
  }
  // The old one keeps its rules, and is still read, until the bus has the new one's, so that
  // nothing posted meanwhile is missed; a name heard on both then is delivered once per intake.
  g_signal_handler_disconnect(connection_, closedHandler_);
  leaving_ = connection_;
  leavingFilter_ = filter_;
  leavingSubscriptions_.swap(subscriptions_);
  subscriptions_.clear();
  attach(connection);
  for (const std::string& name : listened_) {
    if (std::find(suspended_.begin(), suspended_.end(), name) == suspended_.end()) subscribe(name);
  }
  // The bus answers in order: its answer to this call comes after it has taken the rules.
  g_dbus_connection_call(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* link = static_cast<Link*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        if (DBusNotifications* owner = link->owner) {
          owner->retire();
          owner->after(kSuspendMilliseconds, [](DBusNotifications& o) { o.settled(); });
        }
        Link::release(link);
      },
      Link::hold(link_));
}

// Lets go of the connection moved from, if any.
void DBusNotifications::retire() {
  if (leaving_ == nullptr) return;
  for (const auto& [name, subscription] : leavingSubscriptions_)
    g_dbus_connection_signal_unsubscribe(leaving_, subscription);
  leavingSubscriptions_.clear();
  g_dbus_connection_remove_filter(leaving_, leavingFilter_);
  leavingFilter_ = 0;
  g_dbus_connection_close(leaving_, nullptr, nullptr, nullptr);
  g_object_unref(leaving_);
  leaving_ = nullptr;
}

// A flood sent to this connection may make it move again.
void DBusNotifications::settled() {
  std::lock_guard<std::mutex> lock(inbox_->mutex);
  inbox_->moving = false;
}

void DBusNotifications::after(guint milliseconds, std::function<void(DBusNotifications&)> what) {
  struct Later {
    Link* link;
    std::function<void(DBusNotifications&)> what;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (DBusNotifications* owner = later->link->owner) later->what(*owner);
        return G_SOURCE_REMOVE;
      },
      new Later{Link::hold(link_), std::move(what)},
      [](gpointer data) {
        auto* later = static_cast<Later*>(data);
        Link::release(later->link);
        delete later;
      });
}

void DBusNotifications::lost() {
  retire();
  for (const auto& [name, subscription] : subscriptions_)
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
  subscriptions_.clear();
  g_signal_handler_disconnect(connection_, closedHandler_);
  closedHandler_ = 0;
  g_dbus_connection_remove_filter(connection_, filter_);
  filter_ = 0;
  g_object_unref(connection_);
  connection_ = nullptr;
  state_ = State::failed;
  logLine(
      "The agent and its preferences cannot reach each other any more: the session bus went away");
}

void DBusNotifications::logLine(const std::string& line) {
  if (process_ == nullptr) return;
  ProcessScope scope(*process_);
  LogLine(line);
}

}  // namespace pellum::lnx
