// The GTK 2 twin of pellum-test-client (GTK 3), with fewer controls: a text view, a button, a
// check box and a scale under the same names, and the same lines on standard output (see
// pellum-test-client.cpp). "popup textview" is printed when the text view fills its context
// menu. GTK 2 tells AT-SPI about its widgets only when its bridge module is loaded
// (GTK_MODULES=gail:atk-bridge, from libatk-adaptor); a test starts it with or without.
// usage: pellum-test-client-gtk2 [--class NAME] [--title TEXT] [--position X Y] [--geometry]
//                                [--clock]

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "ClientLines.h"

namespace {

using pellum::client::say;

gboolean onButtonEvent(GtkWidget*, GdkEventButton* event, gpointer name) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
    say(std::string(event->type == GDK_BUTTON_PRESS ? "press " : "release ") +
        static_cast<const char*>(name) + " " + std::to_string(event->button) + " " +
        std::to_string(static_cast<int>(event->x_root)) + " " +
        std::to_string(static_cast<int>(event->y_root)));
  }
  return FALSE;
}

void watch(GtkWidget* widget, const char* name) {
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(onButtonEvent),
                   const_cast<char*>(name));
  g_signal_connect(widget, "button-release-event", G_CALLBACK(onButtonEvent),
                   const_cast<char*>(name));
}

// Where a widget sits on the root window.
void report(const char* name, GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(top->window, &ox, &oy);
  say(std::string("geometry ") + name + " " + std::to_string(ox + x) + " " +
      std::to_string(oy + y) + " " + std::to_string(widget->allocation.width) + " " +
      std::to_string(widget->allocation.height));
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  pellum::client::stampLines = options.clock;
  static std::string className = options.className;
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_wmclass(GTK_WINDOW(window), className.c_str(), className.c_str());
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
  gtk_window_move(GTK_WINDOW(window), options.left, options.top);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_vbox_new(FALSE, 4);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* text = gtk_text_view_new();
  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "Line " + std::to_string(i) + " of some text.\n";
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), lines.c_str(), -1);
  watch(text, "textview");
  g_signal_connect(text, "populate-popup",
                   G_CALLBACK(+[](GtkTextView*, GtkMenu*, gpointer) { say("popup textview"); }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);

  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  GtkWidget* button = gtk_button_new_with_label("Button");
  watch(button, "button");
  g_signal_connect(button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer) { say("clicked button"); }), nullptr);
  GtkWidget* check = gtk_check_button_new_with_label("Check");
  watch(check, "check");
  g_signal_connect(
      check, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer) {
        say(std::string("toggled check ") + (gtk_toggle_button_get_active(b) ? "on" : "off"));
      }),
      nullptr);
  gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), check, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);

  GtkWidget* scale = gtk_hscale_new_with_range(0, 100, 1);
  watch(scale, "scale");
  gtk_box_pack_start(GTK_BOX(box), scale, FALSE, FALSE, 0);

  gtk_widget_show_all(window);
  static std::vector<std::pair<const char*, GtkWidget*>> named = {
      {"textview", text}, {"button", button}, {"check", check}, {"scale", scale}};
  static bool geometry = options.geometry;
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        say("ready");
        if (geometry) {
          for (auto& [name, widget] : named) report(name, widget);  // the scale last
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
