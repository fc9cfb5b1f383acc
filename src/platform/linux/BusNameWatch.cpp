#include "platform/linux/BusNameWatch.h"

#include <utility>

#include "platform/Process.h"

namespace pellum::lnx {

BusNameWatch::BusNameWatch(Process& process, std::string busName, std::string notification)
    : process_(process),
      busName_(std::move(busName)),
      notification_(std::move(notification)),
      link_(new Link{this}) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  cancellable_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* link = static_cast<Link*>(data);
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        if (link->owner != nullptr && connection != nullptr) {
          link->owner->connected(connection);
        } else if (connection != nullptr) {
          g_object_unref(connection);
        }
        Link::release(link);
      },
      Link::hold(link_));
  g_free(address);
}

BusNameWatch::~BusNameWatch() {
  link_->owner = nullptr;
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (connection_ != nullptr) g_object_unref(connection_);
  Link::release(link_);
}

void BusNameWatch::connected(GDBusConnection* connection) {
  connection_ = connection;
  // The bus going away must not end the program, as it would for GLib's shared connection.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  watch_ = g_bus_watch_name_on_connection(
      connection_, busName_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (BusNameWatch* owner = static_cast<Link*>(data)->owner) owner->appeared();
      },
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        BusNameWatch* owner = static_cast<Link*>(data)->owner;
        // A closed connection reports every name as gone (GIO passes no connection then): that
        // is the bus going, not the owner.
        if (owner != nullptr && connection != nullptr && !g_dbus_connection_is_closed(connection)) {
          owner->vanished();
        }
      },
      Link::hold(link_), &Link::release);
}

void BusNameWatch::appeared() {
  owned_ = true;
}

void BusNameWatch::vanished() {
  if (!owned_) return;
  owned_ = false;
  // A name handed from one connection of its owner to another (NameOwnerChanged with both
  // owners) is reported as gone and back within one dispatch: only a name still gone after it
  // has gone.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        BusNameWatch* owner = static_cast<Link*>(data)->owner;
        if (owner != nullptr && !owner->owned_) {
          ProcessScope scope(owner->process_);
          DistributedNotificationArrived(owner->notification_);
        }
        return G_SOURCE_REMOVE;
      },
      Link::hold(link_), &Link::release);
}

}  // namespace pellum::lnx
