// A small GTK 3 application for the desktop tests: a menu bar, a text view, an entry, a button,
// a check box, two radio buttons, a scale and a scrolled window. It prints one line on standard
// output for everything a test needs to see, and flushes it at once:
//
//   ready                                  the window is shown and mapped
//   press WIDGET BUTTON X Y                a button press reached a widget (X Y in the root window)
//   release WIDGET BUTTON X Y
//   touch begin|end|cancel WIDGET X Y      a touch reached a widget that takes touches itself
//   popup WIDGET                           a context menu is about to be shown
//   activate ITEM                          a menu item was chosen
//   clicked WIDGET / toggled WIDGET STATE  the usual signals
//
//   geometry WIDGET X Y W H                with --geometry, after ready: a widget's frame in the
//                                          root window, for each widget named here
//   modifiers press|release WIDGET BUTTON KEYS...
//                                          after a press or release line, when any of control,
//                                          shift, alt, super was held
//   menu WIDGET                            a context menu is on the screen, followed by
//   item LABEL X Y W H                     each of its items that can be chosen (root window)
//   menu closed WIDGET                     it went away
//
//   retitled TITLE                         SIGUSR1 gave the window the title TITLE (the old one
//                                          with " (changed)" after it)
//
//   --clock ends every line with " @MICROSECONDS", the monotonic clock (CLOCK_MONOTONIC) when
//   it was printed, for measuring latency from another process.
// usage: pellum-test-client [--class NAME] [--widgets N] [--labels N] [--title TEXT]
//                           [--position X Y] [--geometry] [--clock]
//                           [--layout notebook|notebook-hidden|overlay|combos]
//   --widgets N adds N more buttons in a grid, for measuring a large accessibility tree.
//   --labels N adds a grid of N labels, all children of one container; the first is "label".
//   --position X Y places the window there instead of at the top-left corner.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClientLines.h"

namespace {

using pellum::client::say;

const char* nameOf(GtkWidget* w) {
  return gtk_widget_get_name(w);
}

bool reportGeometry = false;
std::vector<GtkWidget*> named;  // the widgets whose geometry --geometry reports

// GTK speaks in its own pixels, which GDK_SCALE makes larger than the X server's: every position
// printed is in the X server's (root window) pixels.
int scaleOf(GtkWidget* widget) {
  return gtk_widget_get_scale_factor(widget);
}

gboolean onButton(GtkWidget* widget, GdkEventButton* event, gpointer) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %s %u %d %d",
                event->type == GDK_BUTTON_RELEASE ? "release" : "press", nameOf(widget),
                event->button, static_cast<int>(event->x_root * scaleOf(widget)),
                static_cast<int>(event->y_root * scaleOf(widget)));
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  say(line);
  std::string keys;
  const std::pair<GdkModifierType, const char*> modifiers[] = {{GDK_CONTROL_MASK, " control"},
                                                               {GDK_SHIFT_MASK, " shift"},
                                                               {GDK_MOD1_MASK, " alt"},
                                                               {GDK_SUPER_MASK, " super"},
                                                               {GDK_MOD4_MASK, " super"}};
  for (auto [mask, name] : modifiers) {
    if ((event->state & mask) != 0 && keys.find(name) == std::string::npos) keys += name;
  }
  if (!keys.empty()) {
    say(std::string("modifiers ") + (event->type == GDK_BUTTON_RELEASE ? "release " : "press ") +
        nameOf(widget) + " " + std::to_string(event->button) + keys);
  }
  return FALSE;  // let the widget handle it as usual
}

// A widget that handles touches itself (a text view) has them as touch events, not as the
// server's emulated presses.
gboolean onTouch(GtkWidget* widget, GdkEventTouch* event, gpointer) {
  const char* what = event->type == GDK_TOUCH_BEGIN    ? "begin"
                     : event->type == GDK_TOUCH_END    ? "end"
                     : event->type == GDK_TOUCH_CANCEL ? "cancel"
                                                       : nullptr;
  if (what == nullptr) return FALSE;
  char line[256];
  std::snprintf(line, sizeof line, "touch %s %s %d %d", what, nameOf(widget),
                static_cast<int>(event->x_root), static_cast<int>(event->y_root));
  say(line);
  return FALSE;
}

void watch(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  named.push_back(widget);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(onButton), nullptr);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(onButton), nullptr);
  g_signal_connect(widget, "touch-event", G_CALLBACK(onTouch), nullptr);
}

void onActivate(GtkMenuItem* item, gpointer) {
  say(std::string("activate ") + gtk_menu_item_get_label(item));
}

// The menu's own window is on the screen: where each item that can be chosen is.
gboolean onMenuMapped(GtkWidget*, GdkEvent*, gpointer data) {
  GtkWidget* menu = GTK_WIDGET(data);
  GtkWidget* owner = gtk_menu_get_attach_widget(GTK_MENU(menu));
  say(std::string("menu ") + (owner != nullptr ? nameOf(owner) : "?"));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
    if (!gtk_widget_is_sensitive(item) || !gtk_widget_get_mapped(item)) continue;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(item), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    int s = scaleOf(item);
    char line[256];
    std::snprintf(line, sizeof line, "item %s %d %d %d %d", label != nullptr ? label : "?",
                  (ox + a.x) * s, (oy + a.y) * s, a.width * s, a.height * s);
    say(line);
  }
  g_list_free(items);
  return FALSE;
}

void onMenuDeactivated(GtkMenuShell* menu, gpointer) {
  GtkWidget* owner = gtk_menu_get_attach_widget(GTK_MENU(menu));
  say(std::string("menu closed ") + (owner != nullptr ? nameOf(owner) : "?"));
}

void onPopulatePopup(GtkWidget* widget, GtkWidget* popup, gpointer) {
  say(std::string("popup ") + nameOf(widget));
  if (GTK_IS_MENU(popup)) {
    gtk_widget_add_events(gtk_widget_get_toplevel(popup), GDK_STRUCTURE_MASK);
    g_signal_connect(gtk_widget_get_toplevel(popup), "map-event", G_CALLBACK(onMenuMapped), popup);
    g_signal_connect(popup, "deactivate", G_CALLBACK(onMenuDeactivated), nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(popup));
    for (GList* l = items; l != nullptr; l = l->next) {
      if (GTK_IS_MENU_ITEM(l->data) && !GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
        g_signal_connect(l->data, "activate", G_CALLBACK(onActivate), nullptr);
      }
    }
    g_list_free(items);
  }
}

void onClicked(GtkButton* button, gpointer) {
  say(std::string("clicked ") + nameOf(GTK_WIDGET(button)));
}

void onToggled(GtkToggleButton* button, gpointer) {
  say(std::string("toggled ") + nameOf(GTK_WIDGET(button)) +
      (gtk_toggle_button_get_active(button) ? " on" : " off"));
}

gboolean onMapped(GtkWidget* window, GdkEvent*, gpointer) {
  say("ready");
  if (!reportGeometry) return FALSE;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
  for (GtkWidget* w : named) {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, window, 0, 0, &x, &y);
    int s = scaleOf(w);
    char line[256];
    std::snprintf(line, sizeof line, "geometry %s %d %d %d %d", nameOf(w), (ox + x) * s,
                  (oy + y) * s, gtk_widget_get_allocated_width(w) * s,
                  gtk_widget_get_allocated_height(w) * s);
    say(line);
  }
  return FALSE;
}

GtkWidget* menuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_widget_set_name(bar, "menubar");
  named.push_back(bar);
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"New", "Open", "Quit"}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(onActivate), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  watch(file, "filemenu");
  return bar;
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  pellum::client::stampLines = options.clock;
  reportGeometry = options.geometry;
  // The WM_CLASS class is what the agent reports as the application's name.
  g_set_prgname(options.className.c_str());
  gdk_set_program_class(options.className.c_str());
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 520);
  gtk_window_move(GTK_WINDOW(window), options.left, options.top);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) -> gboolean {
        GtkWindow* w = GTK_WINDOW(data);
        std::string title = std::string(gtk_window_get_title(w)) + " (changed)";
        gtk_window_set_title(w, title.c_str());
        say("retitled " + title);
        return G_SOURCE_CONTINUE;
      },
      window);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), menuBar(), FALSE, FALSE, 0);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_name(scrolled, "scrolled");
  named.push_back(scrolled);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_ALWAYS,
                                 GTK_POLICY_ALWAYS);
  // Real scroll bars, not overlays that only show while the pointer moves, unless the layout
  // asks for the overlays, whose scroll bar lies over the text.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled),
                                            options.layout == "overlay");
  gtk_widget_set_size_request(scrolled, -1, 200);
  GtkWidget* text = gtk_text_view_new();
  watch(text, "textview");
  g_signal_connect(text, "populate-popup", G_CALLBACK(onPopulatePopup), nullptr);
  std::string lines;
  for (int i = 1; i <= 60; ++i)
    lines += "Line " + std::to_string(i) + " of some text to select and copy.\n";
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), lines.c_str(), -1);
  gtk_container_add(GTK_CONTAINER(scrolled), text);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
  // The scroll bars get names of their own so that presses on them can be told apart.
  watch(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scrolled)), "vscrollbar");

  // The entry's and the controls' own box: the window's, or the first page of a notebook.
  GtkWidget* controls = box;
  if (options.layout.starts_with("notebook")) {
    GtkWidget* notebook = gtk_notebook_new();
    gtk_widget_set_name(notebook, "notebook");
    named.push_back(notebook);
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook), options.layout != "notebook-hidden");
    controls = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), controls, gtk_label_new("Controls"));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("Another page"),
                             gtk_label_new("Other"));
    gtk_box_pack_start(GTK_BOX(box), notebook, FALSE, FALSE, 0);
  }

  GtkWidget* entry = gtk_entry_new();
  watch(entry, "entry");
  gtk_entry_set_text(GTK_ENTRY(entry), "an entry");
  g_signal_connect(entry, "populate-popup", G_CALLBACK(onPopulatePopup), nullptr);
  gtk_box_pack_start(GTK_BOX(controls), entry, FALSE, FALSE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* button = gtk_button_new_with_label("Button");
  watch(button, "button");
  g_signal_connect(button, "clicked", G_CALLBACK(onClicked), nullptr);
  GtkWidget* check = gtk_check_button_new_with_label("Check");
  watch(check, "check");
  g_signal_connect(check, "toggled", G_CALLBACK(onToggled), nullptr);
  GtkWidget* radio1 = gtk_radio_button_new_with_label(nullptr, "One");
  GtkWidget* radio2 = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(radio1), "Two");
  watch(radio1, "radio1");
  watch(radio2, "radio2");
  g_signal_connect(radio2, "toggled", G_CALLBACK(onToggled), nullptr);
  for (GtkWidget* w : {button, check, radio1, radio2})
    gtk_box_pack_start(GTK_BOX(row), w, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(controls), row, FALSE, FALSE, 0);

  if (options.layout == "combos") {
    // A combo box with a text entry of its own, whose text part is "editcombo", and a plain one.
    GtkWidget* combos = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* editable = gtk_combo_box_text_new_with_entry();
    GtkWidget* plain = gtk_combo_box_text_new();
    for (GtkWidget* c : {editable, plain}) {
      for (const char* item : {"First", "Second"})
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c), item);
      gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
      gtk_box_pack_start(GTK_BOX(combos), c, FALSE, FALSE, 0);
    }
    GtkWidget* text = gtk_bin_get_child(GTK_BIN(editable));
    watch(text, "editcombo");
    g_signal_connect(text, "populate-popup", G_CALLBACK(onPopulatePopup), nullptr);
    watch(plain, "combo");
    gtk_box_pack_start(GTK_BOX(controls), combos, FALSE, FALSE, 0);
  }

  GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  watch(scale, "scale");
  gtk_box_pack_start(GTK_BOX(controls), scale, FALSE, FALSE, 0);

  if (options.widgets > 0) {
    GtkWidget* more = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(more, -1, 100);
    GtkWidget* grid = gtk_grid_new();
    for (int i = 0; i < options.widgets; ++i) {
      GtkWidget* b = gtk_button_new_with_label(("B" + std::to_string(i)).c_str());
      gtk_grid_attach(GTK_GRID(grid), b, i % 20, i / 20, 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(more), grid);
    gtk_box_pack_start(GTK_BOX(box), more, TRUE, TRUE, 0);
  }

  if (options.labels > 0) {
    GtkWidget* more = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_size_request(more, -1, 100);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
    for (int i = 0; i < options.labels; ++i) {
      GtkWidget* label = gtk_label_new(("L" + std::to_string(i)).c_str());
      if (i == 0) {
        gtk_widget_set_name(label, "label");
        named.insert(named.begin(), label);  // before the scale, whose line is the last
      }
      gtk_grid_attach(GTK_GRID(grid), label, i % 20, i / 20, 1, 1);
    }
    gtk_container_add(GTK_CONTAINER(more), grid);
    gtk_box_pack_start(GTK_BOX(box), more, TRUE, TRUE, 0);
  }

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
