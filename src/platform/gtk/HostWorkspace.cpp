#include "platform/gtk/HostWorkspace.h"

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
  return opener_.openFile(path);
}

}  // namespace pellum::gtk
