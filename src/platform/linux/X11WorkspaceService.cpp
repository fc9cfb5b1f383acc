#include "platform/linux/X11WorkspaceService.h"

#include "platform/BundleLayout.h"

namespace pellum::lnx {

X11WorkspaceService::X11WorkspaceService(X11Session& session) : ewmh_(session) {}

unsigned long X11WorkspaceService::activeWindow() const {
  if (ewmh_.windowManagerRunning()) {
    if (auto active = ewmh_.activeWindow()) return *active;
  }
  return ewmh_.focusedClient();
}

PlistValue::Dictionary X11WorkspaceService::activeApplication() {
  PlistValue::Dictionary app;
  unsigned long window = activeWindow();
  if (window == 0) return app;
  if (auto name = ewmh_.wmClass(window); name && !name->empty()) {
    app["NSApplicationName"] = PlistValue(*name);
  }
  if (auto exe = ewmh_.executablePath(window)) {
    app["NSApplicationPath"] = PlistValue(bundlePathForExecutable(*exe));
  }
  return app;
}

bool X11WorkspaceService::openFile(const std::string& path, const std::string& program) {
  return opener_.openFile(path, program);
}

}  // namespace pellum::lnx
