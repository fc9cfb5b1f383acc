// The GTK 4 twin of pellum-grid-client (GTK 3): one window, a text view above a grid of N
// widgets, labels all but one button, the label and the button side by side half-way through
// the grid's children; the same lines on standard output. The window stays where GTK 4 maps it
// (0,0 without a window manager).
// usage: pellum-grid-client-gtk4 [--widgets N] [--class NAME] [--title TEXT]

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "ClientLines.h"

namespace {

using pellum::client::say;

constexpr int kColumns = 100;  // as in pellum-grid-client.cpp

GtkWidget *window = nullptr, *text = nullptr, *label = nullptr, *button = nullptr;

void report(const char* name, GtkWidget* w) {
  // GTK 4 knows widgets within their window only; X knows where the window's surface is.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
  int ox = 0, oy = 0;
  Window child = 0;
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display), 0, 0,
                        &ox, &oy, &child);
  double sx = 0, sy = 0;  // where the window's content starts in its surface
  gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
  graphene_rect_t b;
  if (!gtk_widget_compute_bounds(w, window, &b)) return;
  char line[256];
  std::snprintf(line, sizeof line, "geometry %s %d %d %d %d", name,
                ox + static_cast<int>(sx + b.origin.x), oy + static_cast<int>(sy + b.origin.y),
                static_cast<int>(b.size.width), static_cast<int>(b.size.height));
  say(line);
}

gboolean reportReady(gpointer) {
  report("textview", text);
  if (label != nullptr) report("label", label);
  if (button != nullptr) report("button", button);
  say("ready");
  return G_SOURCE_REMOVE;
}

// After the first frame, when every widget has its place.
void onMapped(GtkWidget*, gpointer) {
  g_timeout_add(200, reportReady, nullptr);
}

void activate(GtkApplication* app, gpointer data) {
  const auto& options = *static_cast<const pellum::client::Options*>(data);
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  g_signal_connect(window, "map", G_CALLBACK(onMapped), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_window_set_child(GTK_WINDOW(window), box);
  text = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)),
                           "Some text to press on.\nA second line.\n", -1);
  gtk_widget_set_size_request(text, -1, 80);
  gtk_widget_set_vexpand(text, TRUE);
  gtk_box_append(GTK_BOX(box), text);
  int widgets = options.widgets;
  if (widgets > 0) {
    GtkWidget* grid = gtk_grid_new();
    int columns = widgets < kColumns ? widgets : kColumns;
    // Half-way through the children, in the middle of its row.
    const int middle = widgets / 2 / columns * columns + columns / 2 - 1;
    for (int i = 0; i < widgets; ++i) {
      GtkWidget* w = i == middle + 1 ? gtk_button_new_with_label("B")
                                     : gtk_label_new(std::to_string(i % 10).c_str());
      if (i == middle) label = w;
      if (i == middle + 1) button = w;
      gtk_grid_attach(GTK_GRID(grid), w, i % columns, i / columns, 1, 1);
    }
    gtk_box_append(GTK_BOX(box), grid);
  }
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  const pellum::client::Options options = pellum::client::parseOptions(argc, argv);
  gdk_set_allowed_backends("x11");  // the agent works on X11 only
  g_set_prgname(options.className.c_str());
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate),
                   const_cast<pellum::client::Options*>(&options));
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
