#include "platform/gtk/SingleWindow.h"

namespace pellum::gtk {

SingleWindow::SingleWindow(const char* id)
    : application_(gtk_application_new(id, static_cast<GApplicationFlags>(0))) {
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<SingleWindow*>(data);
                     if (self->window_ != nullptr) gtk_window_present(self->window_);
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    problem_ = error->message;
    g_error_free(error);
    return;
  }
  remote_ = g_application_get_is_remote(G_APPLICATION(application_));
  // The session bus going away must not end the window, as it would through GLib's shared
  // connection: the window's own connection follows a bus that comes back.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_)))
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (!remote_) return;
  // On a remote instance, running asks the first program to activate, which brings its window
  // to the front, and returns at once; it is also what lets go of the bus properly.
  g_application_run(G_APPLICATION(application_), 0, nullptr);
}

SingleWindow::~SingleWindow() {
  g_signal_handlers_disconnect_by_data(application_, this);
  // The first program keeps its application, and so its name on the bus, until it ends: GLib
  // has no way to unregister but running the application, and warns about one destroyed while
  // registered.
  if (remote_) g_object_unref(application_);
}

}  // namespace pellum::gtk
