#include "platform/gtk/AccessibilitySettings.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "framework/NSLog.h"

namespace pellum::gtk {

namespace {
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kToolkitAccessibilityKey = "toolkit-accessibility";
// A settings program answers at once; a bus that does not within this is not there.
constexpr int kBusTimeoutMs = 2000;

// The shown window of ours that the dialog stands on, if any.
GtkWindow* shownWindow() {
  // Hidden windows and those transient for another are passed over. The first one left is the
  // fallback and an active one replaces it: with A, active B and C in that order, found goes from
  // null to A to B and stays there.
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_transient_for(w) != nullptr)
      continue;
    if (found == nullptr || gtk_window_is_active(w)) found = w;
  }
  // Frees only the list cells; the windows belong to GTK.
  g_list_free(windows);
  return found;
}

GtkWidget* messageDialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                         const std::string& heading, const std::string& text) {
  GtkWindow* parent = shownWindow();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{}, type, buttons,
      "%s", heading.c_str());
  // Both texts go through "%s", so a percent sign in a translation is shown and not read as a
  // format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  return dialog;
}
}  // namespace

// The first string of each entry is the name looked up on PATH, so no entry may be empty; the rest
// are passed on as they stand.
const std::vector<std::vector<std::string>>& AccessibilitySettings::candidates() {
  static const std::vector<std::vector<std::string>> programs = {
      {"gnome-control-center", "universal-access"},
      {"cinnamon-settings", "universal-access"},
      {"mate-at-properties"},
      {"xfce4-accessibility-settings"},
      {"systemsettings", "kcm_access"},
  };
  return programs;
}

bool AccessibilitySettings::openAccessibilitySettings() {
  for (const auto& command : candidates()) {
    gchar* program = g_find_program_in_path(command[0].c_str());
    if (program == nullptr) continue;
    // The vector borrows its strings: program is freed below, the others live in the static table.
    // For "gnome-control-center" it holds the path found, "universal-access" and the closing null
    // that GLib needs to find the end.
    std::vector<gchar*> argv;
    argv.push_back(program);
    for (size_t i = 1; i < command.size(); ++i)
      argv.push_back(const_cast<gchar*>(command[i].c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib forks twice: the program is nobody's child to reap.
    gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
                                nullptr, nullptr, &error);
    // A program that is found but will not start is logged, and the search goes on with the next
    // candidate.
    if (!ok) {
      NSLog("cannot run %s: %s", program, error->message);
      g_error_free(error);
    }
    g_free(program);
    if (ok) return true;
  }
  // GTK cannot create a widget without a display, so this comes before any dialog is built.
  if (gdk_display_get_default() == nullptr) {
    NSLog("no accessibility settings program found, and no display to ask on");
    return false;
  }
  offerToTurnOn();
  return true;
}

void AccessibilitySettings::offerToTurnOn() {
  // Answered while the window runs on: nothing waits for the dialog.
  GtkWidget* dialog =
      messageDialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, translate_("Assistive Technologies"),
                    translate_("Turn on assistive technologies?"),
                    translate_("This desktop has no accessibility settings of its own. Pellum can "
                               "turn assistive technologies on for you. Applications started from "
                               "then on take part; restart the ones already open."));
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), translate_("_Cancel").c_str(), GTK_RESPONSE_CANCEL,
                         translate_("_Turn On").c_str(), GTK_RESPONSE_YES, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  // The texts of the failure outlive this call: the dialog keeps its own copies.
  struct Texts {
    std::string title, heading, text;
  };
  auto* failure = new Texts{
      translate_("Assistive Technologies"),
      translate_("Assistive technologies could not be turned on"),
      translate_("No accessibility bus answers in this session. Install the package at-spi2-core "
                 "if it is missing and log out and in again; or run these commands in a "
                 "terminal, then restart your applications:") +
          "\n\n" + commands()};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* texts = static_cast<Texts*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (response != GTK_RESPONSE_YES) return;
        // Both, whatever the first answers: the setting reaches programs that read it, but only
        // the bus turns accessibility on for the session, and so for Pellum.
        bool setting = turnOnToolkitAccessibilitySetting();
        if (turnOnAccessibilityBus()) return;
        NSLog(
            "Assistive technologies could not be turned on: the accessibility bus did not take "
            "it%s",
            setting ? ""
                    : (std::string(" and there is no ") + kInterfaceSchema + " schema").c_str());
        GtkWidget* error = messageDialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, texts->title,
                                         texts->heading, texts->text);
        // The commands can be copied from the dialog.
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(error));
        GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* l = labels; l != nullptr; l = l->next) {
          if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
        }
        g_list_free(labels);
        g_signal_connect(error, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(error);
      }),
      failure, [](gpointer data, GClosure*) { delete static_cast<Texts*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

bool AccessibilitySettings::turnOnToolkitAccessibilitySetting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
  if (schema == nullptr) return false;
  bool ok = false;
  // GSettings aborts the program on an unknown schema or key, so both are looked up before use.
  if (g_settings_schema_has_key(schema, kToolkitAccessibilityKey)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    ok = g_settings_set_boolean(settings, kToolkitAccessibilityKey, TRUE);
    // Writes are asynchronous; this waits until they have been handed to the backend.
    g_settings_sync();
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return ok;
}

bool AccessibilitySettings::turnOnAccessibilityBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GError* error = nullptr;
  // Blocks the caller until the reply or the timeout. The call takes over the floating variant, so
  // only the reply or the error is left to free.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    NSLog("The accessibility bus did not take IsEnabled: %s", error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

const char* AccessibilitySettings::commands() {
  // These match the two turnOn functions by hand: a changed key, bus name or property must be
  // changed here too.
  return "gsettings set org.gnome.desktop.interface toolkit-accessibility true\n"
         "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
         "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
         "variant:boolean:true";
}

}  // namespace pellum::gtk
