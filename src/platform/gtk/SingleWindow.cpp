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
  if (!remote_) return;
  // Sent without waiting for an answer: make sure it is out before this program ends.
  g_application_activate(G_APPLICATION(application_));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

SingleWindow::~SingleWindow() {
  g_signal_handlers_disconnect_by_data(application_, this);
  g_object_unref(application_);
}

}  // namespace pellum::gtk
