// A GTK 3 application with big containers, for measuring what a press costs over them: each of
// its windows holds a text view above a grid of N widgets, labels all but one button. The label
// and the button stand side by side in the middle of the row half-way through the grid's
// children, so that a search of the children in either order goes through half of them. With
// --windows W it shows W such windows, cascaded 10 px apart in runs of 50, the last one on top.
// It prints, flushed at once:
//
//   geometry textview|label|button X Y W H   the top window's widgets, in the root window
//   ready                                    after the geometry lines, once every window is mapped
//
// usage: pellum-grid-client [--widgets N] [--windows W] [--class NAME] [--title TEXT]
// Its GTK 4 and Qt 5 twins (pellum-grid-client-gtk4.cpp, -qt5.cpp) show one such window.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ClientLines.h"

namespace {

using pellum::client::say;

// Columns enough to keep 5,000 widgets on a 1280x1024 screen without scrolling: a big
// container that is all there, as a file view or a table is to the accessibility tree.
constexpr int kColumns = 100;

int windowCount = 1;
int mapped = 0;
GtkWidget *topText = nullptr, *topLabel = nullptr, *topButton = nullptr;

void report(const char* name, GtkWidget* w) {
  int ox = 0, oy = 0, x = 0, y = 0;
  GtkWidget* window = gtk_widget_get_toplevel(w);
  gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
  gtk_widget_translate_coordinates(w, window, 0, 0, &x, &y);
  char line[256];
  std::snprintf(line, sizeof line, "geometry %s %d %d %d %d", name, ox + x, oy + y,
                gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
  say(line);
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  if (++mapped < windowCount) return FALSE;
  report("textview", topText);
  if (topLabel != nullptr) report("label", topLabel);
  if (topButton != nullptr) report("button", topButton);
  say("ready");
  return FALSE;
}

GtkWidget* gridOf(int widgets, GtkWidget** label, GtkWidget** button) {
  GtkWidget* grid = gtk_grid_new();
  int columns = widgets < kColumns ? widgets : kColumns;
  // Half-way through the children, in the middle of its row.
  const int middle = widgets / 2 / columns * columns + columns / 2 - 1;
  for (int i = 0; i < widgets; ++i) {
    GtkWidget* w = i == middle + 1 ? gtk_button_new_with_label("B")
                                   : gtk_label_new(std::to_string(i % 10).c_str());
    if (i == middle) *label = w;
    if (i == middle + 1) *button = w;
    gtk_grid_attach(GTK_GRID(grid), w, i % columns, i / columns, 1, 1);
  }
  return grid;
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--windows") == 0) windowCount = std::max(1, std::atoi(argv[i + 1]));
  }
  g_set_prgname(options.className.c_str());
  gdk_set_program_class(options.className.c_str());
  gtk_init(&argc, &argv);

  for (int n = 0; n < windowCount; ++n) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), (options.title + " " + std::to_string(n)).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    // Cascaded in rows of 50, so that however many there are, the top one is on the screen.
    gtk_window_move(GTK_WINDOW(window), 10 * (n % 50), 10 * (n % 50));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkWidget* text = gtk_text_view_new();
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)),
                             "Some text to press on.\nA second line.\n", -1);
    gtk_widget_set_size_request(text, -1, 80);
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
    GtkWidget *label = nullptr, *button = nullptr;
    if (options.widgets > 0)
      gtk_box_pack_start(GTK_BOX(box), gridOf(options.widgets, &label, &button), FALSE, FALSE, 0);
    topText = text;
    topLabel = label;
    topButton = button;
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}
