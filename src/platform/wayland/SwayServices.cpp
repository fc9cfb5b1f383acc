#include "platform/wayland/SwayServices.h"

#include <unistd.h>

#include "platform/BundleLayout.h"

namespace pellum::wl {

PlistValue::Dictionary SwayWorkspaceService::activeApplication() {
  PlistValue::Dictionary app;
  auto windows = ipc_.windows();
  if (!windows) return app;
  for (const SwayWindow& window : *windows) {
    if (!window.focused) continue;
    if (!window.application.empty()) app["NSApplicationName"] = PlistValue(window.application);
    char exe[4096];
    std::string link = "/proc/" + std::to_string(window.pid) + "/exe";
    ssize_t n = window.pid > 0 ? readlink(link.c_str(), exe, sizeof exe - 1) : -1;
    if (n > 0) app["NSApplicationPath"] = PlistValue(bundlePathForExecutable(std::string(exe, n)));
    break;
  }
  return app;
}

}  // namespace pellum::wl
