#include "platform/linux/LogindSession.h"

#include <gio/gio.h>
#include <unistd.h>

namespace pellum::lnx {

namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 5000;

// An asynchronous call that ended because the object went: its callback must not touch it.
bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}
}  // namespace

// The GIO callbacks. Each one finishes its call first: a call of an object that has gone ends
// cancelled (GIO checks the cancellable when the result is taken), and its callback then
// touches nothing of it.
struct LogindSession::Callbacks {
  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == nullptr) {
      g_error_free(error);  // no system bus: nothing to follow, whatever the reason
      return;
    }
    auto* self = static_cast<LogindSession*>(data);
    self->connection_ = connection;
    self->askForSession(true);
  }

  static void sessionFound(GObject* source, GAsyncResult* result, gpointer data, bool byPid) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      bool gone = cancelled(error);
      g_error_free(error);
      if (gone) return;
      // A process outside any session (started by a user service) still has the user's.
      if (byPid) static_cast<LogindSession*>(data)->askForSession(false);
      return;
    }
    auto* self = static_cast<LogindSession*>(data);
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    self->sessionPath_ = path;
    g_variant_unref(reply);
    // Subscribe before the first read, so that no change falls between the two.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        self->connection_, kService, kProperties, "PropertiesChanged", self->sessionPath_.c_str(),
        kSession, G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::propertiesChanged, self, nullptr);
    self->readActive();
  }
  static void sessionByPid(GObject* source, GAsyncResult* result, gpointer data) {
    sessionFound(source, result, data, true);
  }
  static void sessionAuto(GObject* source, GAsyncResult* result, gpointer data) {
    sessionFound(source, result, data, false);
  }

  static void activeRead(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      g_error_free(error);  // the next change brings the value again
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      static_cast<LogindSession*>(data)->update(g_variant_get_boolean(value));
    }
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  static void propertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<LogindSession*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    gboolean active = FALSE;
    bool found = g_variant_lookup(changed, "Active", "b", &active);
    g_variant_unref(changed);
    if (found) {
      self->update(active);
      return;
    }
    GVariant* invalidated = g_variant_get_child_value(parameters, 2);
    gsize count = 0;
    const gchar** names = g_variant_get_strv(invalidated, &count);
    bool mentioned = false;
    for (gsize i = 0; i < count; ++i) mentioned = mentioned || g_str_equal(names[i], "Active");
    g_free(names);
    g_variant_unref(invalidated);
    if (mentioned) self->readActive();
  }
};

LogindSession::LogindSession(Handler changed) : changed_(std::move(changed)) {
  cancellable_ = g_cancellable_new();
  // Only reads DBUS_SYSTEM_BUS_ADDRESS or the standard socket's address; no I/O.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return;
  // A connection of our own, not GIO's shared one, so that it goes with this object.
  g_dbus_connection_new_for_address(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_, &Callbacks::connected, this);
  g_free(address);
}

LogindSession::~LogindSession() {
  g_cancellable_cancel(cancellable_);
  if (connection_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_object_unref(cancellable_);
}

void LogindSession::askForSession(bool byPid) {
  GVariant* arguments =
      byPid ? g_variant_new("(u)", static_cast<guint32>(getpid())) : g_variant_new("(s)", "auto");
  g_dbus_connection_call(connection_, kService, kManagerPath, kManager,
                         byPid ? "GetSessionByPID" : "GetSession", arguments, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_,
                         byPid ? &Callbacks::sessionByPid : &Callbacks::sessionAuto, this);
}

void LogindSession::readActive() {
  g_dbus_connection_call(connection_, kService, sessionPath_.c_str(), kProperties, "Get",
                         g_variant_new("(ss)", kSession, "Active"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable_,
                         &Callbacks::activeRead, this);
}

void LogindSession::update(bool active) {
  bool first = !active_.has_value();
  if (!first && *active_ == active) return;
  active_ = active;
  if (first && active) return;
  if (changed_) changed_(active);
}

}  // namespace pellum::lnx
