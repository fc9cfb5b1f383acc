#include "platform/gtk/HostWorkspace.h"

#include "platform/gtk/HelpWindow.h"

namespace pellum::gtk {

PlistValue::Dictionary HostWorkspace::activeApplication() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = true;
  }
  g_list_free(windows);
  if (!active) return {};
  return {{"NSApplicationName", PlistValue("pellum-preferences")},
          {"NSApplicationPath", PlistValue(hostBundlePath_)}};
}

bool HostWorkspace::openFile(const std::string& path) {
  if (opener_.openFile(path)) return true;
  // Where no application takes HTML, the help is still readable, in a window of ours.
  return g_str_has_suffix(path.c_str(), ".html") && showHelpWindow(path);
}

}  // namespace pellum::gtk
