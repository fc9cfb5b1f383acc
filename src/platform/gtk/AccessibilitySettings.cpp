#include "platform/gtk/AccessibilitySettings.h"

#include <glib.h>

#include "platform/NSLog.h"

namespace pellum::gtk {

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
    if (!ok) {
      NSLog("cannot run %s: %s", program, error->message);
      g_error_free(error);
    }
    g_free(program);
    if (ok) return true;
  }
  NSLog(
      "no accessibility settings program found (tried gnome-control-center, cinnamon-settings, "
      "mate-at-properties, xfce4-accessibility-settings, systemsettings)");
  return false;
}

}  // namespace pellum::gtk
