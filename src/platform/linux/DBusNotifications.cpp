#include "platform/linux/DBusNotifications.h"

#include "platform/NSDistributedNotificationCenter.h"
#include "platform/NSLog.h"
#include "platform/Process.h"

namespace pellum::lnx {

namespace {
// Posts kept while the connection is being made; a bus that never answers must not make them
// pile up without end.
constexpr size_t kMaxQueued = 256;
constexpr guint kFlushMilliseconds = 1000;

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

DBusNotifications::DBusNotifications() : link_(new Link{this}) {}

DBusNotifications::~DBusNotifications() {
  link_->owner = nullptr;
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (connection_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    if (closedHandler_ != 0) g_signal_handler_disconnect(connection_, closedHandler_);
    flushBounded(connection_, kFlushMilliseconds);
    g_object_unref(connection_);
  }
  Link::release(link_);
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

void DBusNotifications::listen() {
  if (process_ == nullptr) process_ = Process::currentOrNull();
  listening_ = true;
  if (state_ == State::idle) connect();
  if (state_ == State::connected && subscription_ == 0) subscribe();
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
  // Subscribed before the queued posts go out, so that this process hears its own.
  if (listening_) subscribe();
  for (const std::string& name : queued_) emit(name);
  queued_.clear();
}

void DBusNotifications::subscribe() {
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, kInterface, kSignal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* link = static_cast<Link*>(data);
        if (link->owner != nullptr) link->owner->received(parameters);
      },
      Link::hold(link_), &Link::release);
}

void DBusNotifications::emit(const std::string& name) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, kSignal,
                                     g_variant_new("(s)", name.c_str()), &error)) {
    g_error_free(error);
  }
}

void DBusNotifications::received(GVariant* parameters) {
  // Anyone on the bus may send this signal: take it only with exactly one string.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  if (process_ == nullptr) return;
  const gchar* name = nullptr;
  g_variant_get(parameters, "(&s)", &name);
  ProcessScope scope(*process_);
  NSDistributedNotificationCenter::defaultCenter()->deliver(name);
}

void DBusNotifications::lost() {
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  subscription_ = 0;
  g_signal_handler_disconnect(connection_, closedHandler_);
  closedHandler_ = 0;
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
