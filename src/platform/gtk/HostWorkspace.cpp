/*
 * Answers the host's questions about its own windows by walking GTK's list of top-level windows,
 * and opens files. Opening tries the desktop's opener first and falls back to the help window.
 */
#include "platform/gtk/HostWorkspace.h"

#include "platform/gtk/HelpWindow.h"

// Xlib last: its macros clash with the headers above.
#include <gdk/gdkx.h>

namespace pellum::gtk {

PlistValue::Dictionary HostWorkspace::activeApplication() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
  }
  // Only the list belongs to the caller; the windows in it are not ours to release.
  g_list_free(windows);
  if (!active) return {};
  return {{"NSApplicationName", PlistValue("pellum-preferences")},
          {"NSApplicationPath", PlistValue(hostBundlePath_)}};
}

bool HostWorkspace::isOwnWindow(unsigned long window) {
  GList* windows = gtk_window_list_toplevels();
  bool own = false;
  for (GList* l = windows; l != nullptr && !own; l = l->next) {
    // A top-level that is not realized yet has no GdkWindow, and only an X11 one has an XID to
    // compare.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
    own = gdk != nullptr && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == window;
  }
  g_list_free(windows);
  return own;
}

bool HostWorkspace::displayIsX11() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

bool HostWorkspace::openFile(const std::string& path, const std::string& program) {
  // Other file types, and HTML that does not parse as markup, still answer false.
  if (opener_.openFile(path, program)) return true;
  // Where no application takes HTML, the help is still readable, in a window of ours.
  return g_str_has_suffix(path.c_str(), ".html") && showHelpWindow(path);
}

}  // namespace pellum::gtk
