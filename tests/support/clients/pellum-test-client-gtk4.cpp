// The GTK 4 twin of pellum-test-client (GTK 3): the same controls under the same names, and the
// same lines on standard output (see pellum-test-client.cpp), so that a test can drive either.
// GTK 4 has no per-widget X windows and no "populate-popup": presses are seen by a capture-phase
// controller on each named widget, and "popup WIDGET" is printed when the widget's own context
// menu (a popover, its child) is mapped. "menu"/"item" lines are not printed.
// usage: pellum-test-client-gtk4 [--class NAME] [--title TEXT] [--position X Y] [--geometry]
//                                [--clock] [--layout stack|overlay|csd|combos]
// --layout csd gives the window a title bar of its own (client-side decorations), which under a
// compositing window manager draws its own shadow too.
// --position needs a desktop without a window manager, or one that honours it: GTK 4 asks for
// no position, so the client moves its own window once it is mapped.

#include <gdk/x11/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ClientLines.h"

namespace {

using pellum::client::say;
bool reportGeometry = false;
int left = 0, top = 0;
std::vector<GtkWidget*> named;
GtkWidget* mainWindow = nullptr;
int originX = 0, originY = 0;  // the window's surface in the root window

const char* nameOf(GtkWidget* w) {
  return gtk_widget_get_name(w);
}

// Where the surface of the window is on the root window: X knows, GTK 4 does not say.
void readOrigin() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(mainWindow));
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(mainWindow));
  Window child = 0;
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0,
                        &originX, &originY, &child);
}

gboolean onEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer) {
  GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return FALSE;
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
  double x = 0, y = 0;
  gdk_event_get_position(event, &x, &y);  // in the surface, in GTK's own pixels
  readOrigin();
  int scale = gtk_widget_get_scale_factor(widget);
  char line[256];
  std::snprintf(line, sizeof line, "%s %s %u %d %d",
                type == GDK_BUTTON_RELEASE ? "release" : "press", nameOf(widget),
                gdk_button_event_get_button(event), originX + static_cast<int>(x * scale),
                originY + static_cast<int>(y * scale));
  say(line);
  return FALSE;  // let the widget handle it as usual
}

void onChildMapped(GtkWidget* popover, gpointer owner) {
  if (GTK_IS_POPOVER(popover)) say(std::string("popup ") + nameOf(GTK_WIDGET(owner)));
}

// A context menu is a popover that the widget makes its child when it is first asked for.
void onChildrenChanged(GListModel* children, guint position, guint, guint added, gpointer owner) {
  for (guint i = position; i < position + added; ++i) {
    auto* child = static_cast<GtkWidget*>(g_list_model_get_item(children, i));
    if (GTK_IS_POPOVER(child)) g_signal_connect(child, "map", G_CALLBACK(onChildMapped), owner);
    g_object_unref(child);
  }
}

void watch(GtkWidget* widget, const char* name, bool hasContextMenu = false) {
  gtk_widget_set_name(widget, name);
  named.push_back(widget);
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(onEvent), nullptr);
  gtk_widget_add_controller(widget, legacy);
  if (hasContextMenu) {
    GListModel* children = gtk_widget_observe_children(widget);
    g_signal_connect(children, "items-changed", G_CALLBACK(onChildrenChanged), widget);
    // Kept for as long as the widget lives.
    g_object_set_data_full(G_OBJECT(widget), "pellum-children", children, g_object_unref);
  }
}

void onClicked(GtkButton* button, gpointer) {
  say(std::string("clicked ") + nameOf(GTK_WIDGET(button)));
}

void onToggled(GtkCheckButton* button, gpointer) {
  say(std::string("toggled ") + nameOf(GTK_WIDGET(button)) +
      (gtk_check_button_get_active(button) ? " on" : " off"));
}

void onActivateItem(GSimpleAction* action, GVariant*, gpointer) {
  say(std::string("activate ") + g_action_get_name(G_ACTION(action)));
}

gboolean reportReady(gpointer);

// GTK 4 asks for no position: the window is moved once it is mapped, and reported once a
// window manager, if any, has had the time to place it.
gboolean moveWindow(gpointer) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(mainWindow));
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(mainWindow));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), left, top);
  XSync(display, False);
  g_timeout_add(200, reportReady, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean reportReady(gpointer) {
  readOrigin();
  say("ready");
  if (!reportGeometry) return G_SOURCE_REMOVE;
  double sx = 0, sy = 0;  // where the window's content starts in its surface
  gtk_native_get_surface_transform(GTK_NATIVE(mainWindow), &sx, &sy);
  // GTK's own pixels, which GDK_SCALE makes larger than the X server's: the lines are in the
  // X server's.
  int scale = gtk_widget_get_scale_factor(mainWindow);
  for (GtkWidget* w : named) {
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(w, mainWindow, &bounds)) continue;
    char line[256];
    std::snprintf(line, sizeof line, "geometry %s %d %d %d %d", nameOf(w),
                  originX + static_cast<int>((sx + bounds.origin.x) * scale),
                  originY + static_cast<int>((sy + bounds.origin.y) * scale),
                  static_cast<int>(bounds.size.width * scale),
                  static_cast<int>(bounds.size.height * scale));
    say(line);
  }
  return G_SOURCE_REMOVE;
}

void onMapped(GtkWidget*, gpointer) {
  // After the first frame, when every widget has its place.
  g_timeout_add(100, left != 0 || top != 0 ? moveWindow : reportReady, nullptr);
}

GtkWidget* menuBar(GtkApplication* app) {
  GMenu* file = g_menu_new();
  for (const char* label : {"New", "Open", "Quit"}) {
    std::string action = std::string("app.") + label;
    g_menu_append(file, label, action.c_str());
    GSimpleAction* a = g_simple_action_new(label, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(onActivateItem), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
    g_object_unref(a);
  }
  GMenu* model = g_menu_new();
  g_menu_append_submenu(model, "File", G_MENU_MODEL(file));
  GtkWidget* bar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(model));
  g_object_unref(file);
  g_object_unref(model);
  watch(bar, "menubar");
  return bar;
}

void activate(GtkApplication* app, gpointer data) {
  const auto& options = *static_cast<const pellum::client::Options*>(data);
  const char* title = options.title.c_str();
  mainWindow = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(mainWindow), title);
  gtk_window_set_default_size(GTK_WINDOW(mainWindow), 640, 520);
  if (options.layout == "csd")
    gtk_window_set_titlebar(GTK_WINDOW(mainWindow), gtk_header_bar_new());
  g_signal_connect(mainWindow, "map", G_CALLBACK(onMapped), nullptr);
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer) -> gboolean {
        std::string title =
            std::string(gtk_window_get_title(GTK_WINDOW(mainWindow))) + " (changed)";
        gtk_window_set_title(GTK_WINDOW(mainWindow), title.c_str());
        say("retitled " + title);
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_window_set_child(GTK_WINDOW(mainWindow), box);
  GtkWidget* bar = menuBar(app);
  gtk_box_append(GTK_BOX(box), bar);

  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_name(scrolled, "scrolled");
  named.push_back(scrolled);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_ALWAYS,
                                 GTK_POLICY_ALWAYS);
  // Real scroll bars, not overlays that only show while the pointer moves, unless the layout
  // asks for the overlays, whose scroll bar lies over the text.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled),
                                            options.layout == "overlay");
  gtk_widget_set_size_request(scrolled, -1, 200);
  gtk_widget_set_vexpand(scrolled, TRUE);
  GtkWidget* text = gtk_text_view_new();
  watch(text, "textview", true);
  std::string lines;
  for (int i = 1; i <= 60; ++i)
    lines += "Line " + std::to_string(i) + " of some text to select and copy.\n";
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), lines.c_str(), -1);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), text);
  gtk_box_append(GTK_BOX(box), scrolled);
  watch(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scrolled)), "vscrollbar");

  // The entry's and the controls' own box: the window's, or the first page of a stack beside its
  // sidebar.
  GtkWidget* controls = box;
  if (options.layout == "stack") {
    GtkWidget* side = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget* stack = gtk_stack_new();
    GtkWidget* sidebar = gtk_stack_sidebar_new();
    gtk_stack_sidebar_set_stack(GTK_STACK_SIDEBAR(sidebar), GTK_STACK(stack));
    gtk_widget_set_name(sidebar, "sidebar");
    named.push_back(sidebar);
    controls = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_hexpand(controls, TRUE);
    gtk_stack_add_titled(GTK_STACK(stack), controls, "controls", "Controls");
    gtk_stack_add_titled(GTK_STACK(stack), gtk_label_new("Another page"), "other", "Other");
    // SIGUSR2 shows the other page and, a moment later, the controls again, saying "switched":
    // the other page's widgets keep the place they had while shown.
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer data) -> gboolean {
          gtk_stack_set_visible_child_name(GTK_STACK(data), "other");
          g_timeout_add(
              300,
              [](gpointer back) -> gboolean {
                gtk_stack_set_visible_child_name(GTK_STACK(back), "controls");
                g_timeout_add(
                    200,
                    [](gpointer) -> gboolean {
                      say("switched");
                      return G_SOURCE_REMOVE;
                    },
                    nullptr);
                return G_SOURCE_REMOVE;
              },
              data);
          return G_SOURCE_CONTINUE;
        },
        stack);
    gtk_box_append(GTK_BOX(side), sidebar);
    gtk_box_append(GTK_BOX(side), stack);
    gtk_box_append(GTK_BOX(box), side);
  }
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(entry), "an entry");
  gtk_box_append(GTK_BOX(controls), entry);
  watch(entry, "entry");
  // The entry's context menu belongs to the text inside it.
  for (GtkWidget* c = gtk_widget_get_first_child(entry); c != nullptr;
       c = gtk_widget_get_next_sibling(c)) {
    if (!GTK_IS_TEXT(c)) continue;
    GListModel* children = gtk_widget_observe_children(c);
    g_signal_connect(children, "items-changed", G_CALLBACK(onChildrenChanged), entry);
    g_object_set_data_full(G_OBJECT(c), "pellum-children", children, g_object_unref);
  }

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* button = gtk_button_new_with_label("Button");
  watch(button, "button");
  g_signal_connect(button, "clicked", G_CALLBACK(onClicked), nullptr);
  GtkWidget* check = gtk_check_button_new_with_label("Check");
  watch(check, "check");
  g_signal_connect(check, "toggled", G_CALLBACK(onToggled), nullptr);
  GtkWidget* radio1 = gtk_check_button_new_with_label("One");
  GtkWidget* radio2 = gtk_check_button_new_with_label("Two");
  gtk_check_button_set_group(GTK_CHECK_BUTTON(radio2), GTK_CHECK_BUTTON(radio1));
  gtk_check_button_set_active(GTK_CHECK_BUTTON(radio1), TRUE);
  watch(radio1, "radio1");
  watch(radio2, "radio2");
  g_signal_connect(radio2, "toggled", G_CALLBACK(onToggled), nullptr);
  for (GtkWidget* w : {button, check, radio1, radio2}) gtk_box_append(GTK_BOX(row), w);
  gtk_box_append(GTK_BOX(controls), row);

  if (options.layout == "combos") {
    // A combo box with a text entry of its own, whose text part is "editcombo", and a plain one.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* combos = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* editable = gtk_combo_box_text_new_with_entry();
    GtkWidget* plain = gtk_combo_box_text_new();
    for (GtkWidget* c : {editable, plain}) {
      for (const char* item : {"First", "Second"})
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c), item);
      gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
      gtk_box_append(GTK_BOX(combos), c);
    }
    watch(gtk_combo_box_get_child(GTK_COMBO_BOX(editable)), "editcombo");
    watch(plain, "combo");
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_box_append(GTK_BOX(controls), combos);
  }

  GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  watch(scale, "scale");
  gtk_box_append(GTK_BOX(controls), scale);

  // The menu bar's one item, for a test to point at.
  GtkWidget* item = gtk_widget_get_first_child(bar);
  if (item != nullptr) {
    gtk_widget_set_name(item, "filemenu");
    named.insert(named.end() - 1, item);  // the scale stays the last one reported
  }

  gtk_window_present(GTK_WINDOW(mainWindow));
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  pellum::client::stampLines = options.clock;
  reportGeometry = options.geometry;
  left = options.left;
  top = options.top;
  // The client speaks X11 whatever the session offers: the agent works on X11 only.
  gdk_set_allowed_backends("x11");
  // The WM_CLASS class is what the agent reports as the application's name.
  g_set_prgname(options.className.c_str());
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate),
                   const_cast<pellum::client::Options*>(&options));
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
