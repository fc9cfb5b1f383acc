#include "platform/linux/DBusNotifications.h"

#include <algorithm>
#include <mutex>

#include "framework/NSDistributedNotificationCenter.h"
#include "framework/NSLog.h"
#include "platform/Process.h"

namespace pellum::lnx {

namespace {
// Posts kept while the connection is being made; a bus that never answers must not make them
// pile up without end.
constexpr size_t kMaxQueued = 256;
constexpr guint kFlushMilliseconds = 1000;
// After the main loop has taken what arrived, what arrives next waits at most this long: the
// first request after a quiet spell is taken at once, a flood in batches, each name once.
constexpr guint kIntakeMilliseconds = 20;
// A name that arrives this often within one intake is a flood: its rule is taken off the bus for
// kSuspendMilliseconds, so that the bus drops it instead of this process reading each copy, and
// it is then delivered once for whatever was posted meanwhile.
constexpr int kFloodArrivals = 16;
constexpr guint kSuspendMilliseconds = 250;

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

// What GLib's callbacks hold instead of the object itself: the object clears owner when it
// goes, and the last holder frees the link.
struct DBusNotifications::Link {
  DBusNotifications* owner;
  int holders = 1;
  static Link* hold(Link* link) {
    ++link->holders;
    return link;
  }
  static void release(gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (--link->holders == 0) delete link;
  }
  static void releaseClosure(gpointer data, GClosure*) { release(data); }
};

// Where the filter, on GDBus's thread, leaves what it takes for the main context. Everything in
// it is guarded by the mutex but owner, which only the main context reads and clears.
struct DBusNotifications::Inbox {
  std::mutex mutex;
  std::vector<std::string> listened;
  std::vector<Arrival> arrived;  // each name once, in order of last arrival
  bool collecting = false;       // a main-context call to collect them is pending
  GMainContext* context = nullptr;
  DBusNotifications* owner = nullptr;

  ~Inbox() {
    if (context != nullptr) g_main_context_unref(context);
  }

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), kSignal) != 0 ||
        g_strcmp0(g_dbus_message_get_path(message), kPath) != 0) {
      return message;
    }
    // Ours from here on, whatever it holds: nothing else of the program looks at it.
    auto& inbox = **static_cast<std::shared_ptr<Inbox>*>(data);
    GVariant* body = g_dbus_message_get_body(message);
    // The size of a serialised (s) is the string's length and its NUL: anyone on the bus may
    // send this signal, and a long argument is dropped before it is looked at.
    if (body != nullptr &&
        g_variant_get_size(body) <= NSDistributedNotificationCenter::kMaxNameLength + 1 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const gchar* name = nullptr;
      g_variant_get(body, "(&s)", &name);
      inbox.take(name);
    }
    g_object_unref(message);
    return nullptr;
  }

  void take(const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(listened.begin(), listened.end(), name) == listened.end()) return;
    auto earlier = std::find_if(arrived.begin(), arrived.end(),
                                [&](const Arrival& a) { return a.name == name; });
    int count = 1;
    if (earlier != arrived.end()) {
      count += earlier->count;
      arrived.erase(earlier);
    }
    arrived.push_back({name, count});
    if (collecting) return;
    collecting = true;
    schedule(g_idle_source_new());
  }

  // Runs collect() on the main context from source.
  void schedule(GSource* source) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<std::shared_ptr<Inbox>*>(data)->get()->collect();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Inbox>(self.lock()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Inbox>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // On the main context: delivers what arrived, then lets what arrives next gather for
  // kIntakeMilliseconds, so that a flood reaches the main loop at most that often.
  void collect() {
    std::vector<Arrival> names;
    {
      std::lock_guard<std::mutex> lock(mutex);
      names.swap(arrived);
      if (names.empty()) {
        collecting = false;
        return;
      }
      schedule(g_timeout_source_new(kIntakeMilliseconds));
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
  cancellable_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* link = static_cast<Link*>(data);
        GError* failure = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &failure);
        if (link->owner != nullptr) {
          link->owner->connectFinished(connection, failure);
        } else {
          if (connection != nullptr) g_object_unref(connection);
          if (failure != nullptr) g_error_free(failure);
        }
        Link::release(link);
      },
      Link::hold(link_));
  g_free(address);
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
  connection_ = connection;
  state_ = State::connected;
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
  // Subscribed before the queued posts go out, so that this process hears its own.
  for (const std::string& name : listened_) subscribe(name);
  for (const std::string& name : queued_) emit(name);
  queued_.clear();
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

void DBusNotifications::received(const std::vector<Arrival>& arrivals) {
  if (process_ == nullptr) return;
  for (const Arrival& arrival : arrivals) {
    if (arrival.count >= kFloodArrivals) suspend(arrival.name);
  }
  ProcessScope scope(*process_);
  auto center = NSDistributedNotificationCenter::defaultCenter();
  for (const Arrival& arrival : arrivals) center->deliver(arrival.name);
}

void DBusNotifications::suspend(const std::string& name) {
  auto subscription = subscriptions_.find(name);
  if (subscription == subscriptions_.end()) return;
  g_dbus_connection_signal_unsubscribe(connection_, subscription->second);
  subscriptions_.erase(subscription);
  struct Resume {
    Link* link;
    std::string name;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSuspendMilliseconds,
      [](gpointer data) -> gboolean {
        auto* resume = static_cast<Resume*>(data);
        if (DBusNotifications* owner = resume->link->owner) owner->resume(resume->name);
        return G_SOURCE_REMOVE;
      },
      new Resume{Link::hold(link_), name},
      [](gpointer data) {
        auto* resume = static_cast<Resume*>(data);
        Link::release(resume->link);
        delete resume;
      });
}

void DBusNotifications::resume(const std::string& name) {
  if (state_ != State::connected || subscriptions_.count(name) != 0) return;
  subscribe(name);
  // What was posted meanwhile went unheard: one delivery stands for all of it.
  ProcessScope scope(*process_);
  NSDistributedNotificationCenter::defaultCenter()->deliver(name);
}

void DBusNotifications::lost() {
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
  NSLog("%s", line.c_str());
}

}  // namespace pellum::lnx
